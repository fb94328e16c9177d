/*
 * Feeds argument lists to the flag parser and compares the status, message, flag values and
 * leftover arguments with literal expectations. The run-time tests are tables of cases, and a new
 * set is built for each parse, so no value or error carries over from one case to the next. Flags
 * takes its table as a template argument and is read by name with Get, with the types checked at
 * compile time. FlagSet takes a table built at run time, which is how misdeclared tables reach
 * Parse. The death tests at the end run ParseOrExit in child processes, because it may end the
 * process.
 */
#include "flag/flag.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Brackets each argument so that an empty one still shows in a failure message: {"-type", ""}
// prints as "{ [-type] [] }".
std::string show(const Args& args) {
  std::string out = "{";
  for (const auto& a : args) out += " [" + a + "]";
  return out + " }";
}

// The flags of a typical subcommand: one of each kind.
constexpr flag::Definition kSuggestTable[] = {
    {"limit", 10, "表示する駅の最大数"},
    {"json", false, "生の JSON を出力"},
    {"type", "departure", "x"},
};
using SuggestFlags = flag::Flags<kSuggestTable>;
// Returns a set still at its defaults: limit 10, json false, type "departure". Tests that expect
// one of these values are checking that Parse left the flag alone.
SuggestFlags suggestFlags() { return SuggestFlags("suggest"); }

// The sign comes before the base prefix, and a leading 0 without a letter means octal, so "010" is
// 8 and "-0x10" is -16. An underscore may stand between digits or right after the prefix: "0x_1f"
// is 31. The magnitude of INT64_MIN is one more than INT64_MAX, so a parser that reads a positive
// int64 and then negates it would fail that case.
TEST(FlagTest, IntAcceptsEveryNotation) {
  const struct {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+5", 5},
      {"-17", -17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x10", -16},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"010", 8},
      {"-010", -8},
      {"007", 7},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"0b1_0_1", 5},
  };
  for (const auto& c : cases) {
    auto fs = suggestFlags();
    // The number is an argument of its own, so "-17" also shows that a leading dash does not turn
    // the value into a flag.
    const auto r = fs.Parse({"-limit", c.text});
    EXPECT_EQ(r.status, flag::Status::Ok) << c.text << ": " << r.message;
    EXPECT_EQ(fs.Get<"limit">(), c.want) << c.text;
  }
}

// There are two reasons for refusal, and bad syntax wins over range: "99999999999999999999x" is a
// parse error although its digits alone would overflow. "08" fails because the leading 0 makes it
// octal. An underscore must have a digit after it, and a digit or base prefix before it, so
// "1__0", "1_" and "_1" all fail.
TEST(FlagTest, IntRejectsMalformedAndOutOfRangeValues) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0o", "parse error"},
      {"08", "parse error"},
      {"0b102", "parse error"},
      {"0xg", "parse error"},
      {"abc", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1e3", "parse error"},
      {"1.0", "parse error"},
      {"+-1", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x1f_", "parse error"},
      {"-_1", "parse error"},
      {"99999999999999999999x", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"123456789012345678901234567890", "value out of range"},
      {"-0b1_0000000000000000000000000000000000000000000000000000000000000001", "value out of range"},
  };
  for (const auto& c : cases) {
    auto fs = suggestFlags();
    const auto r = fs.Parse({"-limit", c.text, "rest"});
    EXPECT_EQ(r.status, flag::Status::Error) << c.text;
    // The text can be pasted into the expected message as it is, since no case here holds a quote,
    // backslash or control character; ErrorMessages covers the escaping.
    EXPECT_EQ(r.message, "invalid value \"" + c.text + "\" for flag -limit: " + c.reason) << c.text;
    // A refused value must not be stored, not even in part: limit keeps its default.
    EXPECT_EQ(fs.Get<"limit">(), 10) << c.text;
  }
}

// A bool flag takes a value only after "=", and alone it means true. Case matters beyond the
// listed spellings: "TRUE" and "True" are accepted, "tRUE" is not.
TEST(FlagTest, BoolTakesOnlyKnownWords) {
  const struct {
    std::string arg;
    bool want;
  } cases[] = {
      {"-json", true},        {"--json", true},       {"-json=1", true},      {"-json=t", true},
      {"-json=T", true},      {"-json=TRUE", true},   {"-json=true", true},   {"-json=True", true},
      {"-json=0", false},     {"-json=f", false},     {"-json=F", false},     {"-json=FALSE", false},
      {"-json=false", false}, {"-json=False", false}, {"--json=false", false},
  };
  for (const auto& c : cases) {
    auto fs = suggestFlags();
    // The default is already false, so json is set to true first; a false result can then come
    // only from c.arg.
    const auto r = fs.Parse({"-json=true", c.arg});
    EXPECT_EQ(r.status, flag::Status::Ok) << c.arg << ": " << r.message;
    EXPECT_EQ(fs.Get<"json">(), c.want) << c.arg;
  }
  // The empty word stands for "-json=", which is an error and not the same as a bare "-json".
  for (const std::string word : {"", "yes", "no", "tRUE", "on", "2", " true"}) {
    auto fs = suggestFlags();
    const auto r = fs.Parse({"-json=" + word});
    EXPECT_EQ(r.status, flag::Status::Error) << word;
    EXPECT_EQ(r.message, "invalid boolean value \"" + word + "\" for -json: parse error") << word;
  }
}

// Messages name the flag with one dash however it was typed, so "--type" is reported as -type, and
// an undefined flag is named without its value: "-nope=3" gives -nope. Quoted values have quotes,
// backslashes and control characters escaped, while 駅 stays readable. In the case with two flags,
// the valid one before the fault does not hide the error.
TEST(FlagTest, ErrorMessages) {
  const struct {
    Args args;
    std::string want;
  } cases[] = {
      {{"---limit"}, "bad flag syntax: ---limit"},
      {{"-="}, "bad flag syntax: -="},
      {{"--=5"}, "bad flag syntax: --=5"},
      {{"-json", "-nope=3"}, "flag provided but not defined: -nope"},
      {{"--駅"}, "flag provided but not defined: -駅"},
      {{"-JSON"}, "flag provided but not defined: -JSON"},
      {{"-json=\"x\\\x01駅"}, "invalid boolean value \"\\\"x\\\\\\x01駅\" for -json: parse error"},
      {{"-limit"}, "flag needs an argument: -limit"},
      {{"-json", "--type"}, "flag needs an argument: -type"},
      {{"-limit=\"1\\\t駅"}, "invalid value \"\\\"1\\\\\\t駅\" for flag -limit: parse error"},
      {{"--limit", "1" + std::string(30, '0')}, "invalid value \"1" + std::string(30, '0') + "\" for flag -limit: value out of range"},
  };
  for (const auto& c : cases) {
    auto fs = suggestFlags();
    const auto r = fs.Parse(c.args);
    EXPECT_EQ(r.status, flag::Status::Error) << show(c.args);
    EXPECT_EQ(r.message, c.want) << show(c.args);
  }
}

// Flags end at the first argument that is not one, and that argument is kept; "-" and the empty
// string count as such. "--" also ends them but is dropped, and just the first one: {"-json",
// "--", "--", "x"} leaves {"--", "x"}.
TEST(FlagTest, PositionalArgumentsEndTheFlags) {
  const struct {
    Args args;
    Args want;
    bool json;
  } cases[] = {
      {{}, {}, false},
      {{"-json"}, {}, true},
      {{"新宿"}, {"新宿"}, false},
      {{"新宿", "-json"}, {"新宿", "-json"}, false},
      {{"-json", "新宿", "渋谷"}, {"新宿", "渋谷"}, true},
      {{"--", "-json"}, {"-json"}, false},
      {{"-json", "--", "--", "x"}, {"--", "x"}, true},
      {{"-", "-json"}, {"-", "-json"}, false},
      {{"", "-json"}, {"", "-json"}, false},
      {{"-json", "-"}, {"-"}, true},
  };
  for (const auto& c : cases) {
    auto fs = suggestFlags();
    const auto r = fs.Parse(c.args);
    EXPECT_EQ(r.status, flag::Status::Ok) << show(c.args) << ": " << r.message;
    EXPECT_EQ(fs.Args(), c.want) << show(c.args);
    // Tells a -json that was read as a flag from one left among the positional arguments, where
    // json must stay false.
    EXPECT_EQ(fs.Get<"json">(), c.json) << show(c.args);
  }
}

// A flag that needs a value takes the next argument whatever it looks like, even "-json" or "--".
// With "=", the value is all that follows the first "=", so "-type=a=b" gives "a=b", and "-type="
// gives an empty value without consuming the "x" after it.
TEST(FlagTest, ValuesAreTakenFromTheNextArgument) {
  const struct {
    Args args;
    std::int64_t limit;
    std::string type;
    Args rest;
  } cases[] = {
      {{"-type", "-json"}, 10, "-json", {}},
      {{"--type", "--"}, 10, "--", {}},
      {{"-type", ""}, 10, "", {}},
      {{"-type=", "x"}, 10, "", {"x"}},
      {{"-type=a=b"}, 10, "a=b", {}},
      {{"-limit", "-5", "x"}, -5, "departure", {"x"}},
      {{"--limit=-0x10"}, -16, "departure", {}},
  };
  for (const auto& c : cases) {
    auto fs = suggestFlags();
    const auto r = fs.Parse(c.args);
    EXPECT_EQ(r.status, flag::Status::Ok) << show(c.args) << ": " << r.message;
    EXPECT_EQ(fs.Get<"limit">(), c.limit) << show(c.args);
    EXPECT_EQ(fs.Get<"type">(), c.type) << show(c.args);
    // The leftovers show how many arguments were consumed, which the flag values alone would not.
    EXPECT_EQ(fs.Args(), c.rest) << show(c.args);
  }
}

// Repeating a flag is no error, and each occurrence overwrites the one before, whichever form it
// is written in: "-limit 1 -limit=2 --limit 3" ends at 3.
TEST(FlagTest, LastValueWins) {
  const struct {
    Args args;
    bool json;
    std::int64_t limit;
    std::string type;
  } cases[] = {
      {{"-json", "-json=false"}, false, 10, "departure"},
      {{"-json=0", "-json=T", "-json"}, true, 10, "departure"},
      {{"-limit", "1", "-limit=2", "--limit", "3"}, false, 3, "departure"},
      {{"-type", "a", "-json", "-type=b"}, true, 10, "b"},
  };
  for (const auto& c : cases) {
    auto fs = suggestFlags();
    EXPECT_EQ(fs.Parse(c.args).status, flag::Status::Ok) << show(c.args);
    EXPECT_EQ(fs.Get<"json">(), c.json) << show(c.args);
    EXPECT_EQ(fs.Get<"limit">(), c.limit) << show(c.args);
    EXPECT_EQ(fs.Get<"type">(), c.type) << show(c.args);
  }
}

// A List flag appends where the other kinds overwrite. An empty value counts as an element, so
// "--origin=" adds "", and each value is taken whole, as with "a=b".
TEST(FlagTest, ARepeatableFlagKeepsEveryValueInOrder) {
  // The table has to be static: it is a template argument of Flags, which needs an object with
  // static storage duration.
  static constexpr flag::Definition kTable[] = {{"origin", flag::List{}, "o"}, {"http", "", "h"}};
  const struct {
    Args args;
    std::vector<std::string> origins;
    bool httpGiven;
    Args rest;
  } cases[] = {
      {{}, {}, false, {}},
      {{"-origin", "a"}, {"a"}, false, {}},
      {{"--origin", "a", "-origin=b", "--origin=", "-origin", "-x"}, {"a", "b", "", "-x"}, false, {}},
      {{"-origin=a=b", "-http", "", "x", "-origin", "c"}, {"a=b"}, true, {"x", "-origin", "c"}},
      {{"-http=", "--", "-origin"}, {}, true, {"-origin"}},
  };
  for (const auto& c : cases) {
    flag::Flags<kTable> fs("t");
    const auto r = fs.Parse(c.args);
    ASSERT_EQ(r.status, flag::Status::Ok) << show(c.args) << ": " << r.message;
    EXPECT_EQ(fs.Get<"origin">(), c.origins) << show(c.args);
    // http defaults to "", so its value cannot tell "-http=" from an absent flag; Given can.
    EXPECT_EQ(fs.Given<"http">(), c.httpGiven) << show(c.args);
    EXPECT_EQ(fs.Given<"origin">(), !c.origins.empty()) << show(c.args);
    EXPECT_EQ(fs.Args(), c.rest) << show(c.args);
  }
  flag::Flags<kTable> fs("t");
  EXPECT_EQ(fs.Parse({"-http", "h", "-origin"}).message, "flag needs an argument: -origin");
  // The table declares origin first, yet usage lists http before it. A List flag shows its value
  // as "value" and has no default text.
  EXPECT_EQ(fs.Usage(), "Usage of t:\n  -http string\n    \th\n  -origin value\n    \to\n");
  static_assert(std::is_same_v<decltype(fs.Get<"origin">()), const std::vector<std::string>&>);
  static_assert(kTable[0].kind() == flag::Kind::List);
}

// Help is a status of its own with no message, and a value attached to it is ignored, so even
// "-h=false" asks for help. Parsing stops there: the undefined -nope after -h is not reported.
TEST(FlagTest, HelpStopsParsing) {
  for (const Args& args : std::vector<Args>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=x"}, {"-h=false"}, {"-json", "-h", "-nope"}}) {
    auto fs = suggestFlags();
    const auto r = fs.Parse(args);
    EXPECT_EQ(r.status, flag::Status::Help) << show(args);
    EXPECT_EQ(r.message, "") << show(args);
  }
  // A command that declares its own -h gets it as an ordinary flag.
  static constexpr flag::Definition ownH[] = {{"h", false, ""}};
  flag::Flags<ownH> fs("x");
  EXPECT_EQ(fs.Parse({"-h"}).status, flag::Status::Ok);
  EXPECT_TRUE(fs.Get<"h">());
}

// Names sort by byte value, so "B" comes before "a". A default that is empty, zero or false is
// left out, string defaults are quoted and escaped, and a bool flag shows no type word. An empty
// table still prints the heading.
TEST(FlagTest, UsageListsFlagsSortedWithDefaults) {
  const struct {
    std::vector<flag::Definition> defs;
    std::string want;
  } cases[] = {
      {{{"limit", 10, "表示する駅の最大数"}, {"json", false, "生の JSON を出力"}},
       "Usage of t:\n  -json\n    \t生の JSON を出力\n  -limit int\n    \t表示する駅の最大数 (default 10)\n"},
      {{{"type", "departure", "x"}},
       "Usage of t:\n  -type string\n    \tx (default \"departure\")\n"},
      {{{"b", "", "s"}, {"a", 0, "i"}, {"B", true, "v"}, {"c", -3, ""}, {"d", "\"新宿\"\n", "q"}},
       "Usage of t:\n  -B\n    \tv (default true)\n  -a int\n    \ti\n  -b string\n    \ts\n"
       "  -c int\n    \t (default -3)\n  -d string\n    \tq (default \"\\\"新宿\\\"\\n\")\n"},
      {{}, "Usage of t:\n"},
  };
  for (const auto& c : cases) {
    // The set is const and has parsed nothing: Usage depends on the declared defaults, not on
    // parsed values.
    const flag::FlagSet fs("t", c.defs);
    EXPECT_EQ(fs.Usage(), c.want) << c.want;
    EXPECT_EQ(fs.Name(), "t");
  }
}

// A table the set cannot honour makes every Parse fail, in every kind of
// build; a constexpr table with the same fault does not build (Flags, and
// the flag_misuse tests).
TEST(FlagTest, MisdeclaredTablesFailEveryParse) {
  // A repeated name is refused whether or not the kinds agree. Names are checked before repeats
  // are reported: "a=b" declared twice is a bad name, not a redefinition.
  const struct {
    std::vector<flag::Definition> defs;
    std::string want;
  } cases[] = {
      {{{"limit", 10, "a"}, {"json", false, ""}, {"limit", "x", "b"}}, "flag redefined: limit"},
      {{{"json", false, ""}, {"json", false, ""}}, "flag redefined: json"},
      {{{"", 1, ""}}, "bad flag name: \"\""},
      {{{"json", false, ""}, {"-limit", 1, ""}}, "bad flag name: \"-limit\""},
      {{{"a=b", "", ""}, {"a=b", "", ""}}, "bad flag name: \"a=b\""},
  };
  for (const auto& c : cases) {
    // The fault outranks what the arguments would otherwise give, including an empty list and a
    // request for help.
    for (const Args& args : std::vector<Args>{{}, {"-json"}, {"-h"}, {"x"}}) {
      flag::FlagSet fs("t", c.defs);
      const auto r = fs.Parse(args);
      EXPECT_EQ(r.status, flag::Status::Error) << c.want << " " << show(args);
      EXPECT_EQ(r.message, c.want) << show(args);
    }
  }
  static constexpr flag::Definition twice[] = {{"a", 1, ""}, {"b", 1, ""}, {"a", 1, ""}};
  // The two "a" entries have "b" between them, so comparing neighbours alone would miss the
  // repeat. An empty what means the table has no fault.
  static_assert(flag::Check<flag::Definition>(twice).what == "flag redefined");
  static_assert(flag::Check<flag::Definition>(twice).name == "a");
  static_assert(flag::Check<flag::Definition>(kSuggestTable).what.empty());
}

// The kind comes from the default, and Get returns that kind's type.
static_assert(std::is_same_v<decltype(std::declval<const SuggestFlags&>().Get<"limit">()), const std::int64_t&>);
static_assert(std::is_same_v<decltype(std::declval<const SuggestFlags&>().Get<"json">()), const bool&>);
static_assert(std::is_same_v<decltype(std::declval<const SuggestFlags&>().Get<"type">()), const std::string&>);
// A string literal converts to bool more readily than to a class type, so the String check would
// catch "departure" being taken as a Bool default.
static_assert(kSuggestTable[0].kind() == flag::Kind::Int && kSuggestTable[1].kind() == flag::Kind::Bool &&
              kSuggestTable[2].kind() == flag::Kind::String);

// Writes by length, since a string_view need not end in a null. It goes to standard error because
// that is the stream EXPECT_EXIT matches against.
void writeStderr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// EXPECT_EXIT runs its statement in a child process, so the exits do not end the test program.
// Errors exit with 2 and help with 0.
TEST(FlagDeathTest, ParseOrExitExitsWithStatus) {
  // Status 7 marks that ParseOrExit came back, as it does when parsing succeeds; it cannot be
  // confused with the statuses 0 and 2 it exits with itself.
  const auto run = [](const Args& args) {
    flag::FlagSet fs("list", {{"all", false, "every line"}});
    flag::ParseOrExit(fs, args, writeStderr);
    writeStderr("returned");
    std::exit(7);
  };
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of list:\n  -all\n    \tevery line\n$");
  EXPECT_EXIT(run({"--help"}), testing::ExitedWithCode(0), "^Usage of list:\n  -all\n    \tevery line\n$");
  // The pattern is anchored at both ends, so it also shows that a successful parse writes nothing.
  EXPECT_EXIT(run({"-all", "a"}), testing::ExitedWithCode(7), "^returned$");
  const auto misdeclared = [] {
    flag::FlagSet fs("list", {{"all", false, "every line"}, {"all", true, "again"}});
    flag::ParseOrExit(fs, {}, writeStderr);
    std::exit(7);
  };
  // A misdeclared table ends the program like a usage error, even with no arguments. The pattern
  // is open at the end, so the flags listed under the heading are not checked.
  EXPECT_EXIT(misdeclared(), testing::ExitedWithCode(2), "^flag redefined: all\nUsage of list:\n");
}

}  // namespace
