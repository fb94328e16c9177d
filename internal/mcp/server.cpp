#include "mcp/server.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include "json/writer.hpp"
#include "unicode/utf8.hpp"

namespace mcp {
namespace {

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const unicode::Rune r = unicode::DecodeRune(s);
    if (!r.valid()) return false;
    s.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return true;
}

std::string answer(const Value& id, Value result) {
  Value a = Value::Object();
  a.Set("jsonrpc", Value::String("2.0")).Set("id", id).Set("result", std::move(result));
  return a.Dump();
}

std::string str(std::string_view s) { return std::string(s); }

std::string failureText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return "internal error: out of memory";
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error";
  }
}

// The size of a text as a JSON string, found by escaping it in pieces: a
// piece ends after an ASCII byte, which is never inside a UTF-8 sequence,
// so each piece is escaped as it would be within the whole.
std::size_t escapedSize(std::string_view text) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string scratch;
  std::size_t size = 0;
  while (!text.empty()) {
    std::size_t n = std::min(kPiece, text.size());
    while (n < text.size() && static_cast<unsigned char>(text[n - 1]) >= 0x80) ++n;
    scratch.clear();
    json::AppendString(scratch, text.substr(0, n));
    size += scratch.size() - 2;  // without the quotes
    text.remove_prefix(n);
  }
  return size + 2;
}

// A tool's answer, written once into a buffer of its exact size (and room
// for the transport's newline): the structured content goes in as the text
// it already is, and each part is freed as soon as it has been copied.
std::string toolAnswer(const Value& id, ToolResult result) {
  constexpr std::string_view kItem = R"({"type":"text","text":)";
  std::string a = R"({"jsonrpc":"2.0","id":)";
  id.DumpTo(a);
  a += R"(,"result":{"content":[)";
  std::size_t size = a.size() + result.structured.size() + 64;
  for (const std::string& t : result.texts) size += kItem.size() + escapedSize(t) + 2;
  a.reserve(size);
  for (std::size_t i = 0; i < result.texts.size(); ++i) {
    if (i) a += ',';
    a += kItem;
    json::AppendString(a, result.texts[i]);
    a += '}';
    std::string().swap(result.texts[i]);
  }
  a += ']';
  if (!result.structured.empty()) {
    a += R"(,"structuredContent":)";
    a += result.structured;
    std::string().swap(result.structured);
  }
  if (result.isError) a += R"(,"isError":true)";
  a += "}}";
  return a;
}

Value inputSchema(std::span<const Param> params) {
  Value props = Value::Object();
  Value required = Value::Array();
  for (const Param& p : params) {
    Value s = Value::Object();
    if (p.type == Param::Type::String) {
      if (p.digitsAsText) {
        // Not "type": ["string", "integer"], which strict validators refuse
        // as a union of types; this one also says the number's bound.
        s.Set("anyOf", Value::Array()
                           .Push(Value::Object().Set("type", Value::String("string")))
                           .Push(Value::Object().Set("type", Value::String("integer")).Set("minimum", Value::Int(0))));
      } else {
        s.Set("type", Value::String("string"));
      }
      if (!p.choices.empty()) {
        Value e = Value::Array();
        for (std::string_view c : p.choices) e.Push(Value::String(str(c)));
        s.Set("enum", std::move(e));
      }
      if (!p.required && !p.textDefault.empty()) s.Set("default", Value::String(str(p.textDefault)));
    } else {
      s.Set("type", Value::String("integer"));
      if (p.maximum > 0) s.Set("maximum", Value::Int(p.maximum));
      if (!p.required) s.Set("default", Value::Int(p.intDefault));
    }
    s.Set("description", Value::String(str(p.description)));
    props.Set(str(p.name), std::move(s));
    if (p.required) required.Push(Value::String(str(p.name)));
  }
  Value schema = Value::Object();
  schema.Set("type", Value::String("object")).Set("properties", std::move(props));
  if (!required.items().empty()) schema.Set("required", std::move(required));
  // A misspelt argument is named in the answer rather than silently ignored.
  schema.Set("additionalProperties", Value::Bool(false));
  return schema;
}

// Checks the arguments against the tool's table; the error text names the
// argument.
errors::Error readArgs(const Tool& tool, const Value* given, Args& args) {
  if (given && !given->IsNull() && given->kind() != Value::Kind::Object) {
    return errors::Error::New("arguments: must be an object");
  }
  if (given && given->kind() == Value::Kind::Object) {
    for (const std::string& key : given->keys()) {
      const bool known = std::any_of(tool.params.begin(), tool.params.end(),
                                     [&](const Param& p) { return p.name == key; });
      if (!known) return errors::Error::New("argument " + key + ": not an argument of " + str(tool.name));
    }
  }
  for (const Param& p : tool.params) {
    Args::Arg a;
    a.text = p.textDefault;
    a.number = p.intDefault;
    const Value* v = given ? given->Find(p.name) : nullptr;
    // null stands for an argument left out.
    if (v && v->IsNull()) v = nullptr;
    if (!v) {
      if (p.required) return errors::Error::New("argument " + str(p.name) + ": required");
    } else if (p.type == Param::Type::String) {
      std::string text;
      if (v->kind() == Value::Kind::String) {
        text = v->text();
      } else if (const auto n = v->AsInt(); p.digitsAsText && n && *n >= 0) {
        text = std::to_string(*n);
      } else {
        return errors::Error::New("argument " + str(p.name) + ": must be a string");
      }
      if (!p.choices.empty() && std::find(p.choices.begin(), p.choices.end(), text) == p.choices.end()) {
        std::string list;
        for (std::string_view c : p.choices) list += (list.empty() ? "" : ", ") + str(c);
        return errors::Error::New("argument " + str(p.name) + ": must be one of " + list);
      }
      a.text = std::move(text);
      a.given = true;
    } else {
      const auto n = v->AsInt();
      if (!n) return errors::Error::New("argument " + str(p.name) + ": must be an integer");
      if (p.maximum > 0 && *n > p.maximum) {
        return errors::Error::New("argument " + str(p.name) + ": must be at most " + std::to_string(p.maximum));
      }
      a.number = *n;
      a.given = true;
    }
    args.Push(std::move(a));
  }
  return {};
}

}  // namespace

bool SupportedVersion(std::string_view version) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) !=
         std::end(kProtocolVersions);
}

ToolResult ToolResult::Error(std::string text) {
  ToolResult r;
  r.texts.push_back(std::move(text));
  r.isError = true;
  return r;
}

void AppendMember(std::string& object, std::string_view key, std::string_view valueJSON) {
  object.pop_back();  // the closing brace
  if (object.back() != '{') object += ',';
  json::AppendString(object, key);
  object += ':';
  object += valueJSON;
  object += '}';
}

Value SchemaOf(const json::RecordDesc& desc) {
  Value props = Value::Object();
  Value required = Value::Array();
  for (const json::FieldDesc& f : desc.fields) {
    Value s;
    switch (f.kind) {
      case json::FieldKind::Text: s = Value::Object().Set("type", Value::String("string")); break;
      case json::FieldKind::Int: s = Value::Object().Set("type", Value::String("integer")); break;
      case json::FieldKind::Double: s = Value::Object().Set("type", Value::String("number")); break;
      case json::FieldKind::Record: s = SchemaOf(*f.record); break;
      case json::FieldKind::List:
        // An absent list is written as null.
        s = Value::Object()
                .Set("type", Value::Array().Push(Value::String("array")).Push(Value::String("null")))
                .Set("items", SchemaOf(*f.record));
        break;
    }
    props.Set(str(f.key), std::move(s));
    // An empty value of an omitEmpty field is left out.
    if (!f.omitEmpty) required.Push(Value::String(str(f.key)));
  }
  Value schema = Value::Object();
  schema.Set("type", Value::String("object")).Set("properties", std::move(props));
  if (!required.items().empty()) schema.Set("required", std::move(required));
  return schema;
}

std::string ErrorAnswer(const Value& id, int code, std::string_view message) {
  Value a = Value::Object();
  a.Set("jsonrpc", Value::String("2.0"))
      .Set("id", id)
      .Set("error", Value::Object().Set("code", Value::Int(code)).Set("message", Value::String(str(message))));
  return a.Dump();
}

Server::Server(Info info, std::vector<Tool> tools) : info_(std::move(info)), tools_(std::move(tools)) {
  Value list = Value::Array();
  for (const Tool& t : tools_) {
    Value v = Value::Object();
    v.Set("name", Value::String(str(t.name)));
    if (!t.title.empty()) v.Set("title", Value::String(str(t.title)));
    v.Set("description", Value::String(str(t.description))).Set("inputSchema", inputSchema(t.params));
    if (!t.outputSchema.IsNull()) v.Set("outputSchema", t.outputSchema);
    // The tools only read from the service; calling one twice does no harm.
    v.Set("annotations", Value::Object()
                             .Set("readOnlyHint", Value::Bool(true))
                             .Set("idempotentHint", Value::Bool(true))
                             .Set("openWorldHint", Value::Bool(true)));
    list.Push(std::move(v));
  }
  toolList_ = Value::Object().Set("tools", std::move(list));
}

Value Server::initialize(const Value& params) const {
  std::string version(kProtocolVersions[0]);
  if (const Value* asked = params.Find("protocolVersion");
      asked && asked->kind() == Value::Kind::String && SupportedVersion(asked->text())) {
    version = asked->text();
  }
  Value r = Value::Object();
  r.Set("protocolVersion", Value::String(version))
      .Set("capabilities", Value::Object().Set("tools", Value::Object().Set("listChanged", Value::Bool(false))))
      .Set("serverInfo", Value::Object()
                             .Set("name", Value::String(info_.name))
                             .Set("version", Value::String(info_.version)));
  if (!info_.instructions.empty()) r.Set("instructions", Value::String(info_.instructions));
  return r;
}

Value Server::listTools() const { return toolList_; }

std::string Server::call(const Value& id, const Value& params, const context::Context& ctx) const {
  const Value* name = params.Find("name");
  if (!name || name->kind() != Value::Kind::String) {
    return ErrorAnswer(id, kInvalidParams, "tools/call needs the tool's name");
  }
  const auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name->text(); });
  if (tool == tools_.end()) return ErrorAnswer(id, kInvalidParams, "unknown tool: " + name->text());

  // The tool runs under a guard: whatever it throws, running out of memory
  // included, ends this call with an error result, never the server.
  ToolResult result;
  try {
    Args args;
    if (auto err = readArgs(*tool, params.Find("arguments"), args)) {
      result = ToolResult::Error(err.text());
    } else {
      result = tool->call(ctx, args);
    }
    return toolAnswer(id, std::move(result));
  } catch (...) {
    result = {};  // frees what the call held, before the answer is made
    return toolAnswer(id, ToolResult::Error(failureText(std::current_exception())));
  }
}

void Server::cancel(const Value& params) {
  const Value* id = params.Find("requestId");
  if (!id) return;
  std::lock_guard lock(mu_);
  auto [from, to] = running_.equal_range(id->Dump());
  for (auto it = from; it != to; ++it) it->second.Cancel();
}

void Server::CancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, ctx] : running_) ctx.Cancel();
}

Server::Job Server::Accept(std::string_view message, bool cancellable) {
  const auto now = [](std::string text) { return Job{false, [text = std::move(text)] { return text; }}; };
  const auto refuse = [](int code, std::string message) {
    Job j{false, [a = ErrorAnswer(Value(), code, message)] { return a; }};
    j.unreadable = true;
    return j;
  };
  if (!validUTF8(message)) return refuse(kParseError, "Parse error: invalid UTF-8");
  auto [msg, err] = Parse(message);
  if (err) return refuse(kParseError, "Parse error: " + err.text());
  if (msg.kind() != Value::Kind::Object) {
    return refuse(kInvalidRequest, "Invalid Request: not a JSON-RPC message");
  }

  const Value* idp = msg.Find("id");
  // Ids are strings or numbers; any other id is answered with null.
  const bool idOK = idp && (idp->kind() == Value::Kind::String || idp->kind() == Value::Kind::Number);
  Value id = idOK ? *idp : Value();
  const Value* version = msg.Find("jsonrpc");
  if (!version || version->kind() != Value::Kind::String || version->text() != "2.0") {
    return now(ErrorAnswer(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
  }
  const Value* method = msg.Find("method");
  if (!method) {
    // A response to a request of ours: the server sends none, so it is
    // dropped.
    if (idp && (msg.Find("result") || msg.Find("error"))) return now({});
    return now(ErrorAnswer(id, kInvalidRequest, "Invalid Request: no method"));
  }
  if (method->kind() != Value::Kind::String) {
    return now(ErrorAnswer(id, kInvalidRequest, "Invalid Request: method must be a string"));
  }
  Value* pp = msg.Find("params");
  if (pp && pp->kind() != Value::Kind::Object && pp->kind() != Value::Kind::Array) {
    return now(ErrorAnswer(id, kInvalidRequest, "Invalid Request: params must be an object"));
  }
  // Moved, not copied: a client's params may be nested deep.
  Value params = pp && pp->kind() == Value::Kind::Object ? std::move(*pp) : Value::Object();
  const std::string& m = method->text();

  if (!idp) {  // a notification: never answered
    if (m == "notifications/cancelled") cancel(params);
    return now({});
  }
  if (!idOK) return refuse(kInvalidRequest, "Invalid Request: id must be a string or a number");

  if (m == "initialize") return now(answer(id, initialize(params)));
  if (m == "ping") return now(answer(id, Value::Object()));
  if (m == "tools/list") return now(answer(id, listTools()));
  if (m != "tools/call") return now(ErrorAnswer(id, kMethodNotFound, "Method not found: " + m));

  const context::Context ctx = context::Context::WithCancel(context::Context::Background());
  if (!cancellable) {
    return Job{true, [this, id = std::move(id), params = std::move(params), ctx] { return call(id, params, ctx); }};
  }
  std::multimap<std::string, context::Context>::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = running_.emplace(id.Dump(), ctx);
  }
  const auto forget = [this, entry] {
    std::lock_guard lock(mu_);
    running_.erase(entry);
  };
  Job job{true, [this, id, params = std::move(params), ctx, forget] {
            std::string a = call(id, params, ctx);
            forget();
            // A cancelled call gets no answer.
            return ctx.Done() ? std::string() : a;
          }};
  job.busy = [id, forget] {
    forget();
    return ErrorAnswer(id, kServerBusy, "Server busy: too many calls at once; try again later");
  };
  return job;
}

}  // namespace mcp
