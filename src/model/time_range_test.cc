// Tests of time ranges, time expressions and durations: what each text reads as, the exact
// failure messages, and that the text forms read back equal.
#include "model/time_range.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <regex>

#include <gtest/gtest.h>

namespace ormix {
namespace {

using Kind = TimeBound::Kind;

// An unbounded end must keep its default `expr`, because TimeBound's equality compares `expr` even
// for unbounded bounds. read_bound() returns the same default value for an empty text.
TimeBound unbounded() { return TimeBound{}; }
// `offset` is in seconds, whatever unit the text used, and is compared as an exact double. The
// comparison cannot tell 0 from -0.
TimeBound now(Kind kind, double offset) { return TimeBound{kind, TimeExpr{TimeExpr::Now{offset}}}; }
// `nanos` must stay below 10^9: a time of 1.25 s is {1, 250'000'000}, and a count that was not
// carried into `secs` would compare unequal.
TimeBound fixed(Kind kind, std::int64_t secs, std::uint32_t nanos = 0) {
  return TimeBound{kind, TimeExpr{TimeExpr::Fixed{secs, nanos}}};
}

// The message with the locations of the errors displayed inside it (" at <file>:<line>.")
// taken out, so that expectations do not depend on line numbers.
std::string without_locations(const std::string& message) {
  // The pattern needs a colon, digits and a final dot after the path, so the " at most
  // 9223372036.854775807" in the range messages is left alone. Being static, the regex is compiled
  // once for all calls.
  static const std::regex location(R"( at [A-Za-z0-9_/.]+:[0-9]+\.)");
  return std::regex_replace(message, location, "");
}

// 50 years hold 18262 days, 12 of them leap days, and 18262 * 86400 = 1'577'836'800.
constexpr std::int64_t k2020 = 1'577'836'800;  // 2020-01-01T00:00:00Z

// Rows cover both the ".." and the ";" form. In "now(--2)" TimeExpr::parse() takes off one "-",
// parse_duration() reads "-2", and the negation gives 2. In "[now(-9e9);9.2e9]" start, duration
// and sum are each checked against the nanosecond limit, and the sum is 2e8.
TEST(TimeRangeTest, ReadsRanges) {
  struct {
    const char* name;
    const char* text;
    TimeBound start;
    // For the ";" form this is the computed sum. 0.75 s plus 0.5 s makes 1'250'000'000
    // nanoseconds, which carries to one more second and 250'000'000. A duration of 4e-10 is 0.4 ns
    // and rounds down to nothing, while -0 passes the check for negative durations because -0 < 0
    // is false.
    TimeBound end;
  } cases[] = {
      {"both unbounded", "[..]", unbounded(), unbounded()},
      {"exclusive now bounds", "]now(-1h)..now()[", now(Kind::Exclusive, -3600),
       now(Kind::Exclusive, 0)},
      {"plus sign and no sign", "[now(+1h)..now(1h)]", now(Kind::Inclusive, 3600),
       now(Kind::Inclusive, 3600)},
      {"double negation", "[now(--2)..]", now(Kind::Inclusive, 2), unbounded()},
      {"fixed start", "[2023-04-01 10:20:30.5..]",
       fixed(Kind::Inclusive, 1'680'344'430, 500'000'000), unbounded()},
      {"fixed end", "]..2023-04-02T00:00:00Z[", unbounded(), fixed(Kind::Exclusive, 1'680'393'600)},
      {"fixed plus a day", "[2020-01-01T00:00:00Z;1d]", fixed(Kind::Inclusive, k2020),
       fixed(Kind::Inclusive, k2020 + 86400)},
      {"now minus ten minutes", "[now();-10m]", now(Kind::Inclusive, 0),
       now(Kind::Inclusive, -600)},
      {"offset plus duration", "]now(-1d);12h[", now(Kind::Exclusive, -86400),
       now(Kind::Exclusive, -43200)},
      {"largest whole offsets", "[now(-9223372036)..now(9223372036)]",
       now(Kind::Inclusive, -9223372036), now(Kind::Inclusive, 9223372036)},
      {"duration back into range", "[now(-9e9);9.2e9]", now(Kind::Inclusive, -9e9),
       now(Kind::Inclusive, 2e8)},
      {"fraction carried", "[2020-01-01T00:00:00.75Z;0.5]",
       fixed(Kind::Inclusive, k2020, 750'000'000), fixed(Kind::Inclusive, k2020 + 1, 250'000'000)},
      {"one nanosecond", "[2020-01-01T00:00:00Z;1e-9]", fixed(Kind::Inclusive, k2020),
       fixed(Kind::Inclusive, k2020, 1)},
      {"below half a nanosecond", "[2020-01-01T00:00:00Z;4e-10]", fixed(Kind::Inclusive, k2020),
       fixed(Kind::Inclusive, k2020)},
      {"negative zero duration", "[2020-01-01T00:00:00Z;-0]", fixed(Kind::Inclusive, k2020),
       fixed(Kind::Inclusive, k2020)},
      {"up to the last writable time", "[9999-12-31T23:59:59Z;0.999999999]",
       fixed(Kind::Inclusive, 253'402'300'799),
       fixed(Kind::Inclusive, 253'402'300'799, 999'999'999)},
      {"lower-case t and z", "[2020-01-01t00:00:00.5z..2020-01-01t00:00:01]",
       fixed(Kind::Inclusive, k2020, 500'000'000), fixed(Kind::Inclusive, k2020 + 1)},
      {"second 59 before a leap second", "[2016-12-31T23:59:59.999999999Z..]",
       fixed(Kind::Inclusive, 1'483'228'799, 999'999'999), unbounded()},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    auto range = TimeRange::parse(c.text);
    // A failed ASSERT leaves the whole test, so later rows do not run. It has to come before the
    // dereferences below, which need a range that holds a value.
    ASSERT_TRUE(range.has_value()) << range.error().to_string();
    EXPECT_EQ(range->start, c.start) << range->to_string();
    EXPECT_EQ(range->end, c.end) << range->to_string();
  }
}

// Many rows pin the order of the checks in TimeRange::parse(), which decides the message when a
// text has several faults. "[.." fails on its length before its brackets are looked at. "[;x]"
// reports the duration, which is read before the missing time is noticed. "[now()..;1h]" is split
// at the dots first, so ";1h" is read as the end time.
TEST(TimeRangeTest, RefusesRanges) {
  struct {
    const char* name;
    // The rows near the limit of 9223372036.854775807 seconds fail for different reasons. 15251
    // weeks are 9'223'804'800 seconds, just past it, where 15250 weeks would still fit. In
    // "[now(9e9);9e9]" offset and duration each fit, and only their sum of 1.8e10 is refused.
    // 1e400 reads as infinite without an error, so it is the range check that refuses it.
    const char* text;
    const char* message;  // without the locations of inner errors
  } cases[] = {
      {"three bytes", "[..", "Invalid TimeRange: [.."},
      {"empty", "", "Invalid TimeRange: "},
      {"bad start", "(..)", "Invalid TimeRange (must start with '[' or ']'): (..)"},
      {"bad end", "[..)", "Invalid TimeRange (must end with '[' or ']'): [..)"},
      {"no separator", "[now()]",
       "Invalid TimeRange (must contain \"..\" or \";\" as separator)\"): [now()]"},
      {"semicolon without time", "[;1h]",
       "Invalid TimeRange (';' must contain a time and a duration)\"): [;1h]"},
      {"semicolon, bad duration first", "[;x]", "Invalid duration \"x\" (invalid float literal)"},
      {"semicolon, empty duration", "[now();]",
       "Invalid duration: \"\" (expected format: <f64> (in seconds) or <f64><unit>. Accepted "
       "units: u, ms, "
       "s, m, h, d or w.)"},
      {"bad offset", "[now(-5x)..]",
       "Invalid time \"now(-5x)\" (Invalid duration \"5x\" (invalid float literal))"},
      {"bad end time", "[..yesterday]", "Invalid time \"yesterday\" (timestamp format is invalid)"},
      {"dots before the semicolon", "[now()..;1h]",
       "Invalid time \";1h\" (timestamp format is invalid)"},
      {"second separator", "[now()..now()..]",
       "Invalid time \"now()..\" (timestamp format is invalid)"},
      {"bad month", "[2020-13-01T00:00:00Z..]",
       "Invalid time \"2020-13-01T00:00:00Z\" (numeric component is out of range)"},
      {"bad digit", "[2020-01-01T00:00:0xZ..]",
       "Invalid time \"2020-01-01T00:00:0xZ\" (bad character where digit is expected)"},
      {"zone offset", "[2020-01-01T00:00:00+01:00..]",
       "Invalid time \"2020-01-01T00:00:00+01:00\" (timestamp format is invalid)"},
      // A bound in a leap second would name no instant: none is stored there
      {"leap second", "[2016-12-31T23:59:60Z..]",
       "Invalid time \"2016-12-31T23:59:60Z\" (leap seconds cannot be stored)"},
      {"leap second with a fraction, blank for T", "]..2016-12-31 23:59:60.5[",
       "Invalid time \"2016-12-31 23:59:60.5\" (leap seconds cannot be stored)"},
      {"second 60 at any minute", "[2024-01-01T00:00:60Z;1h]",
       "Invalid time \"2024-01-01T00:00:60Z\" (leap seconds cannot be stored)"},
      {"second 61", "[2016-12-31T23:59:61Z..]",
       "Invalid time \"2016-12-31T23:59:61Z\" (numeric component is out of range)"},
      {"lower-case zone offset", "[2020-01-01t00:00:00-05:30..]",
       "Invalid time \"2020-01-01t00:00:00-05:30\" (timestamp format is invalid)"},
      {"negative duration on a fixed time", "[2020-01-01T00:00:00Z;-1s]",
       "Invalid TimeRange (the duration added to a fixed time must be finite and not negative): "
       "[2020-01-01T00:00:00Z;-1s]"},
      {"infinite duration", "[2020-01-01T00:00:00Z;1e400]",
       "Invalid TimeRange (the duration added to a fixed time must be finite and not negative): "
       "[2020-01-01T00:00:00Z;1e400]"},
      {"duration overflowing to infinity", "[2020-01-01T00:00:00Z;1e308w]",
       "Invalid TimeRange (the duration added to a fixed time must be finite and not negative): "
       "[2020-01-01T00:00:00Z;1e308w]"},
      {"end past 9999", "[9999-12-31T23:59:59Z;1]",
       "Invalid TimeRange (the end is later than 9999-12-31T23:59:59.999999999Z): "
       "[9999-12-31T23:59:59Z;1]"},
      {"huge duration", "[2020-01-01T00:00:00Z;1e300]",
       "Invalid TimeRange (the end is later than 9999-12-31T23:59:59.999999999Z): "
       "[2020-01-01T00:00:00Z;1e300]"},
      {"infinite end offset", "[..now(1e400)]",
       "Invalid TimeRange (an offset from now must be finite and at most 9223372036.854775807 "
       "seconds either "
       "way): [..now(1e400)]"},
      {"infinite start offset", "]now(-1e400)..now()]",
       "Invalid TimeRange (an offset from now must be finite and at most 9223372036.854775807 "
       "seconds either "
       "way): ]now(-1e400)..now()]"},
      {"offset overflowing to infinity", "[now(-1e308w)..]",
       "Invalid TimeRange (an offset from now must be finite and at most 9223372036.854775807 "
       "seconds either "
       "way): [now(-1e308w)..]"},
      {"offset past 64-bit nanoseconds", "[now(9223372037)..]",
       "Invalid TimeRange (an offset from now must be finite and at most 9223372036.854775807 "
       "seconds either "
       "way): [now(9223372037)..]"},
      {"weeks past 64-bit nanoseconds", "[..now(-15251w)[",
       "Invalid TimeRange (an offset from now must be finite and at most 9223372036.854775807 "
       "seconds either "
       "way): [..now(-15251w)["},
      {"start offset of a duration form", "[now(1e19);-1e19]",
       "Invalid TimeRange (an offset from now must be finite and at most 9223372036.854775807 "
       "seconds either "
       "way): [now(1e19);-1e19]"},
      {"infinite duration added to now", "[now();1e400]",
       "Invalid TimeRange (a duration added to now must be finite and at most 9223372036.854775807 "
       "seconds "
       "either way): [now();1e400]"},
      {"duration added to now past 64-bit nanoseconds", "[now(-1s);-1e10]",
       "Invalid TimeRange (a duration added to now must be finite and at most 9223372036.854775807 "
       "seconds "
       "either way): [now(-1s);-1e10]"},
      {"sum past 64-bit nanoseconds", "[now(9e9);9e9]",
       "Invalid TimeRange (an offset from now must be finite and at most 9223372036.854775807 "
       "seconds either "
       "way): [now(9e9);9e9]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = TimeRange::parse(c.text);
    // A range accepted by mistake is printed in its ".." form, which shows how the text was
    // understood.
    ASSERT_FALSE(range.has_value()) << range->to_string();
    // The expected texts are exact, so rewording a message in time_range.cc, or a cause that it
    // quotes from the date-time reader, means changing the rows here.
    EXPECT_EQ(without_locations(range.error().message()), c.message);
  }

  // An inner error is shown with its whole display text.
  auto range = TimeRange::parse("[now(-5x)..]");
  ASSERT_FALSE(range.has_value());
  // This checks what without_locations() removes elsewhere. regex_match must cover the whole
  // message, so the location has to appear once, inside the inner parentheses, with nothing after
  // the outer one. The file's path is matched literally and has to follow a rename. The raw
  // strings use the delimiter `re` because the pattern itself contains `)"`, which would end a
  // plain one.
  EXPECT_TRUE(std::regex_match(
      range.error().message(),
      std::regex(R"re(Invalid time "now\(-5x\)" \(Invalid duration "5x" \(invalid float )re"
                 R"re(literal\) at src/model/time_range\.cc:[0-9]+\.\))re")))
      << range.error().message();
}

// The out-of-range rows exercise the way read_float() tells overflow from underflow. "-1000e306"
// has its first digit at 10^3, and 3 + 306 is above 0, so it reads as minus infinity.
// "0.0001e-320" has it at 10^-4, and -4 - 320 is not, so it reads as zero. The very long exponent
// is capped at 10^9 while its digits are read, which keeps the count from overflowing.
TEST(TimeRangeTest, ReadsDurations) {
  // An infinite result is a success for parse_duration(); refusing it is left to
  // TimeRange::parse().
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct {
    const char* name;
    const char* text;
    // Compared with exact equality, so a new row needs the very double that the number times its
    // unit's factor gives.
    double seconds;
  } cases[] = {
      {"hours with fraction", "2.5h", 9000},
      {"no unit", "10", 10},
      {"milliseconds with exponent", "1e3ms", 1},
      {"seconds", ".5s", 0.5},
      {"trailing dot", "5.", 5},
      {"minutes, negative", "-10m", -600},
      {"plus sign", "+1h", 3600},
      {"microseconds", "3u", 3e-6},
      {"days", "2d", 172800},
      {"weeks", "1w", 604800},
      {"signed exponent", "1E+3", 1000},
      {"negative exponent", "25e-1s", 2.5},
      {"overflow", "1e400", kInf},
      {"negative overflow", "-1000e306", -kInf},
      {"saturated exponent", "1e99999999999999999999999", kInf},
      {"underflow", "0.0001e-320", 0},
      {"zero with huge exponent", "0e99999", 0},
      {"subnormal", "5e-324", 5e-324},
      {"product overflow", "1e308w", kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(*d, c.seconds);
  }
  // EXPECT_EQ holds 0 and -0 equal, so the sign of an underflowed negative number needs a check of
  // its own.
  EXPECT_TRUE(std::signbit(*parse_duration("-1e-400")));
}

// The unit is taken off the end before the number is read, which explains the causes: "ms" leaves
// an empty number, ".s" leaves a lone dot, and "1hm" loses only the "m" and fails on "1h". The
// message still quotes the whole text.
TEST(TimeRangeTest, RefusesDurations) {
  struct {
    const char* name;
    // A std::string rather than a C string, since the row with the NUL byte would otherwise end
    // after "1".
    std::string text;
    std::string message;
  } cases[] = {
      {"empty", "",
       "Invalid duration: \"\" (expected format: <f64> (in seconds) or <f64><unit>. Accepted "
       "units: u, ms, s, "
       "m, h, d or w.)"},
      {"unit only", "h", "Invalid duration \"h\" (cannot parse float from empty string)"},
      {"milliseconds only", "ms", "Invalid duration \"ms\" (cannot parse float from empty string)"},
      {"upper-case unit", "5H", "Invalid duration \"5H\" (invalid float literal)"},
      {"infinity", "inf", "Invalid duration \"inf\" (invalid float literal)"},
      {"not a number", "nan", "Invalid duration \"nan\" (invalid float literal)"},
      {"hexadecimal", "0x10", "Invalid duration \"0x10\" (invalid float literal)"},
      {"exponent without digits", "1e", "Invalid duration \"1e\" (invalid float literal)"},
      {"sign only", "-", "Invalid duration \"-\" (invalid float literal)"},
      {"dot only", ".s", "Invalid duration \".s\" (invalid float literal)"},
      {"two signs", "--1", "Invalid duration \"--1\" (invalid float literal)"},
      {"blank before unit", "1 s", "Invalid duration \"1 s\" (invalid float literal)"},
      {"two units", "1hm", "Invalid duration \"1hm\" (invalid float literal)"},
      {"non-UTF-8", "1\xff", "Invalid duration \"1\xff\" (invalid float literal)"},
      {"NUL byte", std::string("1\0s", 3),
       std::string("Invalid duration \"1") + '\0' + "s\" (invalid float literal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_duration(c.text);
    ASSERT_FALSE(d.has_value()) << *d;
    // No locations need removing here: the cause from read_float() is plain text, not a displayed
    // error.
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(TimeRangeTest, TextFormsReadBack) {
  struct {
    const char* name;
    TimeExpr expr;
    // Both the expected output and the input read back. to_chars picks the shorter notation, hence
    // "1e+300", and -0 is written "now(-0)" because "now()" would lose its sign.
    const char* text;
  } cases[] = {
      {"now", TimeExpr{TimeExpr::Now{0}}, "now()"},
      {"negative zero offset", TimeExpr{TimeExpr::Now{-0.0}}, "now(-0)"},
      {"an hour ago", TimeExpr{TimeExpr::Now{-3600}}, "now(-3600)"},
      {"fractional offset", TimeExpr{TimeExpr::Now{1.5}}, "now(1.5)"},
      {"huge offset", TimeExpr{TimeExpr::Now{1e300}}, "now(1e+300)"},
      {"whole second", TimeExpr{TimeExpr::Fixed{1'680'344'430, 0}}, "2023-04-01T10:20:30Z"},
      {"with nanoseconds", TimeExpr{TimeExpr::Fixed{1'680'344'430, 5}},
       "2023-04-01T10:20:30.000000005Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expr.to_string(), c.text);
    // Reads the row's own text, not the output of to_string(), so a fault in writing does not hide
    // one in reading.
    auto back = TimeExpr::parse(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.expr);
  }
  // Equality above cannot see the sign of zero. The dereference relies on the loop having asserted
  // that this same text parses.
  EXPECT_TRUE(std::signbit(std::get<TimeExpr::Now>(TimeExpr::parse("now(-0)")->value).offset_secs));

  // Every finite offset is written in its shortest form and reads back exactly.
  std::mt19937_64 random(7);
  for (int i = 0; i < 3000; ++i) {
    // Random bit patterns spread the offsets over the whole range of exponents, tiny and huge
    // values included, which a uniform range of numbers would hardly reach. Huge ones are accepted
    // because TimeExpr::parse() does not apply the nanosecond limit.
    std::uint64_t bits = random();
    double offset;
    std::memcpy(&offset, &bits, sizeof offset);
    // Infinities and NaNs are skipped: their written forms are not numbers that parse_duration()
    // reads, and a NaN never equals itself.
    if (!std::isfinite(offset)) continue;
    TimeExpr expr{TimeExpr::Now{offset}};
    auto back = TimeExpr::parse(expr.to_string());
    ASSERT_TRUE(back.has_value()) << expr.to_string() << ": " << back.error().to_string();
    // ASSERT stops at the first mismatch, so a general fault does not print thousands of failures.
    ASSERT_EQ(*back, expr) << expr.to_string();
  }

  // Only texts already in the written form come back unchanged: "now(-1h)" would return as
  // "now(-3600)", a fraction ".5" with nine digits, and a ";" range in the ".." form.
  for (const char* text :
       {"[..]", "]now(-3600)..now()[", "[2023-04-01T10:20:30.500000000Z..now(90)]",
        "[..1970-01-01T00:00:00Z["}) {
    SCOPED_TRACE(text);
    auto range = TimeRange::parse(text);
    ASSERT_TRUE(range.has_value()) << range.error().to_string();
    EXPECT_EQ(range->to_string(), text);
    // The fmt formatter goes through to_string(), so both must give the same text.
    EXPECT_EQ(fmt::format("{}", *range), text);
  }
}

}  // namespace
}  // namespace ormix
