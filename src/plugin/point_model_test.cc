/*
 * Checks how keys become measurement names, how puts and deletes become line protocol, and how
 * stored rows turn back into values and timestamps. The larger tests walk tables of named cases,
 * and SCOPED_TRACE puts the case at hand into a failure's output. Expected lines and most messages
 * are spelled out whole, so a change to the order of fields, the wording or the timestamp format
 * fails here. Warnings count as results too: the tests that look at them start capturing the
 * plugin's log before they call the code, then compare what was logged.
 */
#include "plugin/point_model.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/log.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

// The text must be a valid key expression, since the result is dereferenced unchecked. Returns an
// optional to fit the parameter of measurement_name.
std::optional<OwnedKeyExpr> prefix(const char* text) { return *OwnedKeyExpr::try_from(text); }

// The upper 32 bits of `ntp` are seconds and the lower 32 a fraction of a second, so callers shift
// whole seconds left by 32.
Timestamp ts(std::uint64_t ntp, u128 id = 1) { return Timestamp(NTP64(ntp), *ID::from_u128(id)); }

TEST(MeasurementNameTest, StripsThePrefixChunkWise) {
  constexpr const char* kItself =
      ": the key is the prefix itself, which leaves nothing for a measurement name";
  constexpr const char* kGoesOn =
      ": the key goes on after the prefix without a `/`, so it is not beneath it";
  // Each refusal takes its own branch of measurement_name. With prefix "a/b", the key "a/bc/d"
  // starts with the same text but has "c" where the "/" must be, so it gets kGoesOn; "demo" is
  // shorter than its prefix and gets no added reason.
  struct {
    const char* name;
    const char* key;
    std::optional<OwnedKeyExpr> prefix;
    const char* measurement;  // nullptr: refused
    const char* why = "";     // what a refusal adds to its first sentence
  } cases[] = {
      {"no prefix", "demo/example/a", std::nullopt, "demo/example/a"},
      {"beneath the prefix", "demo/example/a/b", prefix("demo/example"), "a/b"},
      {"outside the prefix", "demo/other/a", prefix("demo/example"), nullptr},
      {"shorter than the prefix", "demo", prefix("demo/example"), nullptr},
      {"equal to the prefix", "demo/example", prefix("demo/example"), nullptr, kItself},
      {"prefix text but not its chunk", "a/bc/d", prefix("a/b"), nullptr, kGoesOn},
      {"non-ASCII after the prefix", "a/b\xC3\xA9", prefix("a/b"), nullptr, kGoesOn},
      {"one character beneath", "a/b/c", prefix("a/b"), "c"},
      {"backslash inside", "a\\b", std::nullopt, "a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = measurement_name(c.key, c.prefix);
    if (c.measurement) {
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      EXPECT_EQ(*m, c.measurement);
    } else {
      ASSERT_FALSE(m.has_value());
      // Compares the whole message, so a key merely outside the prefix, whose `why` is empty, is
      // also shown to get no explanation.
      EXPECT_EQ(m.error().message(),
                fmt::format("Received a Sample not starting with path_prefix '{}'{}",
                            c.prefix->as_str(), c.why));
    }
  }
}

TEST(MeasurementNameTest, RefusesNamesWithoutALineProtocolForm) {
  // Without a prefix the key is the name itself. The backslash is refused at the end, before a
  // comma and before a space, while "a\b" in the test above is accepted.
  for (const char* key : {"line\nbreak", "a\\", "a\\,b", "a\\ b", "x/y\n"}) {
    SCOPED_TRACE(key);
    auto m = measurement_name(key, std::nullopt);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(
        m.error().message().starts_with(fmt::format("Key '{}' cannot be stored in InfluxDb", key)));
  }
}

TEST(PointModelTest, PutAndDeleteLines) {
  // Fraction 2^31: half a second.
  const Timestamp t = ts((std::uint64_t{1672531200} << 32) | (std::uint64_t{1} << 31), 0x0A);
  // 2^31 of 2^32 is exactly half a second, so truncating to whole nanoseconds loses nothing here.
  EXPECT_EQ(point_time(t), static_cast<u128>(1672531200) * 1000000000 + 500000000);

  Value text(ZBuf::from_string("hi"), Encoding(*known_encoding_from_u64(0)));
  EXPECT_EQ(*put_point("a/b", t, text).line(),
            "a/b,kind=PUT timestamp=\"2023-01-01T00:00:00.500000000Z/0A\",encoding_prefix=0i,"
            "encoding_suffix=\"\",base64=false,value=\"hi\" 1672531200500000000");

  // 0xFF cannot occur in UTF-8, so the two bytes are stored as their base64 text "//4=" with
  // base64=true. The name's space is escaped in the line.
  Value binary(ZBuf(std::vector<std::uint8_t>{0xFF, 0xFE}),
               Encoding(*known_encoding_from_u64(20), ";charset=x"));
  EXPECT_EQ(*put_point("a b", t, binary).line(),
            "a\\ b,kind=PUT timestamp=\"2023-01-01T00:00:00.500000000Z/0A\",encoding_prefix=20i,"
            "encoding_suffix=\";charset=x\",base64=true,value=\"//4=\" 1672531200500000000");

  // InfluxDB tells points of one measurement and time apart by their tags, so kind=DEL keeps a
  // marker from overwriting a put with the same timestamp.
  EXPECT_EQ(*deletion_marker("a/b", t).line(),
            "a/b,kind=DEL timestamp=\"2023-01-01T00:00:00.500000000Z/0A\" 1672531200500000000");
}

TEST(PointModelTest, NumbersGetTheNumericField) {
  const Timestamp t = ts(std::uint64_t{1672531200} << 32, 0x0A);
  // `n` must be a known encoding number, as the lookup is dereferenced unchecked.
  const auto encoding = [](std::uint64_t n) { return Encoding(*known_encoding_from_u64(n)); };
  // A number needs both a listed encoding and a payload that is a JSON number as a whole.
  // 9007199254740993 is 2^53 + 1, which no double holds, so it rounds to 9007199254740992; 1e400
  // is beyond the range of a double and gives no field. The binary case is not UTF-8, so it is
  // stored as base64 and refused before its encoding is looked at.
  const struct {
    const char* name;
    std::string payload;
    Encoding encoding;
    const char* field;  // the numeric field's text in the line; null: none
  } cases[] = {
      {"empty encoding", "42", encoding(0), "42"},
      {"text/plain", "-17", encoding(3), "-17"},
      {"application/json", "21.5", encoding(5), "21.5"},
      {"text/json", "1e5", encoding(12), "100000"},
      {"application/integer", "-0", encoding(7), "-0"},
      {"application/float", "1.5E-3", encoding(8), "0.0015"},
      {"a suffix", "7", Encoding(KnownEncoding::AppJson, ";charset=utf-8"), "7"},
      {"an empty suffix", "7", Encoding(KnownEncoding::TextPlain, ""), "7"},
      {"beyond 2^53", "9007199254740993", encoding(7), "9007199254740992"},
      {"application/octet-stream", "42", encoding(1), nullptr},
      {"text/csv", "42", encoding(16), nullptr},
      {"application/xml", "42", encoding(9), nullptr},
      {"not a number", "hello", encoding(3), nullptr},
      {"a JSON object", R"({"t": 21.5})", encoding(5), nullptr},
      {"a quoted number", R"("1")", encoding(5), nullptr},
      {"spaces around", " 1 ", encoding(3), nullptr},
      {"too large", "1e400", encoding(8), nullptr},
      {"NaN", "NaN", encoding(8), nullptr},
      {"empty payload", "", encoding(0), nullptr},
      {"binary", std::string("\xff\x31"), encoding(0), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value value(ZBuf::from_string(c.payload), c.encoding);
    auto line = put_point("m", t, value, "number").line();
    ASSERT_TRUE(line.has_value());
    const auto at = line->find(",number=");
    if (c.field) {
      ASSERT_NE(at, std::string::npos) << *line;
      // ",number=" is 8 characters long and the last space stands before the point's time, so
      // ",number=42 1672531200000000000" yields "42".
      EXPECT_EQ(line->substr(at + 8, line->rfind(' ') - at - 8), c.field) << *line;
    } else {
      EXPECT_EQ(at, std::string::npos) << *line;
    }
    // The point is otherwise the one written without the field, and the field comes last
    auto plain = put_point("m", t, value).line();
    ASSERT_TRUE(plain.has_value());
    // Cutting from the field to the last space must leave the plain line. A field written after
    // the number would be cut as well, and the comparison would fail.
    EXPECT_EQ(c.field ? line->substr(0, at) + line->substr(line->rfind(' ')) : *line, *plain);
  }
  // A field name that the line protocol escapes
  Value number(ZBuf::from_string("3"), encoding(0));
  // The space closing the searched text shows that the value is exactly 3 and ends the fields.
  // Without an "i" suffix it is a float, so whole and fractional numbers share one field type,
  // which InfluxDB needs.
  EXPECT_TRUE(put_point("m", t, number, "a b,c=d").line()->find(R"(,a\ b\,c\=d=3 )") !=
              std::string::npos);
}

TEST(PointModelTest, PayloadTextOfSlicesAndEmptyPayloads) {
  ZBuf split = ZBuf::from_string("ab");
  // Two slices make the payload text depend on joining them in order.
  split.push_slice(ZBuf::from_string("cd").slices()[0]);
  auto p = payload_text(split);
  EXPECT_EQ(p.text, "abcd");
  EXPECT_FALSE(p.base64);
  auto empty = payload_text(ZBuf());
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.base64);
}

TEST(DecodePointTest, RebuildsValuesAndSkipsBadRows) {
  testing::LogCapture logs(log::plugin());
  // The values are the kind, timestamp, encoding prefix, encoding suffix, base64 flag and stored
  // text, in that order.
  OrmixPoint row{"PUT", "1970-01-01T00:00:01.000000000Z/01", 5, "", true, "//4="};
  auto r = decode_point("m", row);
  ASSERT_TRUE(r.has_value() && r->has_value());
  auto& [value, stamp] = **r;
  auto bytes = value.payload.contiguous();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.bytes().begin(), bytes.bytes().end()),
            (std::vector<std::uint8_t>{0xFF, 0xFE}));
  // An empty stored suffix builds the encoding from its prefix alone.
  EXPECT_FALSE(value.encoding.has_suffix_form());
  EXPECT_EQ(stamp.to_string(), "1970-01-01T00:00:01.000000000Z/01");

  OrmixPoint suffixed{"PUT", "1970-01-01T00:00:01Z/01", 3, ";x", false, "hi"};
  auto s = decode_point("m", suffixed);
  ASSERT_TRUE(s.has_value() && s->has_value());
  EXPECT_EQ((**s).first.encoding.suffix(), ";x");
  EXPECT_EQ((**s).first.payload.contiguous().as_string_view(), "hi");

  OrmixPoint unknown{"PUT", "1970-01-01T00:00:01Z/01", 21, "", false, "x"};
  auto u = decode_point("m", unknown);
  // An unknown encoding is an error of the call, whereas the two bad rows below succeed with an
  // empty optional, which lets a caller skip them.
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "Unknown encoding 21");

  OrmixPoint bad_base64{"PUT", "1970-01-01T00:00:01Z/01", 0, "", true, "!!"};
  auto b = decode_point("m", bad_base64);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->has_value());
  OrmixPoint bad_time{"PUT", "yesterday/01", 0, "", false, "x"};
  auto t = decode_point("m", bad_time);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->has_value());

  auto warnings = logs.messages(spdlog::level::warn);
  // Only the bad base64 and the bad time are logged; the unknown encoding returns its error
  // without a warning.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to decode ormix base64 Value from Influx point m "
                                      "with timestamp=\"1970-01-01T00:00:01Z/01\": "));
  EXPECT_EQ(warnings[1],
            "Failed to decode ormix Timestamp from Influx point m with timestamp=\"yesterday/01\": "
            "ParseTimestampError { cause: \"timestamp format is invalid\" }");
}

// RowTimestamps: the timestamps of a run of stored rows read as decode_row_timestamp reads
// each of them alone, whichever clock IDs follow one another.

// How one text reads: its timestamp's text, or "none".
std::string shown(const std::optional<Timestamp>& ts) { return ts ? ts->to_string() : "none"; }

TEST(RowTimestampsTest, ReadsEachTextAsAloneWithTheSameWarnings) {
  // The cases move in and out of the short path of read. "yesterday/01" matches the kept ID but
  // its time fails, so the full parse runs and logs the warning. "/01/01" is compared from the
  // first slash, as "01/01", and so does not match "01".
  const struct {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"one clock",
       {"1970-01-01T00:00:01.000000000Z/5B6F", "1970-01-01T00:00:02.5Z/5B6F",
        "1970-01-01T00:00:03Z/5B6F"}},
      {"clocks taking turns",
       {"1970-01-01T00:00:01Z/01", "1970-01-01T00:00:02Z/02", "1970-01-01T00:00:03Z/01",
        "1970-01-01T00:00:04Z/01"}},
      {"bad time with a known clock",
       {"1970-01-01T00:00:01Z/01", "yesterday/01", "1970-01-01T00:00:02Z/01"}},
      {"bad clocks after a good one",
       {"1970-01-01T00:00:01Z/01", "1970-01-01T00:00:02Z/1", "1970-01-01T00:00:03Z/",
        "1970-01-01T00:00:04Z/01/01", "1970-01-01T00:00:05Z/01"}},
      {"no slash", {"1970-01-01T00:00:01Z/01", "1970-01-01T00:00:02Z"}},
      {"bad first", {"x/01", "1970-01-01T00:00:01Z/01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> alone, together;
    std::vector<std::string> alone_warnings, together_warnings;
    {
      // Each run has a capture in its own block, which keeps its warnings apart from the other's.
      testing::LogCapture logs(log::plugin());
      for (const auto& text : c.texts) alone.push_back(shown(decode_row_timestamp("m", text)));
      alone_warnings = logs.messages(spdlog::level::warn);
    }
    {
      testing::LogCapture logs(log::plugin());
      // One object serves all texts of a case; a new one for each text would have no kept ID and
      // would test only the full parse.
      RowTimestamps timestamps;
      for (const auto& text : c.texts) together.push_back(shown(timestamps.read("m", text)));
      together_warnings = logs.messages(spdlog::level::warn);
    }
    EXPECT_EQ(together, alone);
    EXPECT_EQ(together_warnings, alone_warnings);
  }
}

TEST(RowTimestampsTest, DecodedPointsCarryTheTimestampOfTheirOwnRow) {
  // Shared by the three rows: the first keeps the ID of "0A", the second reuses it and parses just
  // its time, and the third has "0B" and is parsed in full.
  RowTimestamps timestamps;
  std::vector<std::string> got;
  for (const char* text :
       {"1970-01-01T00:00:01Z/0A", "1970-01-01T00:00:02Z/0A", "1970-01-01T00:00:03Z/0B"}) {
    OrmixPoint row{"PUT", text, 0, "", false, "v"};
    auto point = decode_point("m", row, timestamps);
    ASSERT_TRUE(point.has_value() && point->has_value());
    got.push_back((**point).second.to_string());
  }
  // The inputs have no fraction, but a timestamp's text shows nine digits.
  EXPECT_EQ(got, (std::vector<std::string>{"1970-01-01T00:00:01.000000000Z/0A",
                                           "1970-01-01T00:00:02.000000000Z/0A",
                                           "1970-01-01T00:00:03.000000000Z/0B"}));
}

}  // namespace
}  // namespace ormix::plugin
