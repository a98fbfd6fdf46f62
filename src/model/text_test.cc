// The shared text helpers: decimal texts, UTF-8 checks and debug forms.
#include "model/text.h"

#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "model/u128.h"

namespace ormix {
namespace {

constexpr u128 kMaxU128 = ~u128{0};

TEST(DecimalTest, WritesU128Digits) {
  struct {
    const char* name;
    u128 value;
    const char* text;
  } cases[] = {
      {"zero", 0, "0"},
      {"one digit", 7, "7"},
      {"largest u64", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"just past u64", u128{std::numeric_limits<std::uint64_t>::max()} + 1,
       "18446744073709551616"},
      {"zeros inside the low 19 digits", u128{10'000'000'000'000'000'000u} * 10'000 + 5,
       "100000000000000000000005"},
      {"largest u128", kMaxU128, "340282366920938463463374607431768211455"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_decimal(c.value), c.text);
    std::string out = "t=";
    append_decimal(out, c.value);
    EXPECT_EQ(out, std::string("t=") + c.text);
  }
}

TEST(ShortestTest, WritesTheShortestFixedText) {
  struct {
    const char* name;
    double value;
    const char* text;
  } cases[] = {
      {"whole", 3600.0, "3600"},
      {"one", 1.0, "1"},
      {"fraction", 0.1, "0.1"},
      {"negative", -2.5, "-2.5"},
      {"large without exponent", 1e21, "1000000000000000000000"},
      {"small without exponent", 1.5e-7, "0.00000015"},
      {"infinite", std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x";
    append_shortest(out, c.value);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
  // The longest fixed form fits.
  std::string out;
  append_shortest(out, std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(std::strtod(out.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(out.find('e'), std::string::npos);
  out.clear();
  append_shortest(out, -std::numeric_limits<double>::max());
  EXPECT_EQ(out.size(), 310u);
}

TEST(Utf8Test, ChecksTextsAndSequences) {
  struct {
    const char* name;
    std::string_view text;
    bool utf8;
    std::size_t first_length;  // utf8_sequence() at 0
  } cases[] = {
      {"empty", "", true, 0},
      {"ASCII", "abc", true, 0},
      {"two bytes", "\xc3\xa9", true, 2},
      {"three bytes", "\xe2\x82\xac", true, 3},
      {"four bytes", "\xf0\x9f\x98\x80", true, 4},
      {"lone continuation byte", "\x80", false, 0},
      {"overlong two bytes", "\xc0\xaf", false, 0},
      {"overlong three bytes", "\xe0\x80\xaf", false, 0},
      {"surrogate", "\xed\xa0\x80", false, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false, 0},
      {"cut short", "\xe2\x82", false, 0},
      {"bad continuation", "\xc3\x28", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.text), c.utf8);
    if (!c.text.empty()) {
      std::uint32_t code = 0;
      EXPECT_EQ(utf8_sequence(c.text, 0, code), c.first_length);
    }
  }
  std::uint32_t code = 0;
  EXPECT_EQ(utf8_sequence("a\xe2\x82\xac", 1, code), 3u);
  EXPECT_EQ(code, 0x20acu);
}

TEST(DebugQuotedTest, EscapesQuotesBackslashesAndControls) {
  struct {
    const char* name;
    std::string_view text;
    const char* quoted;       // debug_quoted()
    const char* quoted_utf8;  // debug_quoted_utf8()
  } cases[] = {
      {"plain", "a/b c", R"("a/b c")", R"("a/b c")"},
      {"quote and backslash", R"(say "a\b")", R"("say \"a\\b\"")", R"("say \"a\\b\"")"},
      {"named controls", std::string_view("\n\r\t\0", 4), R"("\n\r\t\0")", R"("\n\r\t\0")"},
      {"other controls", "\x1b\x7f", R"("\u{1b}\u{7f}")", R"("\u{1b}\u{7f}")"},
      {"UTF-8", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\"", "\"\xc3\xa9t\xc3\xa9\""},
      {"C1 control", "\xc2\x85", "\"\xc2\x85\"", R"("\u{85}")"},
      {"not UTF-8", "a\xff\xc3", "\"a\xff\xc3\"", R"("a\xff\xc3")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quoted(c.text), c.quoted);
    EXPECT_EQ(debug_quoted_utf8(c.text), c.quoted_utf8);
  }
  std::string out = "'";
  append_escape(out, 0xe9);
  EXPECT_EQ(out, R"('\u{e9})");
}

}  // namespace
}  // namespace ormix
