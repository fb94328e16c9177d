// kivuro-mcp: the kivuro service's stations, boards and plans for AI
// assistants, as a Model Context Protocol server over stdio or HTTP.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/http.hpp"
#include "mcp/stdio.hpp"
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

// The value of --name value or --name=value at args[i], advancing i.
bool takeValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name, std::string& value) {
  const std::string& a = args[i];
  const std::string prefix = "--" + std::string(name);
  if (a == prefix) {
    if (i + 1 >= args.size()) {
      err("kivuro-mcp: " + prefix + " には値が必要です\n");
      std::exit(2);
    }
    value = args[++i];
    return true;
  }
  if (a.rfind(prefix + "=", 0) == 0) {
    value = a.substr(prefix.size() + 1);
    return true;
  }
  return false;
}

int usageError(const std::string& message) {
  err("kivuro-mcp: " + message + "\n");
  err(kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = sys::Start(argc, argv);
  bool http = false;
  mcp::HTTPOptions options;
  std::string address;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == "--help" || a == "-h") {
      (void)sys::Write(sys::Stream::Out, kUsage);
      return 0;
    }
    if (a == "--version" || a == "-v") {
      (void)sys::Write(sys::Stream::Out, std::string("kivuro-mcp ") + KIVURO_VERSION + "\n");
      return 0;
    }
    if (takeValue(args, i, "http", value)) {
      http = true;
      address = value;
    } else if (takeValue(args, i, "allow-origin", value)) {
      options.allowedOrigins.push_back(value);
    } else {
      return usageError("不明な引数: " + a);
    }
  }
  if (!http && !options.allowedOrigins.empty()) return usageError("--allow-origin は --http と共に指定します");

  mcp::Server server(mcpcmd::ServerInfo(), mcpcmd::Tools(sys::Getenv("KIVURO_API_BASE_URL")));
  if (!http) {
    const errors::Error e = mcp::ServeStdio(mcp::HandlerOf(server), mcp::StandardStreams());
    if (e) err("kivuro-mcp: " + e.text() + "\n");
    // Calls still waiting for the service were cancelled; they are not
    // waited for.
    std::_Exit(e ? 1 : 0);
  }

  if (auto e = mcp::ParseAddress(address, options)) return usageError(e.text());
  const errors::Error e = mcp::ServeHTTP(
      server, options, [](const std::string& url) { err("listening on " + url + "\n"); },
      [](const std::string& line) { err(line + "\n"); });
  if (e) {
    err("kivuro-mcp: " + e.text() + "\n");
    return 1;
  }
  return 0;
}
