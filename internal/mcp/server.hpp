// The protocol's methods, apart from the transports that carry them: a
// message goes in as text and its answer comes out as text, so the methods
// are tested without a pipe or a socket and a transport with a stub.
#pragma once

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

// JSON-RPC error codes, and those of the protocol.
enum Code : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kHeaderMismatch = -32020,
  kUnsupportedVersion = -32022,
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
};

// A call's arguments after the checks, with the defaults filled in.
class Args {
 public:
  const std::string& Text(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  // Whether the client gave the argument.
  bool Given(std::string_view name) const;

  struct Arg {
    std::string text;
    std::int64_t number = 0;
    bool given = false;
  };
  void Set(std::string name, Arg a) { args_.insert_or_assign(std::move(name), std::move(a)); }

 private:
  std::map<std::string, Arg, std::less<>> args_;
};

struct ToolResult {
  std::vector<std::string> texts;  // one text item each
  Value structured;                // null: no structured content
  bool isError = false;

  static ToolResult Error(std::string text);
};

// A tool is one value, as a command is one row.
struct Tool {
  std::string_view name = {};
  std::string_view title = {};
  std::string_view description = {};
  std::span<const Param> params = {};
  Value outputSchema = {};  // null: the tool declares none
  std::function<ToolResult(const context::Context&, const Args&)> call = {};
};

// The JSON Schema of what WriteRecord writes with the table.
Value SchemaOf(const json::RecordDesc& desc);

struct Info {
  std::string name;
  std::string version;
  std::string instructions;
};

class Server {
 public:
  Server(Info info, std::vector<Tool> tools);

  // The work that a message asks for: run() gives the answer, one JSON text
  // without a newline, or an empty text when there is none (a notification,
  // a response, a cancelled call). slow: a tool call, which a transport
  // should run beside the reading of further messages.
  // What an HTTP answer's status says of the job's answer.
  enum class Status {
    OK,          // 200: an answer, or 202 when there is none
    BadRequest,  // 400: the message, its headers or its version are at fault
    NotFound,    // 404: a modern request for a method that is not served
  };
  struct Job {
    bool slow = false;
    std::function<std::string()> run;
    Status status = Status::OK;
    // The message could not be read as a request at all (its answer's id is
    // null). Implies BadRequest.
    bool unreadable = false;
    // Ends the call (a tool call only; others have nothing to end): over
    // HTTP, the client that asked has gone.
    std::function<void()> cancel = [] {};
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

  // Cancels every call still running (the input has ended).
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
  Value capabilities() const;
  std::string call(const Value& id, const Value& params, const context::Context& ctx, bool modern) const;
  // The answer of a result, with what a modern result carries besides.
  std::string reply(const Value& id, Value result, bool modern, bool cacheable) const;
  void cancel(const Value& params);

  Info info_;
  std::vector<Tool> tools_;
  Value toolList_;  // made once: tools/list is asked for often

  std::mutex mu_;
  std::multimap<std::string, context::Context> running_;  // by the id's JSON text
};

// An error answer: id is null where the request's id could not be read.
std::string ErrorAnswer(const Value& id, int code, std::string_view message, const Value& data = {});

}  // namespace mcp
