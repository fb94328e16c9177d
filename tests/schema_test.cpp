// Field tables against the records they describe: each table of the
// program is checked where it is defined (static_assert on
// json::Describes); these cases show that the check notices every kind of
// drift, and that a builder refuses a member of the wrong type.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "json/schema.hpp"

namespace {

using json::Clear;
using json::RecordDesc;

struct Inner {
  std::string Name;
};
struct Other {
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
constexpr RecordDesc kInner{"Inner", kInnerFields, &Clear<Inner>};
constexpr std::array kOtherFields{json::Text<&Other::Name>("name")};
constexpr RecordDesc kOther{"Other", kOtherFields, &Clear<Other>};

constexpr std::array kOuterFields{
    json::Text<&Outer::Text>("text"),       json::Int<&Outer::Count>("count"),
    json::Double<&Outer::Ratio>("ratio"),   json::Record<&Outer::One>("one", &kInner),
    json::ListOf<&Outer::Many>("many", &kInner),
};
constexpr RecordDesc kOuter{"Outer", kOuterFields, &Clear<Outer>};
static_assert(json::Describes<Outer>(kOuter));
static_assert(json::Describes<Inner>(kInner));

// One drift each.
constexpr std::array kSwapped{
    json::Int<&Outer::Count>("count"),      json::Text<&Outer::Text>("text"),
    json::Double<&Outer::Ratio>("ratio"),   json::Record<&Outer::One>("one", &kInner),
    json::ListOf<&Outer::Many>("many", &kInner),
};
constexpr std::array kMissing{
    json::Text<&Outer::Text>("text"),       json::Int<&Outer::Count>("count"),
    json::Record<&Outer::One>("one", &kInner), json::ListOf<&Outer::Many>("many", &kInner),
};
constexpr std::array kTwice{
    json::Text<&Outer::Text>("text"),       json::Int<&Outer::Count>("count"),
    json::Double<&Outer::Ratio>("ratio"),   json::Record<&Outer::One>("one", &kInner),
    json::Record<&Outer::One>("many", &kInner),
};
constexpr std::array kNestedOther{
    json::Text<&Outer::Text>("text"),       json::Int<&Outer::Count>("count"),
    json::Double<&Outer::Ratio>("ratio"),   json::Record<&Outer::One>("one", &kOther),
    json::ListOf<&Outer::Many>("many", &kInner),
};
constexpr std::array kElementOther{
    json::Text<&Outer::Text>("text"),       json::Int<&Outer::Count>("count"),
    json::Double<&Outer::Ratio>("ratio"),   json::Record<&Outer::One>("one", &kInner),
    json::ListOf<&Outer::Many>("many", &kOther),
};

struct Case {
  const char* name;
  RecordDesc desc;
  bool describesOuter;
};
constexpr Case kCases[] = {
    {"the table as declared", kOuter, true},
    {"two fields swapped", {"Outer", kSwapped, &Clear<Outer>}, false},
    {"a member left out", {"Outer", kMissing, &Clear<Outer>}, false},
    {"one member twice, another not at all", {"Outer", kTwice, &Clear<Outer>}, false},
    {"a nested record read by another record's table", {"Outer", kNestedOther, &Clear<Outer>}, false},
    {"list elements read by another record's table", {"Outer", kElementOther, &Clear<Outer>}, false},
    {"another record's table", {"Outer", kInnerFields, &Clear<Outer>}, false},
    {"cleared as another record", {"Outer", kOuterFields, &Clear<Inner>}, false},
};

// The same answers at compile time, where the program's tables are checked.
constexpr bool allAsExpected() {
  for (const Case& c : kCases) {
    if (json::Describes<Outer>(c.desc) != c.describesOuter) return false;
  }
  return true;
}
// Under AddressSanitizer the compiler will not compare the addresses of two
// different functions at compile time; the test below still runs there.
#ifndef __SANITIZE_ADDRESS__
static_assert(allAsExpected());
#endif

TEST(Describes, NoticesEveryDrift) {
  for (const Case& c : kCases) EXPECT_EQ(json::Describes<Outer>(c.desc), c.describesOuter) << c.name;
}

// Each builder takes only a member of its own type.
template <auto M>
concept TextField = requires { json::Text<M>("k"); };
template <auto M>
concept IntField = requires { json::Int<M>("k"); };
template <auto M>
concept DoubleField = requires { json::Double<M>("k"); };
template <auto M>
concept ListField = requires { json::ListOf<M>("k", &kInner); };
template <auto M>
concept RecordField = requires { json::Record<M>("k", &kInner); };

static_assert(TextField<&Outer::Text> && !TextField<&Outer::Count> && !TextField<&Outer::One>);
static_assert(IntField<&Outer::Count> && !IntField<&Outer::Ratio> && !IntField<&Outer::Text>);
static_assert(DoubleField<&Outer::Ratio> && !DoubleField<&Outer::Count>);
static_assert(ListField<&Outer::Many> && !ListField<&Outer::One> && !ListField<&Outer::Text>);
static_assert(RecordField<&Outer::One> && !RecordField<&Outer::Count>);

}  // namespace
