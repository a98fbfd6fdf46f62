// The shared text helpers: decimal texts, UTF-8 checks and debug forms.
#include "model/text.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "model/u128.h"

namespace ormix {
namespace {

// Complementing a 128-bit zero sets every bit, which gives 2^128 - 1.
constexpr u128 kMaxU128 = ~u128{0};

// The values sit on both sides of 2^64, where a 64-bit count stops being enough. The row with
// inner zeros is 10^23 + 5: its low 19 digits are eighteen zeros and a 5, so a writer that works
// in groups of 19 digits has to pad the lower group or those zeros vanish.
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
    // The expectations below don't end the loop, so the trace tells which row a failure belongs
    // to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_decimal(c.value), c.text);
    // The prefix has to survive, which shows that the digits are added to the text and don't
    // replace it.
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
  // The smallest double is written as "0.", 323 zeros and a 5. If the buffer were too short,
  // append_shortest() would append nothing, strtod would read the empty text as 0, and the
  // comparison would fail.
  append_shortest(out, std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(std::strtod(out.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(out.find('e'), std::string::npos);
  // Needed because append_shortest() adds to what the string already holds, and the size is
  // checked next.
  out.clear();
  append_shortest(out, -std::numeric_limits<double>::max());
  // 309 integer digits and the minus sign.
  EXPECT_EQ(out.size(), 310u);
}

// Rows out of a double's range depend on the sign of the estimated power of ten: "1e400" gives 1 +
// 400 = 401 and is refused, while "1e-400" gives 1 - 400 = -399 and reads as zero.
// 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one.
TEST(JsonNumberTest, ReadsWholeJsonNumbersFiniteAsDoubles) {
  const struct {
    const char* name;
    std::string_view text;
    std::optional<double> value;
  } cases[] = {
      {"zero", "0", 0.0},
      {"negative zero", "-0", -0.0},
      {"integer", "42", 42.0},
      {"negative integer", "-17", -17.0},
      {"fraction", "21.5", 21.5},
      {"zero fraction", "0.25", 0.25},
      {"exponent", "1e5", 1e5},
      {"upper-case exponent with sign", "1.5E-3", 1.5e-3},
      {"exponent with plus", "2e+2", 200.0},
      {"exponent with leading zeros", "1e007", 1e7},
      {"beyond 2^53, rounded", "9007199254740993", 9007199254740992.0},
      {"largest double", "1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"too small for a double reads as zero", "1e-400", 0.0},
      {"negative too small reads as negative zero", "-1e-400", -0.0},
      {"many digits with a small exponent", "1000000000000000000000e-10", 1e11},
      {"leading plus", "+1", std::nullopt},
      {"leading zero", "01", std::nullopt},
      {"negative leading zero", "-01", std::nullopt},
      {"no integer digit", ".5", std::nullopt},
      {"no fraction digit", "1.", std::nullopt},
      {"no exponent digit", "1e", std::nullopt},
      {"exponent sign alone", "1e+", std::nullopt},
      {"minus alone", "-", std::nullopt},
      {"empty", "", std::nullopt},
      {"NaN", "NaN", std::nullopt},
      {"Infinity", "Infinity", std::nullopt},
      {"negative Infinity", "-Infinity", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"space before", " 1", std::nullopt},
      {"space after", "1 ", std::nullopt},
      {"line break after", "1\n", std::nullopt},
      {"too large for a double", "1e400", std::nullopt},
      {"text", "abc", std::nullopt},
      {"quoted number", "\"1\"", std::nullopt},
      {"two numbers", "1 2", std::nullopt},
      {"NUL after", std::string_view("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> value = json_number(c.text);
    // An assertion that ends the test, since the lines below dereference both optionals.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (!value) continue;
    EXPECT_EQ(*value, *c.value);
    // -0.0 == 0.0 holds, so the comparison above can't tell a lost minus sign in "-0" or
    // "-1e-400".
    EXPECT_EQ(std::signbit(*value), std::signbit(*c.value));
  }
  // A run of digits too long for a double, with and without an exponent that brings it back
  EXPECT_EQ(json_number("1" + std::string(400, '0')), std::nullopt);
  // 401 digits with e-395 make 10^5: neither the digit count nor the exponent alone may decide the
  // range.
  EXPECT_EQ(json_number("1" + std::string(400, '0') + "e-395"), 1e5);
  // Here the 400 zeros after the point, not an exponent, make the estimate negative, so the result
  // is zero and not a refusal.
  EXPECT_EQ(json_number("0." + std::string(400, '0') + "1"), 0.0);
}

// The malformed rows fail at different steps: 0xC0 is no accepted lead byte, E0 80 AF decodes to
// 0x2F, below the three-byte minimum of 0x800, ED A0 80 decodes to 0xD800, and F4 90 80 80 to
// 0x110000.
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
    // utf8_sequence() reads the byte at its index before any length check, so the index must lie
    // inside the text.
    if (!c.text.empty()) {
      std::uint32_t code = 0;
      EXPECT_EQ(utf8_sequence(c.text, 0, code), c.first_length);
    }
  }
  std::uint32_t code = 0;
  // Starts past the "a" to check that the index is honoured. The code point builds up as 0x2, then
  // 0x82, then 0x20AC.
  EXPECT_EQ(utf8_sequence("a\xe2\x82\xac", 1, code), 3u);
  EXPECT_EQ(code, 0x20acu);
}

// The two forms part only on bytes from 0x80 up: C2 85 is copied by debug_quoted() but decoded to
// U+0085 and escaped by debug_quoted_utf8(). In the last row 0xFF starts no sequence and 0xC3
// lacks its second byte, so each is escaped singly. The explicit length 4 keeps the trailing NUL
// in the text.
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
  // Called directly because the quoting functions pass it only bytes below 0x20 and 0x7F, so a
  // byte such as 0xE9 reaches its hexadecimal branch only this way.
  append_escape(out, 0xe9);
  EXPECT_EQ(out, R"('\u{e9})");
}

}  // namespace
}  // namespace ormix
