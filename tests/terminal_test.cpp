// What reaches a terminal: text from the service can neither steer it (move
// the cursor, retitle the window, forge a line) nor leave it inside a broken
// character, while a pipe still gets every byte exactly as sent.
#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "term/term.hpp"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD, the one form shown for all of it

TEST(Shown, ControlsAndBrokenUTF8BecomeOneMark) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii ~!", "plain ascii ~!"},
      {"渋谷\u3000駅", "渋谷\u3000駅"},
      {"\x1b]0;PWNED\x07\x1b[2J", R + "]0;PWNED" + R + R + "[2J"},
      {"tab\there\nnew\rline", "tab" + R + "here" + R + "new" + R + "line"},
      {std::string("nul\0byte", 8), "nul" + R + "byte"},
      {"del\x7f", "del" + R},
      {"c1 \u0080 \u009b \u009f, not \u00a0", "c1 " + R + " " + R + " " + R + ", not \u00a0"},
      {"cut \xE6\xB8", "cut " + R + R},
      {"\xE6\xB8" "A", R + R + "A"},
      {"\xff\xfe", R + R},
      {"\xC0\xAF overlong", R + R + " overlong"},
      {"\xED\xA0\x80 surrogate", R + R + R + " surrogate"},
      {"kept \xEF\xBF\xBD", "kept \xEF\xBF\xBD"},
      {"\u2028 and \u2029 and \U0001F683", R + " and " + R + " and \U0001F683"},
      // Marks that make a line read otherwise than its bytes.
      {"a\u202Etxt.exe", "a" + R + "txt.exe"},
      {"\u061C\u200E\u200F|\u202A\u202B\u202C\u202D|\u2066\u2067\u2068\u2069",
       R + R + R + "|" + R + R + R + R + "|" + R + R + R + R},
      {"next to them \u200D\u2065\u206A\u2027\u202F\u061B", "next to them \u200D\u2065\u206A\u2027\u202F\u061B"},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    term::AppendShown(out, c.in);
    EXPECT_EQ(out, "<" + c.want) << kt::Visible(c.in);
  }
}

std::string response(const std::string& statusLine, const std::string& body) {
  return statusLine + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string response;
  std::string out, err;          // into a pipe: as sent
  std::string termOut, termErr;  // on a terminal
  int status;
};

TEST(Terminal, ServiceTextIsShownSafelyAndPipesGetItsBytes) {
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string longBody = std::string(65535, 'x') + "渋谷";  // the limit falls inside 渋
  const Case cases[] = {
      {"station list",
       {"suggest", "x"},
       response(ok, R"({"stations": [{"id": "s1", "name": "A\u001b]0;PWNED\u0007\u001b[2J", "nameKana": "か\tな\nX", "feedName": "f\u009b1m"},)"
                    R"({"id": "s2", "name": "渋)" "\xE6\xB8" R"(", "feedName": "東京メトロ"}]})"),
       // Broken UTF-8 in a JSON text is already made U+FFFD when it is read.
       "A\x1b]0;PWNED\x07\x1b[2J\tか\tな\nX\tf\u009b1m\n渋" + R + R + "\t\t東京メトロ\n", "",
       "A" + R + "]0;PWNED" + R + R + "[2J\tか" + R + "な" + R + "X\tf" + R + "1m\n渋" + R + R + "\t\t東京メトロ\n", "", 0},
      {"departure board",
       {"departures", "a:b"},
       response(ok, R"({"departures": [{"routeName": "本線\u001b[31m", "mode": "x\u0007", "headsign": "西\r駅", "departureSecs": 30600},)"
                    R"({"routeName": "支線", "mode": "rail", "departureSecs": 30660}]})"),
       "08:30\tx\x07\t本線\x1b[31m -> 西\r駅\n08:31\t電車\t支線\n", "",
       "08:30\tx" + R + "\t本線" + R + "[31m -> 西" + R + "駅\n08:31\t電車\t支線\n", "", 0},
      {"journey plan",
       {"plan", "a:1", "b:2"},
       response(ok, R"({"type": "\u009b", "timezone": "Asia/\u001bTokyo", "from": {"id": "a", "name": "東\n駅"}, "to": {"id": "b", "name": "西駅"},)"
                    R"( "journeys": [{"departureSecs": 0, "arrivalSecs": 60, "durationSecs": 60, "transferCount": 0, "legs": [)"
                    R"({"kind": "ride", "routeName": "線\b", "headsign": "行\n", "from": {"name": "\u0000a"}, "to": {"name": "b\t"}, "departureSecs": 0, "arrivalSecs": 60}]}]})"),
       "東\n駅 -> 西駅 (\u009b, Asia/\x1bTokyo)\n\n#1 00:00-00:01  1分  乗換0回\n  00:00-00:01  線\b 行  " + std::string(1, '\0') +
           "a -> b\t\n",
       "",
       "東" + R + "駅 -> 西駅 (" + R + ", Asia/" + R + "Tokyo)\n\n#1 00:00-00:01  1分  乗換0回\n  00:00-00:01  線" + R + " 行  " + R +
           "a -> b" + R + "\n",
       "", 0},
      {"reason phrase and body of a failure",
       {"suggest", "x"},
       response("HTTP/1.1 500 Bad\x1b[2J", "  oops\x07\n"),
       "", "エラー: kivuro api 500 Bad\x1b[2J: oops\x07\n",
       "", "エラー: kivuro api 500 Bad" + R + "[2J: oops" + R + "\n", 1},
      {"failure body cut inside a character",
       {"suggest", "x"},
       response("HTTP/1.1 503 Service Unavailable", longBody),
       "", "エラー: kivuro api 503 Service Unavailable: " + longBody.substr(0, 65536) + "\n",
       "", "エラー: kivuro api 503 Service Unavailable: " + std::string(65535, 'x') + R + "\n", 1},
      {"JSON keeps its layout; C1 and DEL are not let through",
       {"suggest", "x", "--json"},
       response(ok, R"({"stations": [{"id": "s1", "name": "a\u009bb\u007f\t"}]})"),
       "{\n  \"stations\": [\n    {\n      \"id\": \"s1\",\n      \"name\": \"a\u009bb\x7f\\t\",\n"
       "      \"feedId\": \"\",\n      \"feedName\": \"\"\n    }\n  ]\n}\n",
       "",
       "{\n  \"stations\": [\n    {\n      \"id\": \"s1\",\n      \"name\": \"a" + R + "b" + R + "\\t\",\n"
       "      \"feedId\": \"\",\n      \"feedName\": \"\"\n    }\n  ]\n}\n",
       "", 0},
  };
  for (const Case& c : cases) {
    kt::RawServer raw(c.response);
    kt::RunOptions pipe;
    pipe.env["KIVURO_API_BASE_URL"] = raw.baseURL();
    EXPECT_TRUE(kt::Matches(kt::RunKivuro(c.args, pipe), c.out, c.err, c.status)) << c.name << ", into pipes";
    kt::RunOptions terminal = pipe;
    terminal.stdoutMode = kt::RunOptions::Stdout::Terminal;
    terminal.stderrTerminal = true;
    EXPECT_TRUE(kt::Matches(kt::RunKivuro(c.args, terminal), c.termOut, c.termErr, c.status))
        << c.name << ", on a terminal";
  }
}

TEST(Terminal, ProgramsOwnTextIsUnchanged) {
  // Usage text, version line and the user's own words in an error are the
  // program's: a terminal gets the same bytes as a pipe.
  kt::RunOptions terminal;
  terminal.stdoutMode = kt::RunOptions::Stdout::Terminal;
  terminal.stderrTerminal = true;
  EXPECT_TRUE(kt::Matches(kt::RunKivuro({"version"}, terminal), "kivuro " KIVURO_VERSION "\n", "", 0));
  EXPECT_TRUE(kt::Matches(kt::RunKivuro({"bogus\ttab"}, terminal), "", "エラー: 不明なコマンド: bogus\ttab\n", 1));
}

}  // namespace
