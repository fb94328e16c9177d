#include "mcp/server.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include <boost/beast/core/detail/base64.hpp>

#include "json/writer.hpp"
#include "sys/memory.hpp"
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

// A message this large leaves so much memory behind when its values are
// freed (up to its budget, on whichever thread read it) that the allocator
// is asked to give it back then.
constexpr std::size_t kLargeMessage = 256 * 1024;

// Gives the free memory back when it goes, if large.
struct GiveBack {
  explicit GiveBack(bool large) : large(large) {}
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;
  ~GiveBack() {
    if (large) sys::ReturnFreeMemory();
  }
  const bool large;
};

// Cancelled by the client (or the transport for it), rather than past the
// deadline.
bool cancelled(const context::Context& ctx) { return ctx.Err() == "context canceled"; }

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
// extra: members to end the result with, as JSON text after a comma.
std::string toolAnswer(const Value& id, ToolResult result, std::string_view extra) {
  constexpr std::string_view kItem = R"({"type":"text","text":)";
  std::string a = R"({"jsonrpc":"2.0","id":)";
  id.DumpTo(a);
  a += R"(,"result":{"content":[)";
  std::size_t size = a.size() + result.structured.size() + extra.size() + 64;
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
  if (!extra.empty()) {
    a += ',';
    a += extra;
  }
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
      if (p.minimum) s.Set("minimum", Value::Int(*p.minimum));
      if (p.maximum) s.Set("maximum", Value::Int(*p.maximum));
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
      if ((p.minimum && *n < *p.minimum) || (p.maximum && *n > *p.maximum)) {
        std::string range;
        if (p.minimum && p.maximum) {
          range = "between " + std::to_string(*p.minimum) + " and " + std::to_string(*p.maximum);
        } else if (p.minimum) {
          range = "at least " + std::to_string(*p.minimum);
        } else {
          range = "at most " + std::to_string(*p.maximum);
        }
        return errors::Error::New("argument " + str(p.name) + ": must be " + range);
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
  return ModernVersion(version) || std::find(std::begin(kLegacyVersions), std::end(kLegacyVersions), version) !=
                                       std::end(kLegacyVersions);
}

bool ModernVersion(std::string_view version) {
  return std::find(std::begin(kModernVersions), std::end(kModernVersions), version) != std::end(kModernVersions);
}

std::optional<std::string> HeaderValue(std::string_view raw) {
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u > 0x7e) return std::nullopt;
  }
  constexpr std::string_view open = "=?base64?", close = "?=";
  if (raw.size() < open.size() + close.size() || raw.substr(0, open.size()) != open ||
      raw.substr(raw.size() - close.size()) != close) {
    return std::string(raw);
  }
  const std::string_view b64 = raw.substr(open.size(), raw.size() - open.size() - close.size());
  // Whole quadruples, with at most two '=' and only at the end: the decoder
  // stops at the first byte it does not take, which must be the padding.
  const std::size_t pad = b64.size() - std::min(b64.find_last_not_of('=') + 1, b64.size());
  if (b64.size() % 4 != 0 || pad > 2) return std::nullopt;
  std::string out(boost::beast::detail::base64::decoded_size(b64.size()), '\0');
  const auto [written, read] = boost::beast::detail::base64::decode(out.data(), b64.data(), b64.size());
  if (read != b64.size() - pad) return std::nullopt;
  out.resize(written);
  return out;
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
        // An absent list is written as null. Not "type": ["array", "null"],
        // a union of types that strict validators warn of.
        s = Value::Object().Set(
            "anyOf", Value::Array()
                         .Push(Value::Object().Set("type", Value::String("array")).Set("items", SchemaOf(*f.record)))
                         .Push(Value::Object().Set("type", Value::String("null"))));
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

std::string ErrorAnswer(const Value& id, int code, std::string_view message, const Value& data) {
  Value e = Value::Object();
  e.Set("code", Value::Int(code)).Set("message", Value::String(str(message)));
  if (!data.IsNull()) e.Set("data", data);
  Value a = Value::Object();
  a.Set("jsonrpc", Value::String("2.0"));
  if (!id.IsNull()) a.Set("id", id);
  a.Set("error", std::move(e));
  return a.Dump();
}

Server::Server(Info info, std::vector<Tool> tools, std::vector<Resource> resources,
               std::chrono::milliseconds callBound)
    : info_(std::move(info)), tools_(std::move(tools)), resources_(std::move(resources)), callBound_(callBound) {
  Value list = Value::Array();
  for (const Tool& t : tools_) {
    Value v = Value::Object();
    v.Set("name", Value::String(str(t.name)));
    if (!t.title.empty()) v.Set("title", Value::String(str(t.title)));
    v.Set("description", Value::String(str(t.description))).Set("inputSchema", inputSchema(t.params));
    if (!t.outputSchema.IsNull()) v.Set("outputSchema", t.outputSchema);
    // Every hint stated, and the title again where clients of revisions
    // before the tool's own title look for it.
    Value hints = Value::Object();
    if (!t.title.empty()) hints.Set("title", Value::String(str(t.title)));
    hints.Set("readOnlyHint", Value::Bool(t.hints.readOnly))
        .Set("destructiveHint", Value::Bool(t.hints.destructive))
        .Set("idempotentHint", Value::Bool(t.hints.idempotent))
        .Set("openWorldHint", Value::Bool(t.hints.openWorld));
    v.Set("annotations", std::move(hints));
    if (!t.meta.IsNull()) v.Set("_meta", t.meta);
    list.Push(std::move(v));
  }
  toolList_ = Value::Object().Set("tools", std::move(list));
  Value resourceList = Value::Array();
  for (const Resource& r : resources_) {
    Value v = Value::Object();
    v.Set("uri", Value::String(str(r.uri))).Set("name", Value::String(str(r.name)));
    if (!r.title.empty()) v.Set("title", Value::String(str(r.title)));
    if (!r.description.empty()) v.Set("description", Value::String(str(r.description)));
    if (!r.mimeType.empty()) v.Set("mimeType", Value::String(str(r.mimeType)));
    v.Set("size", Value::Int(static_cast<std::int64_t>(r.text.size())));
    if (!r.meta.IsNull()) v.Set("_meta", r.meta);
    resourceList.Push(std::move(v));
  }
  resourceList_ = Value::Object().Set("resources", std::move(resourceList));
  modernFields_ = R"("resultType":"complete","_meta":)" +
                  Value::Object().Set(str(kServerInfoKey), serverName()).Dump();
}

Value Server::serverName() const {
  Value v = Value::Object();
  v.Set("name", Value::String(info_.name));
  if (!info_.title.empty()) v.Set("title", Value::String(info_.title));
  return v.Set("version", Value::String(info_.version));
}

Value Server::serverInfo() const {
  Value v = serverName();
  if (info_.icons.empty()) return v;
  Value icons = Value::Array();
  for (const Icon& i : info_.icons) {
    Value icon = Value::Object();
    icon.Set("src", Value::String(i.src));
    if (!i.mimeType.empty()) icon.Set("mimeType", Value::String(i.mimeType));
    if (!i.sizes.empty()) {
      Value sizes = Value::Array();
      for (const std::string& s : i.sizes) sizes.Push(Value::String(s));
      icon.Set("sizes", std::move(sizes));
    }
    if (!i.theme.empty()) icon.Set("theme", Value::String(i.theme));
    icons.Push(std::move(icon));
  }
  return v.Set("icons", std::move(icons));
}

// The era a request is served by.
enum Era : unsigned { kLegacy = 1, kModern = 2 };

struct Server::Request {
  const Value& id;
  const Value& params;
  bool modern;
};

// One method: the eras that have it, and what its result is. What differs
// between the eras is here, not in the code that answers.
struct Server::Method {
  std::string_view name;
  unsigned eras;
  // A modern result may be reused for ttlMs by any client (cacheScope
  // public): it changes only with the program.
  bool cacheable = false;
  // The modern result where a client learns who the server is: it carries
  // the whole serverInfo; the others name the server only.
  bool introduces = false;
  Value (Server::*result)(const Request&) = nullptr;  // nullptr: a tool call, a slow job
  // For a method that may fail: its result or its error, in place of result.
  Outcome (Server::*outcome)(const Request&) = nullptr;
  // A method of the resources capability, which a server without resources
  // does not have.
  bool resources = false;
};

// Methods of neither era, such as logging/setLevel, resource templates and
// subscriptions, and the prompts, are unknown: the server offers tools and
// fixed resources only. ping and initialize are gone from the modern era.
const Server::Method Server::kMethods[] = {
    {.name = "initialize", .eras = kLegacy, .result = &Server::initialize},
    {.name = "ping", .eras = kLegacy, .result = &Server::ping},
    {.name = "server/discover", .eras = kModern, .cacheable = true, .introduces = true, .result = &Server::discover},
    {.name = "tools/list", .eras = kLegacy | kModern, .cacheable = true, .result = &Server::listTools},
    {.name = "tools/call", .eras = kLegacy | kModern},
    {.name = "resources/list", .eras = kLegacy | kModern, .cacheable = true, .result = &Server::listResources,
     .resources = true},
    {.name = "resources/read", .eras = kLegacy | kModern, .cacheable = true, .outcome = &Server::readResource,
     .resources = true},
};

namespace {

// The methods whose target an HTTP request repeats in Mcp-Name, with the
// member of params that holds it. Checked for any modern request, served
// or not, so that what a proxy routed on is what the body says.
struct Named {
  std::string_view method, member;
};
constexpr Named kNamed[] = {{"tools/call", "name"}, {"prompts/get", "name"}, {"resources/read", "uri"}};

// A day: the list is fixed for the life of the process, and clients cap
// what they keep at that.
constexpr std::int64_t kCacheTTL = 24 * 60 * 60 * 1000;

// Every revision spoken, newest first: what server/discover lists and what
// a request naming another is told, one list for both.
Value supportedVersions() {
  Value v = Value::Array();
  for (std::string_view s : kModernVersions) v.Push(Value::String(str(s)));
  for (std::string_view s : kLegacyVersions) v.Push(Value::String(str(s)));
  return v;
}

// Why a modern HTTP request's headers do not say what its body does; empty
// when they do.
std::string headerFault(const Headers& h, std::string_view method, const Value* version, const Value& params) {
  const auto check = [](std::string_view header, const std::optional<std::string>& raw,
                        const Value* body) -> std::string {
    if (!raw) return "Header mismatch: missing " + str(header) + " header";
    const std::optional<std::string> value = HeaderValue(*raw);
    if (!value) return "Header mismatch: invalid " + str(header) + " header value";
    if (!body || body->kind() != Value::Kind::String || body->text() != *value) {
      return "Header mismatch: " + str(header) + " header value '" + *value + "' does not match body value '" +
             (body && body->kind() == Value::Kind::String ? body->text() : std::string()) + "'";
    }
    return {};
  };
  const Value methodValue = Value::String(str(method));
  std::string why = check("Mcp-Method", h.method, &methodValue);
  // A body without a version is refused for that (-32602) after the headers.
  if (why.empty() && version) why = check("MCP-Protocol-Version", h.protocolVersion, version);
  if (why.empty() && !version && !h.protocolVersion) why = "Header mismatch: missing MCP-Protocol-Version header";
  for (const Named& n : kNamed) {
    if (why.empty() && n.method == method) why = check("Mcp-Name", h.name, params.Find(n.member));
  }
  return why;
}

}  // namespace

Value Server::capabilities() const {
  Value c = Value::Object().Set("tools", Value::Object().Set("listChanged", Value::Bool(false)));
  // Fixed for the life of the program: nothing to subscribe to.
  if (!resources_.empty()) c.Set("resources", Value::Object().Set("listChanged", Value::Bool(false)));
  return c;
}

Value Server::initialize(const Request& r) {
  std::string version(kLegacyVersions[0]);
  if (const Value* asked = r.params.Find("protocolVersion"); asked && asked->kind() == Value::Kind::String &&
                                                             !ModernVersion(asked->text()) &&
                                                             SupportedVersion(asked->text())) {
    version = asked->text();
  }
  Value v = Value::Object();
  v.Set("protocolVersion", Value::String(version))
      .Set("capabilities", capabilities())
      .Set("serverInfo", serverInfo());
  if (!info_.instructions.empty()) v.Set("instructions", Value::String(info_.instructions));
  return v;
}

Value Server::discover(const Request&) {
  Value v = Value::Object();
  v.Set("supportedVersions", supportedVersions()).Set("capabilities", capabilities());
  if (!info_.instructions.empty()) v.Set("instructions", Value::String(info_.instructions));
  return v;
}

Value Server::listTools(const Request&) { return toolList_; }

Value Server::ping(const Request&) { return Value::Object(); }

Value Server::listResources(const Request&) { return resourceList_; }

Server::Outcome Server::readResource(const Request& r) {
  const Value* uri = r.params.Find("uri");
  if (!uri || uri->kind() != Value::Kind::String) {
    return {.code = kInvalidParams, .message = "resources/read needs the resource's uri"};
  }
  const auto found =
      std::find_if(resources_.begin(), resources_.end(), [&](const Resource& x) { return x.uri == uri->text(); });
  // -32602 in both eras: the code the modern one gives a resource it does
  // not have, and a valid one for an older client too.
  if (found == resources_.end()) {
    return {.code = kInvalidParams,
            .message = "Resource not found: " + uri->text(),
            .data = Value::Object().Set("uri", *uri)};
  }
  Value content = Value::Object();
  content.Set("uri", Value::String(str(found->uri)));
  if (!found->mimeType.empty()) content.Set("mimeType", Value::String(str(found->mimeType)));
  content.Set("text", Value::String(str(found->text)));
  if (!found->meta.IsNull()) content.Set("_meta", found->meta);
  return {.result = Value::Object().Set("contents", Value::Array().Push(std::move(content)))};
}

std::string Server::reply(const Value& id, Value result, bool modern, const Method& method) const {
  if (modern) {
    result.Set("resultType", Value::String("complete"));
    if (method.cacheable) result.Set("ttlMs", Value::Int(kCacheTTL)).Set("cacheScope", Value::String("public"));
    Value meta = Value::Object();
    if (const Value* m = result.Find("_meta"); m && m->kind() == Value::Kind::Object) meta = *m;
    meta.Set(str(kServerInfoKey), method.introduces ? serverInfo() : serverName());
    result.Set("_meta", std::move(meta));
  }
  return answer(id, std::move(result));
}

std::string Server::call(const Value& id, const Value& params, const context::Context& ctx, bool modern) const {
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
      // What failed was the time given, whatever the service's transfer
      // said when it was cut off.
      if (result.isError && !cancelled(ctx) && ctx.Done()) {
        const auto ms = callBound_.count();
        result = ToolResult::Error("the call took longer than " +
                                   (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s") +
                                   " and was stopped");
      }
    }
    return toolAnswer(id, std::move(result), modern ? modernFields_ : std::string_view());
  } catch (...) {
    result = {};  // frees what the call held, before the answer is made
    return toolAnswer(id, ToolResult::Error(failureText(std::current_exception())),
                      modern ? modernFields_ : std::string_view());
  }
}

void Server::cancel(const Value& params) {
  const Value* id = params.Find("requestId");
  if (!id) return;
  std::lock_guard lock(mu_);
  auto [from, to] = running_.equal_range(id->Dump());
  for (auto it = from; it != to; ++it) {
    it->second.byClient = true;
    it->second.ctx.Cancel();
  }
}

void Server::CancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, r] : running_) r.ctx.Cancel();
}

Server::Job Server::Accept(std::string_view message, bool cancellable, const Headers* headers) {
  const auto now = [](std::string text, Status status = Status::OK) {
    Job j{false, [text = std::move(text)] { return text; }};
    j.status = status;
    return j;
  };
  const auto refuse = [](int code, std::string message) {
    Job j{false, [a = ErrorAnswer(Value(), code, message)] { return a; }};
    j.status = Status::BadRequest;
    return j;
  };
  // Made first, so that it acts once the message's values are freed.
  const GiveBack giveBack(message.size() >= kLargeMessage);
  if (!validUTF8(message)) return refuse(kParseError, "Parse error: invalid UTF-8");
  // What the message's values may cost is bounded by its size, so that
  // many large messages at once cannot take the memory of many times
  // their bytes.
  auto [msg, err] = Parse(message, MessageBudget(message.size()));
  if (err) return refuse(kParseError, "Parse error: " + err.text());
  if (msg.kind() != Value::Kind::Object) {
    return refuse(kInvalidRequest, "Invalid Request: not a JSON-RPC message");
  }

  const Value* idp = msg.Find("id");
  // Ids are strings or numbers; an answer to any other has no id.
  const bool idOK = idp && (idp->kind() == Value::Kind::String || idp->kind() == Value::Kind::Number);
  Value id = idOK ? *idp : Value();
  // A message without an id that is no valid notification cannot be
  // accepted, which HTTP says with its status; a faulty request is
  // answered with an error as any other answer.
  const auto invalid = [&](std::string message) {
    return now(ErrorAnswer(id, kInvalidRequest, "Invalid Request: " + message),
               idp ? Status::OK : Status::BadRequest);
  };
  const Value* version = msg.Find("jsonrpc");
  if (!version || version->kind() != Value::Kind::String || version->text() != "2.0") {
    return invalid("jsonrpc must be \"2.0\"");
  }
  const Value* method = msg.Find("method");
  if (!method) {
    // A response to a request of ours: the server sends none, so it is
    // dropped.
    if (idp && (msg.Find("result") || msg.Find("error"))) return now({});
    return invalid("no method");
  }
  if (method->kind() != Value::Kind::String) return invalid("method must be a string");
  Value* pp = msg.Find("params");
  if (pp && pp->kind() != Value::Kind::Object && pp->kind() != Value::Kind::Array) {
    return invalid("params must be an object");
  }
  // Moved, not copied: a client's params may be nested deep.
  Value params = pp && pp->kind() == Value::Kind::Object ? std::move(*pp) : Value::Object();
  const std::string& m = method->text();

  if (!idp) {  // a notification: never answered
    if (m == "notifications/cancelled") cancel(params);
    return now({});
  }
  if (!idOK) return refuse(kInvalidRequest, "Invalid Request: id must be a string or a number");

  // A request is modern when its _meta names a revision, when its
  // MCP-Protocol-Version header names a modern one, or when only the modern
  // era has its method; its _meta must then name the revision. A legacy
  // client sends none of these.
  const Value* meta = params.Find("_meta");
  if (meta && meta->kind() != Value::Kind::Object) meta = nullptr;
  const Value* asked = meta ? meta->Find(kVersionKey) : nullptr;
  const std::optional<std::string> headerVersion =
      headers && headers->protocolVersion ? HeaderValue(*headers->protocolVersion) : std::nullopt;
  const auto served = [&](unsigned era) {
    return std::find_if(std::begin(kMethods), std::end(kMethods), [&](const Method& x) {
      return x.name == m && (x.eras & era) != 0 && (!x.resources || !resources_.empty());
    });
  };
  const bool modern = asked || (headerVersion && ModernVersion(*headerVersion)) ||
                      (served(kLegacy) == std::end(kMethods) && served(kModern) != std::end(kMethods));
  const auto unsupported = [&](const std::string& requested) {
    return now(ErrorAnswer(id, kUnsupportedVersion, "Unsupported protocol version",
                           Value::Object()
                               .Set("supported", supportedVersions())
                               .Set("requested", Value::String(requested))),
               Status::BadRequest);
  };
  if (modern) {
    if (headers) {
      if (std::string why = headerFault(*headers, m, asked, params); !why.empty()) {
        return now(ErrorAnswer(id, kHeaderMismatch, why), Status::BadRequest);
      }
    }
    if (!asked || asked->kind() != Value::Kind::String) {
      return now(ErrorAnswer(id, kInvalidParams, "Invalid params: _meta needs " + str(kVersionKey) + " as a string"),
                 Status::BadRequest);
    }
    if (!ModernVersion(asked->text())) return unsupported(asked->text());
    if (const Value* caps = meta->Find(kCapabilitiesKey); !caps || caps->kind() != Value::Kind::Object) {
      return now(ErrorAnswer(id, kInvalidParams, "Invalid params: _meta needs " + str(kCapabilitiesKey)),
                 Status::BadRequest);
    }
  } else if (headerVersion && !SupportedVersion(*headerVersion)) {
    // A legacy client keeps the version it agreed on in this header.
    return unsupported(*headerVersion);
  }

  const auto row = served(modern ? kModern : kLegacy);
  if (row == std::end(kMethods)) {
    return now(ErrorAnswer(id, kMethodNotFound, "Method not found: " + m), modern ? Status::NotFound : Status::OK);
  }
  if (row->result) {
    return now(reply(id, (this->*(row->result))(Request{id, params, modern}), modern, *row));
  }
  if (row->outcome) {
    Outcome o = (this->*(row->outcome))(Request{id, params, modern});
    if (o.code != 0) return now(ErrorAnswer(id, o.code, o.message, o.data));
    return now(reply(id, std::move(o.result), modern, *row));
  }

  // The call's bound runs from now: a call that waits long for a worker
  // has that much less time with the service.
  const context::Context ctx = context::Context::WithTimeout(context::Context::Background(), callBound_);
  Job job{true, {}};
  job.cancel = [ctx] { ctx.Cancel(); };
  // The call's values are freed as soon as it has its answer.
  const bool large = giveBack.large;
  if (!cancellable) {
    job.busy = [id] { return ErrorAnswer(id, kServerBusy, "Server busy: too many calls at once; try again later"); };
    job.run = [this, id = std::move(id), params = std::move(params), ctx, modern, large]() mutable {
      std::string a = call(id, params, ctx, modern);
      const GiveBack after(large);
      params = Value();
      return a;
    };
    return job;
  }
  decltype(running_)::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = running_.emplace(id.Dump(), Running{ctx});
  }
  // Whether the client cancelled the call.
  const auto forget = [this, entry] {
    std::lock_guard lock(mu_);
    const bool byClient = entry->second.byClient;
    running_.erase(entry);
    return byClient;
  };
  job.run = [this, id, params = std::move(params), ctx, forget, modern, large]() mutable {
    std::string a = call(id, params, ctx, modern);
    {
      const GiveBack after(large);
      params = Value();
    }
    const bool byClient = forget();
    // One that ran out of time has its error result.
    if (!cancelled(ctx)) return a;
    // A call the client cancelled gets no answer. One ended because the
    // input ended is a request the server did not complete, as a busy one
    // is, not a failure of the tool: a JSON-RPC error, with busy's code.
    if (byClient) return std::string();
    return ErrorAnswer(id, kServerBusy, "Server shutting down: the call was cancelled before it finished");
  };
  job.busy = [id, forget] {
    forget();
    return ErrorAnswer(id, kServerBusy, "Server busy: too many calls at once; try again later");
  };
  return job;
}

}  // namespace mcp
