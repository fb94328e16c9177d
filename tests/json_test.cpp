// The JSON layer on its own: streaming in pieces, text escaping and number
// form.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/decoder.hpp"
#include "json/writer.hpp"

namespace {

struct Inner {
  std::string Name;
};
struct Outer {
  std::string Text;
  std::int64_t Count = 0;
  double Ratio = 0;
  Inner One;
  json::List<Inner> Many;
};

constexpr std::array kInnerFields{json::Text<&Inner::Name>("name")};
constexpr json::RecordDesc kInner{"Inner", kInnerFields, &json::Clear<Inner>};
constexpr std::array kOuterFields{
    json::Text<&Outer::Text>("text", true), json::Int<&Outer::Count>("count"),
    json::Double<&Outer::Ratio>("ratio", true), json::Record<&Outer::One>("one", &kInner),
    json::ListOf<&Outer::Many>("many", &kInner)};
constexpr json::RecordDesc kOuter{"Outer", kOuterFields, &json::Clear<Outer>};

std::string write(const Outer& o) {
  json::Writer w;
  json::WriteRecord(w, kOuter, &o);
  return w.Text();
}

TEST(Decoder, PiecesOfAnySizeGiveTheSameRecord) {
  const std::string body =
      "  {\"text\": \"渋谷\\u3000\\\"駅\\\"\\ud800\\ud83d\\ude00\\udc00\", \"count\": -12345678901, \"ratio\": 0.25e-1, "
      "\"skip\": [1, {\"a\": \"b\\ud800\", \"c\": [1e999999999999, true, false, null]}, " +
      std::string(9990, '[') + std::string(9990, ']') +
      "], \"one\": {\"name\": \"x\"}, \"many\": [{\"name\": \"\xe3\x81\x82\"}, {}]} rest";
  Outer whole;
  ASSERT_FALSE(json::Decode(body, kOuter, &whole));
  EXPECT_EQ(whole.Text, "渋谷\u3000\"駅\"\ufffd\U0001F600\ufffd");
  EXPECT_EQ(whole.Count, -12345678901);
  EXPECT_EQ(whole.Ratio, 0.025);
  for (std::size_t size : {1, 2, 3, 7, 64}) {
    Outer o;
    json::RecordDecoder d(kOuter, &o);
    std::size_t fed = 0;
    while (fed < body.size() && d.Write(std::string_view(body).substr(fed, size))) fed += size;
    ASSERT_FALSE(d.Finish()) << "piece size " << size;
    EXPECT_EQ(write(o), write(whole)) << "piece size " << size;
    // The decoder stops wanting input at the end of the first value.
    EXPECT_LT(fed, body.size() - 4) << "piece size " << size;
  }
}

TEST(Decoder, MalformedInputEmptiesTheRecord) {
  Outer o;
  const auto err = json::Decode(R"({"text": "kept?", "count": 1, "many": [{"name": "a"},])", kOuter, &o);
  EXPECT_EQ(err.text(), "json: syntax error at offset 53");
  EXPECT_EQ(write(o), write(Outer{}));
}

// Elements taken one at a time by a sink add up to the list that decoding
// the whole body keeps, whatever the list holds and however often its key
// comes; the error is the same too.
TEST(Decoder, ListSinkTakesWhatTheListWouldKeep) {
  const std::vector<std::string> bodies = {
      R"({"many": [{"name": "a"}, {}, {"name": "b", "x": [1]}]})",
      R"({"many": [null, 5, [1, 2], {"name": "c"}, "d"]})",
      R"({"many": [{"name": "a"}], "count": 1, "many": [{"name": "b"}, {"name": "c"}]})",
      R"({"many": [{"name": "a"}], "many": null})",
      R"({"many": null, "many": []})",
      R"({"one": {"name": "kept"}, "many": [{"name": "a"}, {"name": )",
      R"({"count": 2})",
  };
  for (const std::string& body : bodies) {
    Outer whole;
    const auto wholeErr = json::Decode(body, kOuter, &whole);

    Outer streamed;
    Inner scratch{"left over"};
    std::vector<std::string> taken;
    json::RecordDecoder d(kOuter, &streamed,
                          {&kOuterFields[4], &scratch,
                           [&](const void* e) { taken.push_back(static_cast<const Inner*>(e)->Name); },
                           [&] { taken.clear(); }});
    d.Write(body);
    const auto err = d.Finish();
    EXPECT_EQ(err.text(), wholeErr.text()) << body;
    if (err) continue;
    std::vector<std::string> kept;
    for (const Inner& i : whole.Many.value_or(std::vector<Inner>{})) kept.push_back(i.Name);
    EXPECT_EQ(taken, kept) << body;
    EXPECT_EQ(streamed.Many.has_value(), whole.Many.has_value()) << body;
    EXPECT_TRUE(!streamed.Many || streamed.Many->empty()) << body;
    whole.Many = streamed.Many;
    EXPECT_EQ(write(streamed), write(whole)) << body;
  }
}

// A flat record: every field left out when empty.
struct Flat {
  std::string Text;
  std::int64_t Count = 0;
  double Ratio = 0;
};
constexpr std::array kFlatFields{json::Text<&Flat::Text>("text", true), json::Int<&Flat::Count>("count", true),
                                 json::Double<&Flat::Ratio>("ratio", true)};
constexpr json::RecordDesc kFlat{"Flat", kFlatFields, &json::Clear<Flat>};
struct Board {
  std::string Name;
  json::List<Flat> Rows;
};
constexpr std::array kBoardFields{json::Text<&Board::Name>("name"), json::ListOf<&Board::Rows>("rows", &kFlat)};
constexpr json::RecordDesc kBoard{"Board", kBoardFields, &json::Clear<Board>};

// The text around a held list plus its elements written one at a time (by
// an ElementWriter, or by a Writer that continues the array) is the text of
// the whole record.
TEST(Writer, HeldListsWriteTheSameText) {
  const std::vector<std::optional<std::vector<Flat>>> lists = {
      std::nullopt,
      std::vector<Flat>{},
      std::vector<Flat>{{}},
      std::vector<Flat>{{"渋谷 <\"駅\">\n\u2028", -7, 0.5}, {}, {"", 3, 0}, {"x", 0, -0.0}},
  };
  const json::ElementWriter element(kFlat, 2);
  ASSERT_TRUE(element.Flat());
  EXPECT_FALSE(json::ElementWriter(kBoard, 2).Flat());
  for (const auto& rows : lists) {
    Board b{"名", rows};
    json::Writer whole;
    json::WriteRecord(whole, kBoard, &b);

    Board around{"名", rows ? std::optional<std::vector<Flat>>(std::vector<Flat>{}) : std::nullopt};
    const std::size_t n = rows ? rows->size() : 0;
    json::Writer w;
    json::HeldList held{&kBoardFields[1], n};
    json::WriteRecord(w, kBoard, &around, held);
    const std::string before = w.Text().substr(0, rows ? held.at : w.Text().size());
    const std::string after = rows ? w.Text().substr(held.at) : "";

    std::string byPieces;
    json::Writer continued = json::Writer::InArray(2, 0);
    for (std::size_t i = 0; i < n; ++i) {
      element.Write(byPieces, &(*rows)[i], i == 0);
      json::WriteRecord(continued, kFlat, &(*rows)[i]);
    }
    EXPECT_EQ(before + byPieces + after, whole.Text()) << n << " rows";
    EXPECT_EQ(before + continued.Text() + after, whole.Text()) << n << " rows";
  }
}

TEST(Writer, EscapesText) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"渋谷 駅", R"("渋谷 駅")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff\xe6\xb8z", R"("a\ufffd\ufffd\ufffdz")"},
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << "input size " << c.in.size() << ": " << c.want;
  }
}

TEST(Writer, ShortestDoubles) {
  const struct {
    double in;
    std::string want;
  } cases[] = {
      {139.7, "139.7"},
      {35, "35"},
      {0.5, "0.5"},
      {-0.5, "-0.5"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {123456789.123, "123456789.123"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-2.5e-8, "-2.5e-8"},
      {0.1 + 0.2, "0.30000000000000004"},
      // From 2^53 up to 1e21: the shortest digits, then zeros up to the
      // point, never the double's exact binary value.
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {1e16, "10000000000000000"},
      {53511696444821230.0, "53511696444821230"},
      {1848562751709000000.0, "1848562751709000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {-1.2345678901234568e20, "-123456789012345680000"},
      {123e18, "123000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1.2345678901234568e21, "1.2345678901234568e+21"},
      {1e300, "1e+300"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-6, "0.0000015"},
      {-0.000001, "-0.000001"},
      {0.1, "0.1"},
      {0, "0"},
      {-0.0, "-0"},  // reads back as the same number; records leave it out anyway
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// The significant digits of a number's text, without leading or trailing
// zeros, and the power of ten of the last of them: "0.00125" is {"125", -5},
// "1.5e+21" is {"15", 20}, "120" is {"12", 1}.
struct Significand {
  std::string digits;
  int exponent = 0;
};
Significand significand(std::string_view text) {
  Significand s;
  const std::size_t e = text.find('e');
  int afterPoint = 0;
  bool point = false;
  for (const char c : text.substr(0, e)) {
    if (c == '.') {
      point = true;
    } else if (c >= '0' && c <= '9') {
      if (!s.digits.empty() || c != '0') s.digits += c;
      if (point) ++afterPoint;
    }
  }
  s.exponent = -afterPoint + (e == std::string_view::npos ? 0 : std::stoi(std::string(text.substr(e + 1))));
  while (!s.digits.empty() && s.digits.back() == '0') {
    s.digits.pop_back();
    ++s.exponent;
  }
  return s;
}

bool readsBackAs(const std::string& text, double v) {
  double back = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::memcmp(&back, &v, sizeof v) == 0;
}

TEST(Writer, DoublesReadBackTheSame) {
  // Doubles of every magnitude, from their bits: each text reads back as
  // exactly the same double, and no text of one digit fewer does (neither
  // the digits cut short nor those rounded up in their last place).
  std::uint64_t bits = 0x243F6A8885A308D3u;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 6364136223846793005u + 1442695040888963407u;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string out;
    json::AppendDouble(out, v);
    ASSERT_TRUE(readsBackAs(out, v)) << out;
    const Significand s = significand(out);
    if (s.digits.size() < 2) continue;
    const std::string sign = v < 0 ? "-" : "";
    std::string down = s.digits.substr(0, s.digits.size() - 1), up = down;
    for (std::size_t k = up.size(); k-- > 0;) {  // up = down + 1, with the carry
      if (up[k] != '9') {
        ++up[k];
        break;
      }
      up[k] = '0';
      if (k == 0) up.insert(up.begin(), '1');
    }
    const std::string power = "e" + std::to_string(s.exponent + 1);
    ASSERT_FALSE(readsBackAs(sign + down + power, v)) << out << " is longer than " << sign + down + power;
    ASSERT_FALSE(readsBackAs(sign + up + power, v)) << out << " is longer than " << sign + up + power;
  }
}

TEST(Writer, LayoutOfEmptyAndNestedValues) {
  Outer o;
  EXPECT_EQ(write(o), "{\n  \"count\": 0,\n  \"one\": {\n    \"name\": \"\"\n  },\n  \"many\": null\n}");
  o.Many.emplace();
  o.Ratio = 2;
  EXPECT_EQ(write(o),
            "{\n  \"count\": 0,\n  \"ratio\": 2,\n  \"one\": {\n    \"name\": \"\"\n  },\n  \"many\": []\n}");
}

}  // namespace
