// The views of kivuro-mcp (cmd/kivuro-mcp/views) print what kivuro prints:
// their labels are the program's tables, and the text they take from the
// service never becomes markup. How they render is tested in a browser
// (tests/mcp/views.test.mjs).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "kivuro/feed.hpp"
#include "kivuro/mode.hpp"
#include "kivuro/plantype.hpp"
#include "mcp/value.hpp"
#include "present/print.hpp"

namespace {

const std::string kViews = std::string(KIVURO_SOURCE_DIR) + "/cmd/kivuro-mcp/views/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Table = std::map<std::string, std::string>;

Table tableOf(std::span<const std::pair<std::string_view, std::string_view>> rows) {
  Table t;
  for (const auto& [key, label] : rows) t.emplace(key, label);
  return t;
}

Table tableOf(const mcp::Value& object) {
  Table t;
  for (std::size_t i = 0; i < object.keys().size(); ++i) t.emplace(object.keys()[i], object.items()[i].text());
  return t;
}

// What one table has and the other lacks or words differently.
std::string difference(const Table& program, const Table& view) {
  std::string d;
  for (const auto& [key, label] : program) {
    const auto it = view.find(key);
    if (it == view.end()) d += "  " + key + ": missing from the view\n";
    else if (it->second != label) d += "  " + key + ": the view says " + it->second + ", kivuro " + label + "\n";
  }
  for (const auto& [key, label] : view) {
    if (!program.count(key)) d += "  " + key + ": only in the view\n";
  }
  return d;
}

TEST(Views, LabelsAreThePrograms) {
  auto [labels, err] = mcp::Parse(readFile(kViews + "labels.json"));
  ASSERT_FALSE(err) << err.text();
  struct Case {
    std::string key;
    std::span<const std::pair<std::string_view, std::string_view>> program;
  };
  const Case cases[] = {
      {"modes", kivuro::ModeLabels()},
      {"operators", kivuro::OperatorNames()},
      {"planTypes", kivuro::TypeLabels()},
  };
  for (const Case& c : cases) {
    const mcp::Value* view = labels.Find(c.key);
    ASSERT_TRUE(view && view->kind() == mcp::Value::Kind::Object) << c.key;
    EXPECT_EQ(difference(tableOf(c.program), tableOf(*view)), "") << "labels.json " << c.key;
  }
  const mcp::Value* notice = labels.Find("walkOnlyNotice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text() + "\n", present::kWalkOnlyNotice);
}

// Text goes into the documents through textContent alone, and nothing
// fetches or evaluates: no sink that parses a string as markup or code.
TEST(Views, NoMarkupOrCodeFromText) {
  const std::string_view sinks[] = {
      "innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "srcdoc", "DOMParser",
      "createContextualFragment", "eval(", "Function(", "setTimeout('", "fetch(", "XMLHttpRequest",
      "WebSocket", "EventSource", "import(", "<link", "src=", "url(",
  };
  for (const std::string file : {"board.html", "journey.html", "common.js", "common.css"}) {
    const std::string text = readFile(kViews + file);
    ASSERT_FALSE(text.empty()) << file;
    for (std::string_view sink : sinks) {
      EXPECT_EQ(text.find(sink), std::string::npos) << file << " uses " << sink;
    }
  }
}

}  // namespace
