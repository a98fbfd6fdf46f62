// The tool's JSON output lines.
#include "host/output.h"

#include <gtest/gtest.h>

#include "model/value.h"

namespace ormix::host {
namespace {

// Checks the JSON lines in both directions. The writers are compared with literal lines, byte for
// byte, so the alphabetical order of members and the lack of spaces are fixed as well.
// read_point_line is then fed lines that reply_line made, and lines with one fault whose exact
// message is expected. Small helpers build payload bytes and samples, and most tests loop over a
// table, with SCOPED_TRACE naming the case that fails. The tests share no state and can run in any
// order.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(IsUtf8Test, AcceptsWellFormedTextOnly) {
  // The refused sequences have the right bit patterns but forbidden values: c0 af decodes to 2f,
  // the slash, which needs one byte; ed a0 80 to the surrogate U+D800; f4 90 80 80 to U+110000,
  // one past the last code point. The NUL case gives its length, as a view made from the bare
  // literal would stop after "a".
  const struct {
    const char* name;
    std::string_view text;
    bool utf8;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"two bytes", "h\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"nul byte", std::string_view("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"truncated", "\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"invalid lead byte", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(bytes(c.text)), c.utf8);
  }
}

// The key must be a valid key expression, since the result of try_from is dereferenced unchecked.
// Passing std::nullopt as `ts` makes a sample without a timestamp.
Sample sample(std::string key, ZBuf payload, Encoding encoding, std::optional<Timestamp> ts) {
  return Sample{.key_expr = *KeyExpr::try_from(std::move(key)),
                .value = Value(std::move(payload), std::move(encoding)),
                .timestamp = ts};
}

TEST(ReplyLineTest, TextBinaryAndMissingTimestamp) {
  // NTP64 counts seconds in its upper 32 bits and fractions of 2^-32 s in the lower ones. This is
  // one second and one fraction, about 0.23 ns, which the nine printed decimals show as zero.
  Timestamp ts(NTP64((std::uint64_t{1} << 32) + 1), *ID::from_u128(1));
  // The payload alone picks the member, not the encoding: no bytes at all are valid UTF-8, so the
  // empty payload gives `"value":""` and not an empty base64 text.
  const struct {
    const char* name;
    Sample sample;
    const char* line;
  } cases[] = {
      {"text", sample("demo/a", ZBuf::from_string("21.5"), Encoding(KnownEncoding::TextPlain), ts),
       R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/a","timestamp":"1970-01-01T00:00:01.000000000Z/01","value":"21.5"})"},
      {"suffix and quotes",
       sample("k", ZBuf::from_string("say \"hi\"\n"),
              Encoding(KnownEncoding::AppJson, ";charset=utf-8"), ts),
       R"({"encoding":{"prefix":5,"suffix":";charset=utf-8"},"key":"k","timestamp":"1970-01-01T00:00:01.000000000Z/01","value":"say \"hi\"\n"})"},
      {"binary",
       sample("k", ZBuf(std::vector<std::uint8_t>{0x00, 0xff, 0x10}),
              Encoding(KnownEncoding::AppOctetStream), ts),
       R"({"encoding":{"prefix":1,"suffix":""},"key":"k","timestamp":"1970-01-01T00:00:01.000000000Z/01","value_base64":"AP8Q"})"},
      {"empty payload", sample("k", ZBuf(), Encoding(), ts),
       R"({"encoding":{"prefix":0,"suffix":""},"key":"k","timestamp":"1970-01-01T00:00:01.000000000Z/01","value":""})"},
      {"no timestamp", sample("k", ZBuf::from_string("v"), Encoding(), std::nullopt),
       R"({"encoding":{"prefix":0,"suffix":""},"key":"k","timestamp":null,"value":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_line(c.sample), c.line);
  }
}

TEST(ReplyLineTest, JoinsSlicedPayloads) {
  // The bytes 61 62 ff must be encoded as one run, "YWL/". Encoding the slices apart would give
  // "YWI=" and "/w==", with padding in the middle.
  ZBuf payload;
  payload.push_slice(ZSlice::from_bytes(bytes("ab")));
  payload.push_slice(ZSlice::from_bytes(bytes("\xff")));
  Sample s = sample("k", std::move(payload), Encoding(KnownEncoding::AppOctetStream), std::nullopt);
  EXPECT_EQ(
      reply_line(s),
      R"({"encoding":{"prefix":1,"suffix":""},"key":"k","timestamp":null,"value_base64":"YWL/"})");
}

TEST(OutputLinesTest, EntriesOutcomesAndInvalidText) {
  // The ID prints its lowest byte first, so 0x0a0b ends the timestamp as 0B0A.
  Timestamp ts(NTP64((std::uint64_t{1} << 32) + 1), *ID::from_u128(0x0a0b));
  EXPECT_EQ(
      entry_line("demo", *OwnedKeyExpr::try_from("demo/a"), ts),
      R"({"key":"demo/a","storage":"demo","timestamp":"1970-01-01T00:00:01.000000000Z/0B0A"})");
  EXPECT_EQ(outcome_line("demo", InsertionOutcome::Inserted),
            R"({"outcome":"Inserted","storage":"demo"})");
  EXPECT_EQ(outcome_line("demo", InsertionOutcome::Deleted, "w/a"),
            R"({"key":"w/a","outcome":"Deleted","storage":"demo"})");
  EXPECT_EQ(outcome_name(InsertionOutcome::Outdated), "Outdated");
  EXPECT_EQ(outcome_name(InsertionOutcome::Deleted), "Deleted");
  // A scoped enum can hold a number without an enumerator, so the cast is valid and reaches the
  // fallback name.
  EXPECT_EQ(outcome_name(static_cast<InsertionOutcome>(2)), "Unknown(2)");
  // A key that is not UTF-8 still makes a line.
  EXPECT_EQ(json_line(Json{{"key", "a\xff"}}), "{\"key\":\"a\xef\xbf\xbd\"}");
}

// read_point_line reads back what reply_line writes, whatever the payload and encoding.
TEST(PointLineTest, ReadsBackWhatReplyLineWrites) {
  const ID id = *ID::from_u128(0x2a);
  // The ID 2A differs from the 1 that the loop passes as clock ID, so a reader that replaced the
  // line's own ID would fail.
  const Timestamp ts(*NTP64::from_duration(1704067200, 123456789), id);
  const struct {
    const char* name;
    std::string payload;
    Encoding encoding;
  } cases[] = {
      {"text", "21.5", Encoding(KnownEncoding::TextPlain)},
      {"escapes", "a \"b\"\n\\ ü", Encoding(KnownEncoding::AppJson, ";v=1")},
      {"binary", std::string("\x00\xff\x10", 3), Encoding(KnownEncoding::AppOctetStream)},
      {"empty", "", Encoding(KnownEncoding::Empty)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sample sent = sample("demo/a b", ZBuf::from_string(c.payload), c.encoding, ts);
    auto read = read_point_line(reply_line(sent), *ID::from_u128(1));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->key_expr.as_str(), "demo/a b");
    // A fraction step is finer than the nanosecond of the text, so equality needs the parser to
    // turn .123456789 into the same fraction that from_duration made.
    EXPECT_EQ(read->timestamp, ts);
    EXPECT_EQ(read->value.encoding, c.encoding);
    // Writing the sample again compares the payloads too, since a line holds them without loss, as
    // text or as base64.
    EXPECT_EQ(reply_line(*read), reply_line(sent));
  }
  // A timestamp without ID takes the one given
  auto bare = read_point_line(
      R"({"encoding":{"prefix":3,"suffix":""},"key":"k","timestamp":"1970-01-01T00:00:01Z","value":"v","other":1})",
      id);
  ASSERT_TRUE(bare) << bare.error().to_string();
  // The line has a time without an ID and gets 0x2a from the call. Its extra member "other" must
  // not make it fail.
  EXPECT_EQ(bare->timestamp->to_string(), "1970-01-01T00:00:01.000000000Z/2A");
}

TEST(PointLineTest, SaysWhatIsWrongWithALine) {
  // A valid encoding and a trailing comma, to which a case adds its remaining members. A line
  // should hold a single fault: the reader stops at the first, so a bad key would hide a bad
  // encoding.
  const std::string head = R"({"encoding":{"prefix":3,"suffix":""},)";
  const struct {
    std::string line;
    const char* message;
  } cases[] = {
      {"[1]", "not a JSON object but array"},
      {"{\"key\":", "not JSON: column 8: syntax error while parsing value - unexpected end of "
                    "input; expected '[', '{', or a literal"},
      {head + R"("key":"k","timestamp":"1970-01-01T00:00:01Z/01"})",
       "`value` (or `value_base64`) is missing"},
      {head +
           R"("key":"k","timestamp":"1970-01-01T00:00:01Z/01","value":"a","value_base64":"YQ=="})",
       "`value` and `value_base64` exclude each other"},
      {head + R"("key":"k","timestamp":"1970-01-01T00:00:01Z/01","value":7})",
       "`value` must be a string, not number"},
      {head + R"("key":"k","timestamp":1,"value":"v"})",
       "`timestamp` must be a string, not number"},
      {head + R"("key":"a//b","timestamp":"1970-01-01T00:00:01Z/01","value":"v"})",
       "`key` is no valid key: Invalid Key Expr `a//b`: empty chunks are forbidden, as well as "
       "leading and trailing slashes"},
      {head + R"("key":"a/**","timestamp":"1970-01-01T00:00:01Z/01","value":"v"})",
       "the key `a/**` holds wildcards; a point is stored on one key"},
      {R"({"encoding":{"prefix":-1,"suffix":""},"key":"k","timestamp":"1970-01-01T00:00:01Z/01","value":"v"})",
       "`encoding.prefix` must be a known encoding's number (0 to 20), not -1"},
      {R"({"encoding":"text/plain","key":"k","timestamp":"1970-01-01T00:00:01Z/01","value":"v"})",
       "`encoding` must be an object, not string"},
      {R"({"key":"k","timestamp":"1970-01-01T00:00:01Z/01","value":"v"})", "`encoding` is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = read_point_line(c.line, *ID::from_u128(1));
    // This must stop the test when the line was accepted, because error() may only be called on a
    // failed result.
    ASSERT_FALSE(read);
    // The syntax error's wording after the column is nlohmann's own, so another release of the
    // library may need new text here. Column 8 is one past the seven characters of the broken
    // line.
    EXPECT_EQ(read.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ormix::host
