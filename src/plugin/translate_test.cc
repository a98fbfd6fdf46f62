// Tests of the selector-to-InfluxQL translation and of the keys rebuilt from measurement names.
#include "plugin/translate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/stored_layout.h"

namespace ormix::plugin {
namespace {

// The selector of `text`: a key expression, then optionally "?" and the parameters.
Selector selector_of(std::string_view text) {
  // The text is parsed here but the time range is not judged yet, so selectors with a malformed
  // `_time` also pass through this helper and fail only in clauses_from_selector().
  auto selector = Selector::parse(text);
  // EXPECT and not ASSERT, since an ASSERT returns without a value and this function must return a
  // Selector. The test is marked as failed and goes on with the fallback key below, which keeps an
  // empty result from being dereferenced.
  EXPECT_TRUE(selector.has_value()) << text;
  return selector ? *selector : Selector(OwnedKeyExpr::from_str_unchecked("invalid"));
}

TEST(PathExprsToInfluxRegexTest, TranslatesWildcardsAndEscapesOperators) {
  const struct {
    const char* name;
    std::vector<std::string> exprs;
    std::string regex;
  } cases[] = {
      {"everything", {"**"}, "/^.*$/"},
      {"trailing double wildcard", {"a/b/**"}, R"(/^a\/b(?:\/.+)?$/)"},
      {"leading double wildcard", {"**/b"}, R"(/^(?:.+\/)?b$/)"},
      {"double wildcard inside", {"a/**/b"}, R"(/^a\/(?:.+\/)?b$/)"},
      {"single wildcard inside", {"a/*/c"}, R"(/^a\/[^\/]+\/c$/)"},
      {"single wildcard at the end", {"a/*"}, R"(/^a\/[^\/]+$/)"},
      {"alternatives are grouped", {"x", "y/**"}, R"(/^(?:x|y(?:\/.+)?)$/)"},
      {"three alternatives", {"a", "b", "c/*"}, R"(/^(?:a|b|c\/[^\/]+)$/)"},
      {"sub-chunk wildcard inside", {"a$*b"}, R"(/^a[^\/]*b$/)"},
      {"sub-chunk wildcard at the ends", {"$*x/y$*"}, R"(/^[^\/]*x\/y[^\/]*$/)"},
      {"dot and plus", {"a.b+c"}, R"(/^a\.b\+c$/)"},
      {"parentheses", {"room(1)/temp"}, R"(/^room\(1\)\/temp$/)"},
      {"lone opening parenthesis", {"a("}, R"(/^a\($/)"},
      {"brackets and braces", {"[x]{2}"}, R"(/^\[x\]\{2\}$/)"},
      {"bar and caret", {"a|b^c"}, R"(/^a\|b\^c$/)"},
      {"backslash", {R"(back\slash)"}, R"(/^back\\slash$/)"},
      {"backslash before a slash", {R"(a\/b)"}, R"(/^a\\\/b$/)"},
      {"backslash at the end", {R"(a\)"}, R"(/^a\\$/)"},
      {"line feed", {"a\nb"}, R"(/^a\nb$/)"},
      {"quotes, blanks and other text copied", {"a \"b\" 'c'/é,=;"}, R"(/^a "b" 'c'\/é,=;$/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<keyexpr> exprs;
    for (const auto& e : c.exprs) exprs.push_back(keyexpr::from_str_unchecked(e));
    EXPECT_EQ(path_exprs_to_influx_regex(exprs), c.regex);
  }
}

// The pattern selects exactly the keys that the expressions include: no measurement of a key
// outside them (another storage's, sharing the database), and every one inside.
TEST(PathExprsToInfluxRegexTest, SelectsExactlyTheIncludedKeys) {
  const std::vector<std::vector<std::string>> expressions = {
      {"**"},    {"a/**"},  {"**/b"}, {"a/**/c"},    {"a/*"},          {"*/b"},      {"a$*"},
      {"a/*/c"}, {"a/$*c"}, {"*"},    {"a", "b/**"}, {"x/**", "**/c"}, {"a/**/b/**"}};
  const std::vector<std::string> keys = {"a",    "b",       "c",     "ab",      "a/b",     "a/c",
                                         "a/bc", "b/b",     "x/a/b", "a/b/c",   "a/x/y/c", "b/x",
                                         "x/y",  "a/b/c/d", "ba/b",  "a/x/b/y", "cc"};
  for (const auto& exprs : expressions) {
    std::vector<keyexpr> list;
    for (const auto& e : exprs) list.push_back(keyexpr::from_str_unchecked(e));
    std::string literal = path_exprs_to_influx_regex(list);
    // The literal's body, with the lexer's "\/" read as "/"
    std::string body = literal.substr(1, literal.size() - 2);
    for (std::size_t at; (at = body.find("\\/")) != std::string::npos;) body.erase(at, 1);
    const std::regex pattern(body);
    for (const auto& key : keys) {
      const bool included = std::ranges::any_of(
          list, [&](keyexpr e) { return e.includes(keyexpr::from_str_unchecked(key)); });
      EXPECT_EQ(std::regex_match(key, pattern), included) << literal << " on " << key;
    }
  }
}

TEST(PathExprsToInfluxRegexTest, AllSelectsEveryMeasurement) {
  EXPECT_EQ(INFLUX_REGEX_ALL(), "/^.*$/");
  EXPECT_EQ(&INFLUX_REGEX_ALL(), &INFLUX_REGEX_ALL());
}

TEST(WriteTimeexprTest, WritesFixedTimesAndNowOffsets) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    TimeExpr time;
    std::string text;
  } cases[] = {
      {"fixed whole second", {TimeExpr::Fixed{1680344430, 0}}, "'2023-04-01T10:20:30Z'"},
      {"fixed with nanoseconds",
       {TimeExpr::Fixed{1680344430, 500000000}},
       "'2023-04-01T10:20:30.500000000Z'"},
      {"fixed epoch", {TimeExpr::Fixed{0, 1}}, "'1970-01-01T00:00:00.000000001Z'"},
      {"an hour ago", {TimeExpr::Now{-3600}}, "now()-3600s"},
      {"positive offset", {TimeExpr::Now{1800}}, "now()+1800s"},
      {"zero", {TimeExpr::Now{0.0}}, "now()+0s"},
      {"negative zero", {TimeExpr::Now{-0.0}}, "now()-0s"},
      {"large whole offset has no exponent", {TimeExpr::Now{1e20}}, "now()+100000000000000000000s"},
      {"fraction in nanoseconds", {TimeExpr::Now{1.5}}, "now()+1500000000ns"},
      {"negative fraction", {TimeExpr::Now{-1.5}}, "now()-1500000000ns"},
      {"inexact fraction rounds", {TimeExpr::Now{0.3}}, "now()+300000000ns"},
      {"milliseconds", {TimeExpr::Now{-0.001}}, "now()-1000000ns"},
      {"below a nanosecond", {TimeExpr::Now{-1e-12}}, "now()-0ns"},
      {"infinite offset is written, for the server to refuse", {TimeExpr::Now{-inf}}, "now()-infs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x ";
    write_timeexpr(out, c.time);
    EXPECT_EQ(out, "x " + c.text);
  }
}

TEST(ClausesFromSelectorTest, ExcludesMarkersAndAppliesTheRange) {
  const struct {
    const char* name;
    const char* selector;
    std::string clause;
  } cases[] = {
      {"no range: newest only", "**", "WHERE \"kind\"='PUT' ORDER BY time DESC LIMIT 1"},
      {"other parameters only", "a?_anyke&x=1", "WHERE \"kind\"='PUT' ORDER BY time DESC LIMIT 1"},
      {"unbounded range", "a?_time=[..]", "WHERE \"kind\"='PUT'"},
      {"relative start", "a/*?_time=[now(-1h)..]", "WHERE \"kind\"='PUT' AND time >= now()-3600s"},
      {"exclusive fixed bounds", "a?_time=]2023-04-01T00:00:00Z..2023-04-02T00:00:00Z[",
       "WHERE \"kind\"='PUT' AND time > '2023-04-01T00:00:00Z' AND time < '2023-04-02T00:00:00Z'"},
      {"inclusive end only", "a?_time=[..2023-04-01T10:20:30.25Z]",
       "WHERE \"kind\"='PUT' AND time <= '2023-04-01T10:20:30.250000000Z'"},
      {"positive offset, exclusive start", "a?_time=]now(30m)..]",
       "WHERE \"kind\"='PUT' AND time > now()+1800s"},
      {"fractional offsets", "a?_time=[now(-1.5s)..now()[",
       "WHERE \"kind\"='PUT' AND time >= now()-1500000000ns AND time < now()+0s"},
      {"duration form, fixed start", "a?_time=[2020-01-01T00:00:00Z;1d]",
       "WHERE \"kind\"='PUT' AND time >= '2020-01-01T00:00:00Z' AND time <= "
       "'2020-01-02T00:00:00Z'"},
      {"duration form, relative start", "a?_time=]now(-1d);12h[",
       "WHERE \"kind\"='PUT' AND time > now()-86400s AND time < now()-43200s"},
      {"percent-encoded range", "a?_time=%5Bnow()..%5D",
       "WHERE \"kind\"='PUT' AND time >= now()+0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clause = clauses_from_selector(selector_of(c.selector));
    ASSERT_TRUE(clause.has_value()) << clause.error().to_string();
    EXPECT_EQ(*clause, c.clause);
  }
}

// The last run of a read of the newest points leaves out the points that lack a field of a put.
TEST(ClausesFromSelectorTest, CompleteOnlyRequiresEveryFieldOfAPut) {
  auto newest = clauses_from_selector(selector_of("**"), true);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(*newest,
            "WHERE \"kind\"='PUT' AND " + complete_put_condition() + " ORDER BY time DESC LIMIT 1");
  auto range = clauses_from_selector(selector_of("a?_time=[now(-1h)..]"), true);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(*range,
            "WHERE \"kind\"='PUT' AND " + complete_put_condition() + " AND time >= now()-3600s");
}

TEST(ClausesFromSelectorTest, ReturnsTheTimeRangeError) {
  const struct {
    const char* name;
    const char* selector;
    std::string message;
  } cases[] = {
      {"duplicated", "a?_time=[..]&_time=[..]", "Duplicated parameter `_time` detected."},
      {"bad opening", "a?_time=(..)", "Invalid TimeRange (must start with '[' or ']'): (..)"},
      {"too short", "a?_time=[..", "Invalid TimeRange: [.."},
      {"infinite offset", "a?_time=[..now(1e400)]",
       "Invalid TimeRange (an offset from now must be finite and at most 9223372036.854775807 "
       "seconds either way): [..now(1e400)]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clause = clauses_from_selector(selector_of(c.selector));
    ASSERT_FALSE(clause.has_value());
    EXPECT_EQ(clause.error().message(), c.message);
  }
}

TEST(KeyexprFromSerieTest, RebuildsTheStoredKey) {
  const std::optional<OwnedKeyExpr> none;
  const std::optional<OwnedKeyExpr> demo = OwnedKeyExpr::from_str_unchecked("demo/example");
  const struct {
    const char* name;
    const std::optional<OwnedKeyExpr>& prefix;
    std::string measurement;
    std::string key;  // empty: refused
    std::string message;
  } cases[] = {
      {"without prefix, the name itself", none, "a/b", "a/b", ""},
      {"with prefix, prefix and name", demo, "a/b", "demo/example/a/b", ""},
      {"quotes, backslashes and blanks", demo, R"(a "q" 'r'\s t)", R"(demo/example/a "q" 'r'\s t)",
       ""},
      {"with prefix, canonised", demo, "**/**/*", "demo/example/*/**", ""},
      {"without prefix, not canonised", none, "**/**", "",
       "Invalid Key Expr `**/**`: `**/**` must be replaced by `**` to reach canon-form"},
      {"without prefix, empty chunk", none, "a//b", "",
       "Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading and trailing "
       "slashes"},
      {"with prefix, empty name", demo, "", "",
       "Invalid Key Expr `demo/example/`: empty chunks are forbidden, as well as leading and "
       "trailing slashes"},
      {"with prefix, forbidden character", demo, "a?b", "",
       "Invalid Key Expr `demo/example/a?b`: `#` and `?` are forbidden characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = keyexpr_from_serie(c.prefix, c.measurement);
    if (c.key.empty()) {
      ASSERT_FALSE(key.has_value()) << key->as_str();
      EXPECT_EQ(key.error().message(), c.message);
    } else {
      ASSERT_TRUE(key.has_value()) << key.error().to_string();
      EXPECT_EQ(key->as_str(), c.key);
    }
  }
}

}  // namespace
}  // namespace ormix::plugin
