// The MCP message handler: any bytes as one message, with tools that answer
// from their arguments alone. Every message gets at most one answer, and an
// answer is one line of valid UTF-8 that is a JSON-RPC response.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/server.hpp"
#include "support.hpp"

namespace {

constexpr std::string_view kKinds[] = {"departure", "arrival"};
constexpr mcp::Param kParams[] = {
    {.name = "from", .description = "d", .required = true},
    {.name = "num", .type = mcp::Param::Type::Integer, .description = "d", .intDefault = 3},
    {.name = "type", .description = "d", .textDefault = "departure", .choices = kKinds},
};

mcp::Server& server() {
  static mcp::Server s = [] {
    std::vector<mcp::Tool> tools;
    tools.push_back({.name = "plan_journey",
                     .description = "d",
                     .params = kParams,
                     .outputSchema = mcp::Value::Object().Set("type", mcp::Value::String("object")),
                     .call = [](const context::Context&, const mcp::Args& args) {
                       const mcp::ArgsOf<kParams> a(args);
                       mcp::ToolResult r;
                       // The argument's text, whatever it holds, goes back out.
                       r.texts.push_back(a.Get<"from">() + std::to_string(a.Get<"num">()) + a.Get<"type">());
                       r.structured = mcp::Value::Object().Set("from", mcp::Value::String(a.Get<"from">())).Dump();
                       return r;
                     }});
    tools.push_back({.name = "fail", .description = "d", .call = [](const context::Context&, const mcp::Args&) {
                       return mcp::ToolResult::Error("kivuro api 500 Internal Server Error: \x01");
                     }});
    // A view, so that resources/read and its unknown URIs are reached too.
    std::vector<mcp::Resource> resources;
    resources.push_back({.uri = "ui://kivuro/journey", .name = "journey", .mimeType = "text/html;profile=mcp-app",
                         .text = "<!DOCTYPE html><title>\u00e9</title>"});
    return mcp::Server({"kivuro", "0", "i"}, std::move(tools), std::move(resources));
  }();
  return s;
}

void check(std::string_view message, const std::string& answer) {
  if (answer.empty()) return;
  if (answer.find('\n') != std::string::npos || answer.find('\r') != std::string::npos) {
    fuzz::fail("an answer spans lines", answer);
  }
  if (!fuzz::ValidUTF8(answer)) fuzz::fail("an answer is not UTF-8", answer);
  // With the request's id, or with none where none could be read.
  if ((answer.rfind(R"({"jsonrpc":"2.0","id":)", 0) != 0 && answer.rfind(R"({"jsonrpc":"2.0","error":)", 0) != 0) ||
      answer.back() != '}') {
    fuzz::fail("an answer is no JSON-RPC response", answer);
  }
  const bool result = answer.find(R"(,"result":{)") != std::string::npos;
  const bool error = answer.find(R"(,"error":{"code":-32)") != std::string::npos;
  if (result == error) fuzz::fail("an answer has neither or both of result and error", answer);
  // What was written reads back as one JSON text.
  if (auto [v, err] = mcp::Parse(answer); err) fuzz::fail("an answer is no JSON text", err.text());
  (void)message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  // Both ways a transport runs a message: at once, and as a job whose call
  // may be cancelled by id.
  check(message, server().Handle(message));
  mcp::Server::Job job = server().Accept(message, true);
  check(message, job.run());

  // A value that reads writes back as text that reads as the same value.
  if (auto [v, err] = mcp::Parse(message); !err) {
    auto [again, err2] = mcp::Parse(v.Dump());
    if (err2) fuzz::fail("a written value does not read", err2.text());
    if (!(again == v) && fuzz::ValidUTF8(message)) fuzz::fail("a value changed on its way out and back", v.Dump());
  }
  return 0;
}
