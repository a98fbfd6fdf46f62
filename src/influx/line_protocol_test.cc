// Tests of the line-protocol spelling of points and of their diagnostic form.
#include "influx/line_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace ormix::influx {
namespace {

// The line of `point`; a failure of the test when it has none.
std::string line_of(WritePoint point) {
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // line that succeeded.
  auto line = point.line();
  EXPECT_TRUE(line.has_value()) << line.error().to_string();
  // EXPECT_TRUE does not end the test. The empty fallback lets the caller's comparison fail as
  // well, and the remaining cases still run.
  return line.value_or("");
}

// Sends one text through each of the four escapers per case and compares the whole line, so a
// character escaped in the wrong element shows up as well as one left bare.
TEST(LineProtocolTest, EscapesEachElementByItsOwnSet) {
  // The same character is expected to differ by place. A quote is kept in a measurement or name
  // but escaped in tag and field values, and an equals sign is escaped in names and tag values but
  // kept in measurements and field texts. The bytes 0xFF, 0xFE and 0xC3 also exercise lookups in
  // the upper half of the table, where a signed char would be negative.
  struct {
    const char* name;
    std::string measurement;
    std::string tag_name;
    std::string tag_value;
    std::string field_name;
    std::string field_value;
    std::string expected;
  } cases[] = {
      {"plain", "m", "t", "v", "f", "x", R"(m,t=v f="x" 7)"},
      {"measurement comma and space", "a b,c", "t", "v", "f", "x", R"(a\ b\,c,t=v f="x" 7)"},
      {"measurement equals, quote and backslash unchanged", R"(a=b"c\d)", "t", "v", "f", "x",
       R"(a=b"c\d,t=v f="x" 7)"},
      {"names", "m", "t a,b=c", "v", "f=1 x,y", "x", R"(m,t\ a\,b\=c=v f\=1\ x\,y="x" 7)"},
      {"backslash and quote in names unchanged", "m", R"(t\")", "v", R"(f\")", "x",
       R"(m,t\"=v f\"="x" 7)"},
      {"tag value set", "m", "t", R"(a=b ")", "f", "x", R"(m,t=a\=b\ \" f="x" 7)"},
      {"tag value backslash and comma", "m", "t", R"(a\b,c)", "f", "x", R"(m,t=a\\b\,c f="x" 7)"},
      {"field text quote and backslash", "m", "t", "v", "f", R"("x\)", R"(m,t=v f="\"x\\" 7)"},
      {"field text keeps comma, space, equals", "m", "t", "v", "f", "a, b=c",
       R"(m,t=v f="a, b=c" 7)"},
      {"line breaks unchanged", "a\nb", "t", "x\ny", "f", "p\r\nq", "a\nb,t=x\ny f=\"p\r\nq\" 7"},
      {"empty texts", "", "", "", "", "", R"(,= ="" 7)"},
      {"non-utf-8 bytes unchanged", "m\xFF", "t", "\xFE", "f", "\xC3", "m\xFF,t=\xFE f=\"\xC3\" 7"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since every case fails at the same source line.
    SCOPED_TRACE(c.name);
    // The chain starts from a temporary, so the rvalue overloads of push_tag and push_field run
    // and the finished point is moved into line_of.
    EXPECT_EQ(line_of(WritePoint(TimePrecision::Nanoseconds, 7, c.measurement)
                          .push_tag(c.tag_name, FieldValue::text(c.tag_value))
                          .push_field(c.field_name, FieldValue::text(c.field_value))),
              c.expected);
  }
}

// Writes every value once as a field and once as a tag, because the two spellings differ: -3
// becomes "-3i" in a field and "-3" in a tag, and a text is quoted in one and backslash-escaped in
// the other. The numeric limits check that the longest integers come out undamaged.
TEST(LineProtocolTest, WritesEachValueKind) {
  struct {
    const char* name;
    FieldValue value;
    std::string as_field;
    std::string as_tag;
  } cases[] = {
      {"true", FieldValue::boolean(true), "true", "true"},
      {"false", FieldValue::boolean(false), "false", "false"},
      {"integral float", FieldValue::floating(1.0), "1", "1"},
      {"float", FieldValue::floating(-0.25), "-0.25", "-0.25"},
      {"float shortest", FieldValue::floating(0.1), "0.1", "0.1"},
      {"large float without exponent", FieldValue::floating(1e21), "1000000000000000000000",
       "1000000000000000000000"},
      {"small float without exponent", FieldValue::floating(1.5e-7), "0.00000015", "0.00000015"},
      {"negative signed", FieldValue::signed_integer(-3), "-3i", "-3"},
      {"smallest signed", FieldValue::signed_integer(std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808i", "-9223372036854775808"},
      {"unsigned", FieldValue::unsigned_integer(255), "255i", "255"},
      {"unsigned from an 8-bit value", FieldValue(std::uint8_t{0}), "0i", "0"},
      {"largest unsigned", FieldValue::unsigned_integer(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615i", "18446744073709551615"},
      {"text", FieldValue("a b"), R"("a b")", R"(a\ b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_of(WritePoint(TimePrecision::Nanoseconds, 7, "m").push_field("f", c.value)),
              "m f=" + c.as_field + " 7");
    // The extra field f=true is needed because line() refuses a point that has only tags.
    EXPECT_EQ(line_of(WritePoint(TimePrecision::Nanoseconds, 7, "m")
                          .push_tag("t", c.value)
                          .push_field("f", true)),
              "m,t=" + c.as_tag + " f=true 7");
  }
}

TEST(LineProtocolTest, ImplicitValuesKeepTheirKind) {
  // A string literal decays to a pointer, and pointers convert to bool. The boolean constructor
  // accepts exactly bool, so the literal stays a text.
  EXPECT_EQ(FieldValue("PUT").kind(), FieldValue::Kind::Text);
  EXPECT_EQ(FieldValue(std::string("x")).kind(), FieldValue::Kind::Text);
  EXPECT_EQ(FieldValue(false).kind(), FieldValue::Kind::Boolean);
  EXPECT_EQ(FieldValue(2.5).kind(), FieldValue::Kind::Float);
  EXPECT_EQ(FieldValue(std::int64_t{-1}).kind(), FieldValue::Kind::SignedInteger);
  // The 8-bit value is widened to 64 bits and shares the unsigned kind. The type is spelled out
  // because a bare 3 is an int, which no public constructor takes.
  EXPECT_EQ(FieldValue(std::uint8_t{3}).kind(), FieldValue::Kind::UnsignedInteger);
}

TEST(LineProtocolTest, LaysOutStoredPoints) {
  // Holds colons, dots, a slash and dashes, none of which is in an escape set, so the expected
  // lines can embed it unchanged between quotes.
  const std::string ts = "2024-05-01T10:00:00.000000000Z/0123456789abcdef";
  // Whole points rather than single elements: order of tags and fields, separators, and the time
  // at the end. Tags pushed as b, a must not come out sorted. The last time, 2^64 =
  // 18446744073709551616, is one more than a 64-bit integer can hold and would print as 0 if it
  // were narrowed on the way.
  struct {
    const char* name;
    WritePoint point;
    std::string expected;
  } cases[] = {
      {"put",
       WritePoint(TimePrecision::Nanoseconds, 1714557600000000000u, "a/b")
           .push_tag("kind", "PUT")
           .push_field("timestamp", ts)
           .push_field("encoding_prefix", std::uint8_t{0})
           .push_field("encoding_suffix", "")
           .push_field("base64", false)
           .push_field("value", "hi"),
       "a/b,kind=PUT timestamp=\"" + ts +
           "\",encoding_prefix=0i,encoding_suffix=\"\",base64=false,value=\"hi\" "
           "1714557600000000000"},
      {"delete",
       WritePoint(TimePrecision::Nanoseconds, 5, "a/b")
           .push_tag("kind", "DEL")
           .push_field("timestamp", ts),
       "a/b,kind=DEL timestamp=\"" + ts + "\" 5"},
      {"no tags", WritePoint(TimePrecision::Seconds, 0, "m").push_field("f", std::int64_t{1}),
       "m f=1i 0"},
      {"several tags in order",
       WritePoint(TimePrecision::Nanoseconds, 1, "m")
           .push_tag("b", "2")
           .push_tag("a", "1")
           .push_field("f", true),
       "m,b=2,a=1 f=true 1"},
      {"time beyond 64 bits",
       WritePoint(TimePrecision::Nanoseconds, u128{1} << 64, "m").push_field("f", true),
       "m f=true 18446744073709551616"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The point in the table is const, so line_of receives a copy.
    EXPECT_EQ(line_of(c.point), c.expected);
  }
}

TEST(LineProtocolTest, RefusesPointsWithoutFields) {
  // Runs with and without a tag to show that tags do not make up for missing fields.
  for (bool with_tag : {false, true}) {
    SCOPED_TRACE(with_tag ? "with a tag" : "without tags");
    WritePoint point(TimePrecision::Nanoseconds, 1, "m");
    // Here the point is a named variable, so the lvalue overload changes it in place and the
    // returned reference can be ignored.
    if (with_tag) point.push_tag("kind", "PUT");
    auto line = point.line();
    // ASSERT rather than EXPECT, because calling error() below on a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().kind(), InfluxDbError::Kind::QueryInvalid);
    // The prefix appears twice: the message that line() passes already begins with it, and the
    // displayed error puts it in front again.
    EXPECT_EQ(line.error().to_string(),
              "query is invalid: query is invalid: fields cannot be empty");
  }
}

TEST(LineProtocolTest, NamesPrecisions) {
  struct {
    TimePrecision precision;
    const char* text;
  } cases[] = {{TimePrecision::Nanoseconds, "ns"},  {TimePrecision::Microseconds, "u"},
               {TimePrecision::Milliseconds, "ms"}, {TimePrecision::Seconds, "s"},
               {TimePrecision::Minutes, "m"},       {TimePrecision::Hours, "h"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One side is a string_view, so this compares characters and not pointers.
    EXPECT_EQ(to_str(c.precision), c.text);
  }
}

TEST(LineProtocolTest, RendersDiagnosticForm) {
  WritePoint point(TimePrecision::Nanoseconds, 123, "a/\"b\"");
  point.push_tag("kind", "PUT")
      .push_field("timestamp", "q\"\\\n")
      .push_field("encoding_prefix", std::uint8_t{4})
      .push_field("base64", true)
      .push_field("f", 1.5)
      .push_field("s", std::int64_t{-2});
  EXPECT_EQ(
      point.diagnostic(),
      R"(WritePoint { fields: [("timestamp", Text("q\"\\\n")), ("encoding_prefix", UnsignedInteger(4)), )"
      R"(("base64", Boolean(true)), ("f", Float(1.5)), ("s", SignedInteger(-2))], )"
      R"(tags: [("kind", Text("PUT"))], measurement: "a/\"b\"", timestamp: 123 ns })");
  // Without fields line() would fail, but the diagnostic form shows two empty lists. It also names
  // the unit, here ms, which the line leaves out.
  EXPECT_EQ(WritePoint(TimePrecision::Milliseconds, 0, "m").diagnostic(),
            R"(WritePoint { fields: [], tags: [], measurement: "m", timestamp: 0 ms })");
  // The escape character 0x1b has no short form and is written by its hexadecimal code, while tab
  // and carriage return have one.
  EXPECT_EQ(debug_quoted("\x1b\t\r"), R"("\u{1b}\t\r")");
}

}  // namespace
}  // namespace ormix::influx
