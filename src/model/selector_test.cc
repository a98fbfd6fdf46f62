// Tests of selectors: the display form, the decoding of parameters, and the `_time` and boolean
// lookups with their failures.
#include "model/selector.h"

#include <gtest/gtest.h>

namespace ormix {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a selector on a fixed key expression, since the lookups under test read only the
// parameters. The result of try_from is dereferenced unchecked, so the literal must stay a valid
// key expression.
Selector selector(std::string parameters) {
  return Selector(*KeyExpr::try_from("demo/**"), std::move(parameters));
}

// Parses each text and compares both halves and the display form. The display is not always the
// input: "a?" has empty parameters, so it prints as "a", while "a?b?c" splits at the first "?"
// only and comes back whole.
TEST(SelectorTest, DisplayForm) {
  struct {
    const char* name;
    const char* text;
    const char* key;
    const char* parameters;
    const char* display;
  } cases[] = {
      {"no parameters", "demo/**", "demo/**", "", "demo/**"},
      {"time range", "demo/**?_time=[now(-1h)..]", "demo/**", "_time=[now(-1h)..]",
       "demo/**?_time=[now(-1h)..]"},
      {"empty parameters", "a?", "a", "", "a"},
      {"question mark in parameters", "a?b?c", "a", "b?c", "a?b?c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Selector::parse(c.text);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; it guards the
    // dereferences below, which need a value.
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->key_expr().as_str(), c.key);
    EXPECT_EQ(s->parameters(), c.parameters);
    EXPECT_EQ(s->to_string(), c.display);
    // Goes through the fmt::formatter specialization, which must agree with to_string().
    EXPECT_EQ(fmt::format("{}", *s), c.display);
  }
  // The key part "a//b" is refused, and that fails the whole parse whatever follows the "?".
  EXPECT_FALSE(Selector::parse("a//b?x").has_value());
}

// Covers the escaping done before the URL parser runs as well as the decoding after it. In
// "d=%%41" the first "%" starts no %XX sequence, so it is rewritten as "%25"; "%41" is kept, and
// the pair decodes to "%A".
TEST(SelectorTest, ParameterPairs) {
  struct {
    const char* name;
    std::string text;
    // Expected pairs in input order. A value holding a NUL needs an explicit length, as in
    // std::string("\0\xff\xfe", 3), because a plain literal would end at the NUL.
    Pairs pairs;
  } cases[] = {
      {"empty", "", {}},
      {"value and bare name", "a=b&c", {{"a", "b"}, {"c", ""}}},
      {"empty pieces skipped", "&&a=1&&", {{"a", "1"}}},
      {"empty name", "=x", {{"", "x"}}},
      {"split at the first =", "a=b=c", {{"a", "b=c"}}},
      {"plus is a blank", "a+b=c+d", {{"a b", "c d"}}},
      {"escapes in name and value", "%5Bx%5d=%2B%26%3D", {{"[x]", "+&="}}},
      {"raw brackets", "_time=[now()..]", {{"_time", "[now()..]"}}},
      {"stray percent signs",
       "a=%zz&b=%4&c=%&d=%%41",
       {{"a", "%zz"}, {"b", "%4"}, {"c", "%"}, {"d", "%A"}}},
      {"raw blanks, quotes, hash and non-ASCII", "a=\xc3\xa9 \"#", {{"a", "\xc3\xa9 \"#"}}},
      {"escaped NUL and invalid UTF-8", "a=%00%FF\xfe", {{"a", std::string("\0\xff\xfe", 3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pairs = parameter_pairs(c.text);
    ASSERT_TRUE(pairs.has_value()) << pairs.error().to_string();
    EXPECT_EQ(*pairs, c.pairs);
  }
}

// Runs the lookup from raw parameters to a parsed range, so decoding comes first: the "+" in
// "2020-01-01+00:00:00" is a blank by the time TimeRange::parse reads it.
TEST(SelectorTest, TimeRange) {
  using Kind = TimeBound::Kind;
  struct {
    const char* name;
    const char* parameters;
    // When this and the error are both nullptr, the lookup must succeed with an empty optional.
    const char* range;  // the range's text form, nullptr for none
    const char* error;  // the error message, nullptr for success
  } cases[] = {
      {"no parameters", "", nullptr, nullptr},
      {"other parameters only", "_anyke&x=1", nullptr, nullptr},
      {"names compare exactly", "_Time=[..]&_time_=[..]", nullptr, nullptr},
      {"both unbounded", "_time=[..]", "[..]", nullptr},
      {"escaped brackets", "_time=%5Bnow()..%5D", "[now()..]", nullptr},
      {"among others", "x=1&_time=]now(-1h)..now()[&_anyke", "]now(-3600)..now()[", nullptr},
      {"plus as the date-time blank", "_time=[2020-01-01+00:00:00;1d]",
       "[2020-01-01T00:00:00Z..2020-01-02T00:00:00Z]", nullptr},
      {"twice", "_time=[..]&_time=[..]", nullptr, "Duplicated parameter `_time` detected."},
      {"twice, second bare", "_time=[now(-1h)..]&_time", nullptr,
       "Duplicated parameter `_time` detected."},
      {"empty value", "_time", nullptr, "Invalid TimeRange: "},
      {"bad range", "_time=(..)", nullptr, "Invalid TimeRange (must start with '[' or ']'): (..)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = time_range(selector(c.parameters));
    if (c.error) {
      ASSERT_FALSE(range.has_value());
      EXPECT_EQ(range.error().message(), c.error);
    } else if (c.range) {
      ASSERT_TRUE(range.has_value()) << range.error().to_string();
      // The outer Result tells failure from success, the inner optional an absent `_time` from a
      // present one.
      ASSERT_TRUE(range->has_value());
      EXPECT_EQ((*range)->to_string(), c.range);
    } else {
      ASSERT_TRUE(range.has_value()) << range.error().to_string();
      EXPECT_FALSE(range->has_value());
    }
  }
  // Checks the parsed structure, which the text forms above show only indirectly: the leading "]"
  // excludes the start, "-1h" becomes -3600 seconds, and the missing end is unbounded despite its
  // closing "]".
  auto range = time_range(selector("_time=]now(-1h)..]"));
  ASSERT_TRUE(range.has_value() && range->has_value());
  EXPECT_EQ((*range)->start, (TimeBound{Kind::Exclusive, TimeExpr{TimeExpr::Now{-3600}}}));
  EXPECT_EQ((*range)->end.kind, Kind::Unbounded);
}

TEST(SelectorTest, Bools) {
  struct {
    const char* name;
    const char* parameters;
    std::vector<std::string_view> names;
    // One value per entry of names, in the order of names rather than of the parameters:
    // "b=false&a" asked for a, b, c gives true, false, false.
    std::vector<bool> values;
    const char* error;
  } cases[] = {
      {"absent", "", {"_anyke"}, {false}, nullptr},
      {"bare", "_anyke", {"_anyke"}, {true}, nullptr},
      {"empty value", "_anyke=", {"_anyke"}, {true}, nullptr},
      {"false", "_anyke=false", {"_anyke"}, {false}, nullptr},
      {"escaped false", "_anyke=fals%65", {"_anyke"}, {false}, nullptr},
      {"other value", "_anyke=yes", {"_anyke"}, {true}, nullptr},
      {"upper-case FALSE", "_anyke=FALSE", {"_anyke"}, {true}, nullptr},
      {"several names", "b=false&a&_time=[..]", {"a", "b", "c"}, {true, false, false}, nullptr},
      {"no names", "_anyke", {}, {}, nullptr},
      {"twice", "_anyke&_anyke=false", {"_anyke"}, {}, "Duplicated parameter `_anyke` detected."},
      {"twice, second name", "a&b&b", {"a", "b"}, {}, "Duplicated parameter `b` detected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = get_bools(selector(c.parameters), c.names);
    if (c.error) {
      ASSERT_FALSE(values.has_value());
      // One duplicated name fails the whole call, even when an earlier name was read without
      // trouble, as with "a&b&b".
      EXPECT_EQ(values.error().message(), c.error);
    } else {
      ASSERT_TRUE(values.has_value()) << values.error().to_string();
      EXPECT_EQ(*values, c.values);
    }
  }
}

}  // namespace
}  // namespace ormix
