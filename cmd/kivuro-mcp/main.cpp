// kivuro-mcp: the kivuro service's stations, boards and plans for AI
// assistants, as a Model Context Protocol server over stdio or HTTP.
#include <cstdlib>
#include <string>
#include <string_view>

#include "flag/flag.hpp"
#include "mcp/http.hpp"
#include "mcp/stdio.hpp"
#include "sys/memory.hpp"
#include "sys/process.hpp"
#include "tools.hpp"

namespace {

constexpr std::string_view kUsage =
    "kivuro-mcp - kivuro の駅検索・発車案内・経路検索を AI アシスタントに提供する MCP サーバー\n"
    "\n"
    "使い方:\n"
    "  kivuro-mcp                     標準入出力で待ち受ける（改行区切りの JSON-RPC）\n"
    "  kivuro-mcp --http [HOST:]PORT [--allow-origin ORIGIN]...\n"
    "                                 http://HOST:PORT/mcp で待ち受ける（既定の HOST は 127.0.0.1、PORT 0 は空きポート）\n"
    "  kivuro-mcp --version           バージョンを表示する\n"
    "  kivuro-mcp --help              使い方を表示する\n"
    "\n"
    "環境変数 KIVURO_API_BASE_URL: kivuro サービスのベース URL\n";

void err(std::string_view s) { (void)sys::Write(sys::Stream::Err, s); }

// The flags, read by the parser that kivuro's commands use: one or two
// dashes, "=value" or the next argument, and -h or --help for the usage.
constexpr flag::Definition kFlags[] = {
    {"http", "", "[HOST:]PORT で待ち受ける"},
    {"allow-origin", flag::List{}, "このオリジンからのリクエストも受け付ける（何度でも指定できる）"},
    {"version", false, "バージョンを表示する"},
    // The short form that kivuro also takes.
    {"v", false, "--version と同じ"},
};

// The usage text is written by hand; each flag of the table is in it.
constexpr bool usageNamesEveryFlag() {
  for (const flag::Definition& d : kFlags) {
    bool named = false;
    for (std::size_t at = kUsage.find(d.name); at != std::string_view::npos; at = kUsage.find(d.name, at + 1)) {
      named = named || (at >= 2 && kUsage.substr(at - 2, 2) == "--");
    }
    if (!named) return false;
  }
  return true;
}
static_assert(usageNamesEveryFlag(), "a flag of kFlags is missing from the usage text");

int usageError(const std::string& message) {
  err("kivuro-mcp: " + message + "\n");
  err(kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  flag::Flags<kFlags> flags("kivuro-mcp");
  const flag::Result parsed = flags.Parse(sys::Start(argc, argv));
  if (parsed.status == flag::Status::Help) {
    (void)sys::Write(sys::Stream::Out, kUsage);
    return 0;
  }
  if (parsed.status == flag::Status::Error) return usageError(parsed.message);
  if (!flags.Args().empty()) return usageError("不明な引数: " + flags.Args()[0]);
  if (flags.Get<"version">() || flags.Get<"v">()) {
    (void)sys::Write(sys::Stream::Out, std::string("kivuro-mcp ") + KIVURO_VERSION + "\n");
    return 0;
  }
  const bool http = flags.Given<"http">();
  mcp::HTTPOptions options;
  options.allowedOrigins = flags.Get<"allow-origin">();
  if (!http && !options.allowedOrigins.empty()) return usageError("--allow-origin は --http と共に指定します");

  // Messages of up to a megabyte each are read on many threads at once:
  // their memory goes back to the system once they are answered.
  sys::MapLargeBlocks();
  mcp::Server server(mcpcmd::ServerInfo(), mcpcmd::Tools(sys::Getenv("KIVURO_API_BASE_URL")), mcpcmd::Resources());
  if (!http) {
    const errors::Error e = mcp::ServeStdio(mcp::HandlerOf(server), mcp::StandardStreams());
    if (e) err("kivuro-mcp: " + e.text() + "\n");
    // The answers are written. What is left (a call that did not end when
    // cancelled, a line that a client who stopped reading never took) is
    // not waited for.
    std::_Exit(e ? 1 : 0);
  }

  if (auto e = mcp::ParseAddress(flags.Get<"http">(), options)) return usageError(e.text());
  const errors::Error e = mcp::ServeHTTP(
      server, options, [](const std::string& url) { err("listening on " + url + "\n"); },
      [](const std::string& line) { err(line + "\n"); });
  if (e) {
    err("kivuro-mcp: " + e.text() + "\n");
    return 1;
  }
  return 0;
}
