// kivuro-generate: writes the parts of the shell completions and of the
// manual page (its synopsis and its options) that say what the command line
// accepts, from the same table that kivuro runs on. Each such part lies
// between a line holding "BEGIN generated" and one holding "END generated";
// the rest of each file is written by hand.
//
//   kivuro-generate check FILE...   prints how a part differs; status 1 if any does
//   kivuro-generate update FILE...  rewrites the parts
//
// The build runs "check" as the generated_parts test and "update" as the
// update-generated target.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands.hpp"

namespace {

using cli::Command;
using cli::Option;

std::string str(std::string_view s) { return std::string(s); }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

bool takesValue(const Option& o) { return o.kind() != flag::Kind::Bool; }

// Of the positional arguments, how many are station names.
std::size_t stationCount(const Command& c) { return c.stations ? c.positionals.size() : 0; }

// What the flag summary shows after the help text, without its quotes.
std::string defaultNote(const Option& o) {
  if (const auto* n = std::get_if<std::int64_t>(&o.defaultValue); n && *n != 0) return " (default " + std::to_string(*n) + ")";
  if (const auto* t = std::get_if<std::string_view>(&o.defaultValue); t && !t->empty()) return " (default " + str(*t) + ")";
  if (const auto* b = std::get_if<bool>(&o.defaultValue); b && *b) return " (default true)";
  return "";
}

std::string bash() {
  std::string words, aliases, cases, choices;
  for (const Command& c : cli::Commands()) {
    words += (words.empty() ? "" : " ") + str(c.word);
    for (const std::string_view a : c.aliases) aliases += (aliases.empty() ? "" : " ") + str(a);
    if (c.options.empty()) continue;
    std::string flags, valued;
    for (const Option& o : c.options) {
      flags += "--" + str(o.name) + " ";
      if (takesValue(o)) valued += (valued.empty() ? "--" : " --") + str(o.name);
      if (!o.choices.empty()) choices += "    " + str(c.word) + ":" + str(o.name) + ") echo \"" + str(o.choices) + "\" ;;\n";
    }
    cases += "    " + str(c.word) + ") flags=\"" + flags + "--help\" valued=\"" + valued +
             "\" stations=" + std::to_string(stationCount(c)) + " ;;\n";
  }
  return "_kivuro_words=\"" + words + "\"\n" +
         "_kivuro_aliases=\"" + aliases + "\"\n" +
         "# _kivuro_command WORD sets flags (the word's flags), valued (those that\n"
         "# take a value) and stations (how many positional arguments are station\n"
         "# names); it fails for a word that reads no flags.\n"
         "_kivuro_command() {\n"
         "  case $1 in\n" +
         cases +
         "    *) return 1 ;;\n"
         "  esac\n"
         "}\n"
         "# _kivuro_choices WORD FLAG prints the values offered for that flag.\n"
         "_kivuro_choices() {\n"
         "  case $1:$2 in\n" +
         choices +
         "  esac\n"
         "}\n";
}

// In single quotes for zsh.
std::string zshQuote(std::string_view s) { return "'" + replaceAll(str(s), "'", "'\\''") + "'"; }

// A text inside one _arguments item, where ":", "[" and "]" mean something.
std::string zshArgText(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    if (ch == '\\' || ch == ':' || ch == '[' || ch == ']') out += '\\';
    out += ch;
  }
  return out;
}

std::string zsh() {
  std::string commands, cases;
  for (const Command& c : cli::Commands()) {
    commands += "        " + zshQuote(str(c.word) + ":" + str(c.about)) + "\n";
    if (c.options.empty()) continue;
    cases += "    " + str(c.word) + ")\n      items=(\n";
    for (const Option& o : c.options) {
      std::string item = "--" + str(o.name) + "[" + zshArgText(str(o.help) + defaultNote(o)) + "]";
      if (takesValue(o)) {
        item += ":" + zshArgText(o.meta) + ":";
        if (!o.choices.empty()) item += "(" + str(o.choices) + ")";
      }
      cases += "        " + zshQuote(item) + "\n";
    }
    for (std::size_t i = 0; i < c.positionals.size(); ++i) {
      cases += "        " +
               zshQuote(std::to_string(i + 1) + ":" + zshArgText(c.positionals[i]) + ":" +
                        (i < stationCount(c) ? "->station" : "")) +
               "\n";
    }
    cases += "      )\n      ;;\n";
  }
  return "# _kivuro_table sets cmds, the command words with a line about each;\n"
         "# _kivuro_table WORD sets items, the _arguments items of the word's flags\n"
         "# and positional arguments (station names lead to the state station), and\n"
         "# fails for a word that reads no flags.\n"
         "_kivuro_table() {\n"
         "  case $1 in\n"
         "    '')\n"
         "      cmds=(\n" +
         commands +
         "      )\n"
         "      ;;\n" +
         cases +
         "    *) return 1 ;;\n"
         "  esac\n"
         "}\n";
}

std::string roff(std::string_view s) { return replaceAll(str(s), "-", "\\-"); }

// The manual page's synopsis.
std::string manSynopsis() {
  std::string out;
  bool first = true;
  for (const Command& c : cli::Commands()) {
    if (!first) out += ".br\n";
    first = false;
    out += ".B kivuro " + roff(c.word) + "\n";
    for (const std::string_view p : c.positionals) out += ".I " + str(p) + "\n";
    for (const Option& o : c.options) {
      if (!takesValue(o)) {
        out += ".RB [ \\-\\-" + roff(o.name) + " ]\n";
        continue;
      }
      // departure|arrival in italics, the bars and the bracket upright.
      out += ".RB [ \\-\\-" + roff(o.name) + "\n.IR " + replaceAll(roff(o.meta), "|", " | ") + " ]" +
             (o.repeats ? "..." : "") + "\n";
    }
  }
  return out;
}

// What a flag is worth when it is not given, as a sentence of the manual.
std::string manDefault(const Option& o) {
  if (!o.omitted.empty()) return str(o.omitted);
  if (const auto* n = std::get_if<std::int64_t>(&o.defaultValue)) return "既定値は " + std::to_string(*n) + "。";
  if (const auto* b = std::get_if<bool>(&o.defaultValue)) return std::string("既定値は ") + (*b ? "true" : "false") + "。";
  const std::string_view t = std::get<std::string_view>(o.defaultValue);
  if (!t.empty()) return "既定値は\n.BR " + roff(t) + " 。";
  // An empty value is not sent: the service chooses.
  std::string s = "既定値は空で、サービスが決めます";
  if (!o.unset.empty()) s += "（" + str(o.unset) + "）";
  return s + "。";
}

// The manual page's options: each command's flags with their help, the
// manual's further words and the default.
std::string manOptions() {
  std::string out;
  for (const Command& c : cli::Commands()) {
    if (c.options.empty()) continue;
    out += ".SS " + roff(c.word) + "\n";
    for (const Option& o : c.options) {
      out += ".TP\n";
      out += takesValue(o) ? ".BI \\-\\-" + roff(o.name) + " \" " + roff(o.meta) + "\"\n"
                           : ".B \\-\\-" + roff(o.name) + "\n";
      out += roff(o.help) + "。" + roff(o.manual) + manDefault(o) + "\n";
    }
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The file's generated parts, in the order in which the file holds them.
std::vector<std::string> generatedFor(std::string_view path) {
  const std::string_view base = path.substr(path.find_last_of("/\\") + 1);
  if (base == "kivuro.bash") return {bash()};
  if (base == "_kivuro") return {zsh()};
  if (base.size() > 2 && base.substr(base.size() - 2) == ".1") return {manSynopsis(), manOptions()};
  return {};
}

// Checks or rewrites one file; false when it is stale (check) or cannot be
// handled.
bool process(const std::string& path, bool update) {
  const std::vector<std::string> parts = generatedFor(path);
  std::ifstream in(path, std::ios::binary);
  if (parts.empty() || !in) {
    std::fprintf(stderr, "%s: not a file that kivuro-generate knows\n", path.c_str());
    return false;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  const std::vector<std::string> all = lines(buf.str());

  // Each part between its marker lines; the file's own lines kept around them.
  std::string text;
  bool fresh = true;
  std::size_t i = 0;
  for (const std::string& part : parts) {
    std::size_t begin = i;
    while (begin < all.size() && all[begin].find("BEGIN generated") == std::string::npos) ++begin;
    std::size_t end = begin;
    while (end < all.size() && all[end].find("END generated") == std::string::npos) ++end;
    if (end >= all.size()) {
      std::fprintf(stderr, "%s: fewer than %zu parts marked BEGIN generated and END generated\n", path.c_str(),
                   parts.size());
      return false;
    }
    for (; i <= begin; ++i) text += all[i] + "\n";
    text += part;
    const std::vector<std::string> have(all.begin() + static_cast<std::ptrdiff_t>(begin) + 1,
                                        all.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<std::string> wanted = lines(part);
    i = end;
    if (have == wanted) continue;
    fresh = false;
    if (update) continue;
    std::printf("%s: the lines after line %zu differ from the command table:\n", path.c_str(), begin + 1);
    for (std::size_t k = 0; k < std::max(have.size(), wanted.size()); ++k) {
      const std::string* h = k < have.size() ? &have[k] : nullptr;
      const std::string* w = k < wanted.size() ? &wanted[k] : nullptr;
      if (h && w && *h == *w) continue;
      const std::size_t line = begin + 2 + k;
      if (h) std::printf("  line %zu is:        %s\n", line, h->c_str());
      if (w) std::printf("  line %zu should be: %s\n", line, w->c_str());
    }
  }
  if (fresh) return true;
  if (!update) return false;
  for (; i < all.size(); ++i) text += all[i] + "\n";
  std::ofstream(path, std::ios::binary) << text;
  std::printf("%s: updated\n", path.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "check" && mode != "update") || argc < 3) {
    std::fprintf(stderr, "usage: kivuro-generate check|update FILE...\n");
    return 2;
  }
  bool ok = true;
  for (int i = 2; i < argc; ++i) ok = process(argv[i], mode == "update") && ok;
  if (!ok && mode == "check") {
    std::printf("to bring them in line: cmake --build <build directory> --target update-generated\n");
  }
  return ok ? 0 : 1;
}
