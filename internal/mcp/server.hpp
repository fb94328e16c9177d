// The protocol's methods, apart from the transports that carry them: a
// message goes in as text and its answer comes out as text, so the methods
// are tested without a pipe or a socket and a transport with a stub.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "flag/name.hpp"
#include "json/schema.hpp"
#include "mcp/value.hpp"

namespace mcp {

// The revisions spoken, newest first. A modern request names its revision
// in params._meta and is answered by it alone; a legacy client chooses one in
// initialize, and one asking for another gets the first. 2025-03-26 is not
// offered: its clients may send JSON-RPC batches, which no later revision
// has.
inline constexpr std::string_view kModernVersions[] = {"2026-07-28"};
inline constexpr std::string_view kLegacyVersions[] = {"2025-11-25", "2025-06-18", "2024-11-05"};
bool SupportedVersion(std::string_view version);  // of either era
bool ModernVersion(std::string_view version);

// The longest a tool call may take from its arrival to its answer, waiting
// for a worker included, whatever the service does: a plan makes up to
// three exchanges with it. A call still running then is ended and answered
// with an error result, so a transport that stops waits at most this long
// for the calls it has taken.
inline constexpr std::chrono::seconds kCallBound{30};

// JSON-RPC error codes, those of the protocol, and this server's own.
enum Code : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kHeaderMismatch = -32020,
  kUnsupportedVersion = -32022,
  // Every worker is taken and the queue before them is full. An error of
  // the application, so outside the range that JSON-RPC keeps for itself
  // (-32768 to -32000), whose legacy part the protocol asks new servers not
  // to use. An error rather than an isError result: the call never ran,
  // and a result would tell a model that the tool failed.
  kServerBusy = -31000,
};

// The _meta keys of a modern request and result.
inline constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// What an HTTP request says of its body in its headers; absent (nullopt)
// headers were not sent. A stream has no headers: Accept gets none.
struct Headers {
  std::optional<std::string> protocolVersion;  // MCP-Protocol-Version
  std::optional<std::string> method;           // Mcp-Method
  std::optional<std::string> name;             // Mcp-Name
};

// A header value as the client meant it: "=?base64?...?=" decoded, any other
// value as it is; nullopt for a value no client may send (bad Base64, or a
// byte outside the visible ASCII, space and tab).
std::optional<std::string> HeaderValue(std::string_view raw);

// One argument of a tool: the input schema and the checks of a call are
// both made from it.
struct Param {
  enum class Type { String, Integer };
  std::string_view name;
  Type type = Type::String;
  std::string_view description;
  bool required = false;
  std::string_view textDefault = {};
  std::int64_t intDefault = 0;
  std::span<const std::string_view> choices = {};  // String: the only values allowed, when given
  // Integer: the smallest and largest values allowed, when given. They are
  // in the schema, and a call outside them is refused with the range.
  std::optional<std::int64_t> minimum = {};
  std::optional<std::int64_t> maximum = {};
  // String: a whole number of at least 0 is taken as its decimal digits,
  // for clients that send 20261218 as a number.
  bool digitsAsText = false;
};

// A call's arguments after the checks, with the defaults filled in, in the
// order of the tool's table. A tool reads them through ArgsOf, by names
// checked when the program is built.
class Args {
 public:
  struct Arg {
    std::string text;
    std::int64_t number = 0;
    bool given = false;  // the client gave it
  };
  void Push(Arg a) { args_.push_back(std::move(a)); }
  const Arg& at(std::size_t i) const { return args_.at(i); }

 private:
  std::vector<Arg> args_;
};

// The arguments of a tool whose table is Params: reading one that the table
// does not hold does not build, and the value comes in the type of its kind.
template <const auto& Params>
class ArgsOf {
  static constexpr std::size_t indexOf(std::string_view name) {
    for (std::size_t i = 0; i < std::size(Params); ++i) {
      if (Params[i].name == name) return i;
    }
    return std::size(Params);
  }

 public:
  explicit ArgsOf(const Args& args) : args_(args) {}

  template <flag::Name N>
  decltype(auto) Get() const {
    constexpr std::size_t i = indexOf(N.view());
    static_assert(i < std::size(Params), "this argument is not in the tool's table");
    if constexpr (Params[i].type == Param::Type::Integer) {
      return args_.at(i).number;
    } else {
      return static_cast<const std::string&>(args_.at(i).text);
    }
  }
  template <flag::Name N>
  bool Given() const {
    constexpr std::size_t i = indexOf(N.view());
    static_assert(i < std::size(Params), "this argument is not in the tool's table");
    return args_.at(i).given;
  }

 private:
  const Args& args_;
};

struct ToolResult {
  std::vector<std::string> texts;  // one text item each
  // The structured content as compact JSON text of an object, which goes
  // into the answer as it is; empty: none. Made by the program's own
  // writer (see Compact and AppendMember), so that a long record is never
  // held as a tree nor written twice.
  std::string structured;
  bool isError = false;

  static ToolResult Error(std::string text);
};

// Adds a member to the end of an object given as compact JSON text.
void AppendMember(std::string& object, std::string_view key, std::string_view valueJSON);

// What a client may assume of a tool's calls. The defaults are the
// protocol's, which assume the worst; every hint is sent, stated, since some
// clients and directories refuse a tool that leaves one out.
struct Hints {
  bool readOnly = false;    // changes nothing
  bool destructive = true;  // may undo or overwrite (meaningful when not readOnly)
  bool idempotent = false;  // a second call with the same arguments does no more
  bool openWorld = true;    // reaches beyond the program (a web service)
};

// A tool is one value, as a command is one row.
struct Tool {
  std::string_view name = {};
  std::string_view title = {};  // for people: the list shows it as title and as annotations.title
  Hints hints = {};
  std::string_view description = {};
  std::span<const Param> params = {};
  Value outputSchema = {};  // null: the tool declares none
  std::function<ToolResult(const context::Context&, const Args&)> call = {};
  Value meta = {};  // its _meta in tools/list (the view that shows its result); null: none
};

// A resource whose content is fixed for the life of the program (a view
// built into it): listed by resources/list, given whole by resources/read.
struct Resource {
  std::string_view uri;
  std::string_view name;
  std::string_view title = {};
  std::string_view description = {};
  std::string_view mimeType = {};
  std::string_view text = {};  // lives as long as the program
  Value meta = {};             // _meta of the listing and of the content; null: none
};

// The JSON Schema of what WriteRecord writes with the table.
Value SchemaOf(const json::RecordDesc& desc);

// An image a client may show for the server.
struct Icon {
  std::string src = {};  // a URI: https: or data:
  std::string mimeType = {};
  std::vector<std::string> sizes = {};  // "64x64"
  std::string theme = {};               // "light" or "dark": the background it is drawn for; empty for any
};

struct Info {
  std::string name = {};
  std::string version = {};
  std::string instructions = {};
  std::string title = {};  // for people; empty: none
  std::vector<Icon> icons = {};
};

class Server {
 public:
  // Without resources the server has no resources capability, and their
  // methods are unknown. callBound: how long a tool call may take (see
  // kCallBound), shorter in tests.
  Server(Info info, std::vector<Tool> tools, std::vector<Resource> resources = {},
         std::chrono::milliseconds callBound = kCallBound);

  // What an HTTP answer's status says of the job's answer.
  enum class Status {
    OK,          // 200: an answer, or 202 when there is none
    BadRequest,  // 400: the message, its headers or its version are at fault
    NotFound,    // 404: a modern request for a method that is not served
  };
  // The work that a message asks for: run() gives the answer, one JSON text
  // without a newline, or an empty text when there is none (a notification,
  // a response, a cancelled call). slow: a tool call, which a transport
  // should run beside the reading of further messages.
  struct Job {
    bool slow = false;
    std::function<std::string()> run;
    Status status = Status::OK;
    // Ends the call (a tool call only; others have nothing to end): over
    // HTTP, the client that asked has gone.
    std::function<void()> cancel = [] {};
    // For a slow job that a transport has no room for: its error answer,
    // given instead of run(), after which the call is forgotten.
    std::function<std::string()> busy = {};
  };
  // cancellable: the call can be cancelled by id with a later
  // notifications/cancelled, which only makes sense where the ids belong to
  // one client (a stream, not HTTP requests of many clients). headers: an
  // HTTP request's, which a modern request must send and which must agree
  // with the body.
  Job Accept(std::string_view message, bool cancellable, const Headers* headers = nullptr);

  // Accept and run at once.
  std::string Handle(std::string_view message, bool cancellable = false, const Headers* headers = nullptr) {
    return Accept(message, cancellable, headers).run();
  }

  // Cancels every call still running or not yet started (the input has
  // ended): each is answered with an error saying the server is shutting
  // down, unless the client had cancelled it.
  void CancelAll();

  const std::vector<Tool>& Tools() const { return tools_; }

 private:
  struct Method;
  static const Method kMethods[];
  struct Request;

  Value initialize(const Request& r);
  Value discover(const Request& r);
  Value listTools(const Request& r);
  Value ping(const Request& r);
  Value listResources(const Request& r);
  // An error instead of a result: code is 0 when there is none.
  struct Outcome {
    Value result = {};
    int code = 0;
    std::string message = {};
    Value data = {};
  };
  Outcome readResource(const Request& r);
  Value capabilities() const;
  // The server as initialize and server/discover present it, icons and all.
  Value serverInfo() const;
  // The server as every other modern result names it: without the icons,
  // which a client takes from discover and which would otherwise ride on
  // every answer.
  Value serverName() const;
  std::string call(const Value& id, const Value& params, const context::Context& ctx, bool modern) const;
  // The answer of a result, with what a modern result carries besides.
  std::string reply(const Value& id, Value result, bool modern, const Method& method) const;
  void cancel(const Value& params);

  Info info_;
  std::vector<Tool> tools_;
  Value toolList_;  // made once: tools/list is asked for often
  std::vector<Resource> resources_;
  Value resourceList_;  // made once too; a resource's content only when it is read
  std::string modernFields_;  // what a modern tool result ends with, made once too
  std::chrono::milliseconds callBound_;

  struct Running {
    context::Context ctx;
    bool byClient = false;  // cancelled by notifications/cancelled: no answer
  };
  std::mutex mu_;
  std::multimap<std::string, Running> running_;  // by the id's JSON text
};

// An error answer: id is null where the request's id could not be read, and
// the answer then has none (a null id is no id that a client sent).
std::string ErrorAnswer(const Value& id, int code, std::string_view message, const Value& data = {});

}  // namespace mcp
