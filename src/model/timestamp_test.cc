// Tests of NTP64, ID and Timestamp: conversions, text forms, parsing and its failures, the
// text round trip, ordering, and the reception timestamp.
#include "model/timestamp.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ormix {
namespace {

// One second in NTP64 units, so `n * kSecond` is n whole seconds and `kSecond >> 1` half a second.
// The tests of the upper limit also use it as a plain count of seconds: 2^32 is the first count
// that no longer fits the upper half.
constexpr std::uint64_t kSecond = std::uint64_t{1} << 32;

// Takes the ID out of the result unchecked, so `v` must not be 0, for which from_u128 gives a
// failure and no ID.
ID id(u128 v) { return *ID::from_u128(v); }

// Expected times carry the 1 that from_duration adds, so even the epoch reads as 1 and not 0. One
// nanosecond is floor(2^32 / 10^9) = 4 units, plus 1. For 999999999 ns the floor is 0xfffffffb, so
// the largest time a text can give ends in 0xfffffffc. IDs are read lowest byte first: "0aff" is
// the bytes 0a, ff and so the number 0xff0a, and "0100" is 1.
TEST(TimestampTest, ParsesTexts) {
  struct {
    const char* name;
    const char* text;
    std::uint64_t time;
    u128 id;
  } cases[] = {
      {"one second", "1970-01-01T00:00:01Z/01", kSecond + 1, 1},
      {"half second", "2023-01-01T00:00:00.5Z/0A", 1'672'531'200 * kSecond + (kSecond >> 1) + 1,
       10},
      {"epoch", "1970-01-01T00:00:00Z/01", 1, 1},
      {"nine digits", "1970-01-01T00:00:00.000000001Z/01", 4 + 1, 1},
      {"digits after the ninth ignored", "1970-01-01T00:00:00.0000000019999Z/01", 4 + 1, 1},
      {"dot without digits", "1970-01-01T00:00:00.Z/01", 1, 1},
      {"leap second reads as 59", "2016-12-31T23:59:60Z/01", 1'483'228'799 * kSecond + 1, 1},
      {"leap day", "2024-02-29T00:00:00Z/01", 1'709'164'800 * kSecond + 1, 1},
      {"last NTP64 second", "2106-02-07T06:28:15.999999999Z/01",
       0xffffffffull * kSecond + 0xfffffffbull + 1, 1},
      {"lower-case id", "1970-01-01T00:00:00Z/0aff", 1, 0xff0a},
      {"largest id", "1970-01-01T00:00:00Z/ffffffffffffffffffffffffffffffff", 1, ~u128{0}},
      {"id with high zero bytes", "1970-01-01T00:00:00Z/0100", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ts = Timestamp::parse(c.text);
    // Stops the test here on a failure, since the lines below dereference `ts`.
    ASSERT_TRUE(ts.has_value()) << ts.error().cause;
    EXPECT_EQ(ts->time().as_u64(), c.time);
    EXPECT_TRUE(ts->id().as_u128() == c.id);
  }
}

// Each row breaks one part and keeps the other valid, so the cause can only come from the broken
// part. The ID rows need an even number of digits to get past the odd-length failure: "01/2" has
// four characters and fails at its slash, and "'0" has a 0 added for the same reason. The byte
// 0x01 is followed by a separate "0" literal because "\x010" would be read as one escape.
TEST(TimestampTest, RefusesTexts) {
  struct {
    const char* name;
    // A std::string, because some rows are built by concatenation or with an explicit length.
    std::string text;
    const char* cause;
  } cases[] = {
      {"no slash", "1970-01-01T00:00:01Z", "No '/' found in String"},
      {"empty", "", "No '/' found in String"},
      {"empty id", "1970-01-01T00:00:01Z/", "Maximum ID size (16 bytes) exceeded: 0"},
      {"zero id", "1970-01-01T00:00:01Z/0000", "Maximum ID size (16 bytes) exceeded: 0"},
      {"17-byte id", "1970-01-01T00:00:01Z/" + std::string(34, '1'),
       "Maximum ID size (16 bytes) exceeded: 17"},
      {"odd id", "1970-01-01T00:00:01Z/abc", "Odd number of digits"},
      {"bad id digit", "1970-01-01T00:00:01Z/0g", "Invalid character 'g' at position 1"},
      {"slash in id", "1970-01-01T00:00:01Z/01/2", "Invalid character '/' at position 2"},
      {"quote in id", "1970-01-01T00:00:01Z/'0", "Invalid character '\\'' at position 0"},
      {"control byte in id", std::string("1970-01-01T00:00:01Z/\x01", 22) + "0",
       "Invalid character '\\u{1}' at position 0"},
      {"non-ASCII byte in id", "1970-01-01T00:00:01Z/\xc3\xa9",
       "Invalid character '\\u{c3}' at position 0"},
      {"blank for T", "1970-01-01 00:00:01Z/01", "timestamp format is invalid"},
      {"no Z", "1970-01-01T00:00:01/01", "timestamp format is invalid"},
      {"zone offset", "1970-01-01T00:00:01+01:00/01", "timestamp format is invalid"},
      {"too short", "1970-01-01T00:00Z/01", "timestamp format is invalid"},
      {"misplaced dash", "1970-0101-T00:00:01Z/01", "timestamp format is invalid"},
      {"misplaced colon", "1970-01-01T00:0:001Z/01", "timestamp format is invalid"},
      {"comma for dot", "1970-01-01T00:00:01,5Z/01", "timestamp format is invalid"},
      {"letter in year", "197a-01-01T00:00:01Z/01", "bad character where digit is expected"},
      {"letter in fraction", "1970-01-01T00:00:01.5aZ/01", "bad character where digit is expected"},
      {"Z inside fraction", "1970-01-01T00:00:01.5Z5Z/01", "bad character where digit is expected"},
      {"before 1970", "1969-12-31T23:59:59Z/01", "numeric component is out of range"},
      {"hour 24", "1970-01-01T24:00:00Z/01", "numeric component is out of range"},
      {"minute 60", "1970-01-01T00:60:00Z/01", "numeric component is out of range"},
      {"second 61", "1970-01-01T00:00:61Z/01", "numeric component is out of range"},
      {"month 13", "1970-13-01T00:00:00Z/01", "numeric component is out of range"},
      {"month 0", "1970-00-01T00:00:00Z/01", "numeric component is out of range"},
      {"day 0", "1970-01-00T00:00:00Z/01", "numeric component is out of range"},
      {"29 February of a common year", "2023-02-29T00:00:00Z/01",
       "numeric component is out of range"},
      {"29 February of 2100", "2100-02-29T00:00:00Z/01", "numeric component is out of range"},
      {"past NTP64", "2106-02-07T06:28:16Z/01", "date-time is beyond the range of NTP64"},
      {"year 9999", "9999-12-31T23:59:59Z/01", "date-time is beyond the range of NTP64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ts = Timestamp::parse(c.text);
    // error() may only be read when there is no value, so an accepted text ends the test and
    // prints what it was read as.
    ASSERT_FALSE(ts.has_value()) << ts->to_string();
    EXPECT_EQ(ts.error().cause, c.cause);
  }
}

// These times are built from raw units without from_duration, so nothing is added to them.
// Nanoseconds round down: a single unit is about 0.23 ns and prints as nine zeros, and the
// fraction 0xffffffff prints as 999999999 without carrying into the next second.
TEST(TimestampTest, FormatsTexts) {
  struct {
    const char* name;
    std::uint64_t time;
    u128 id;
    const char* text;
  } cases[] = {
      {"one second and one unit", kSecond + 1, 1, "1970-01-01T00:00:01.000000000Z/01"},
      {"half second", kSecond >> 1, 0x0a0b, "1970-01-01T00:00:00.500000000Z/0B0A"},
      {"zero", 0, 0xff, "1970-01-01T00:00:00.000000000Z/FF"},
      {"largest", ~std::uint64_t{0}, ~u128{0},
       "2106-02-07T06:28:15.999999999Z/FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {"2023", 1'672'531'200 * kSecond + (kSecond >> 1) + 1, 10,
       "2023-01-01T00:00:00.500000000Z/0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timestamp ts(NTP64(c.time), id(c.id));
    EXPECT_EQ(ts.to_string(), c.text);
    // The fmt formatter must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", ts), c.text);
    EXPECT_EQ(ts.time().to_string().size(), 30u);
  }
}

// Formatting a time and reading it back gives
// (s << 32) + floor(floor(f * 10^9 / 2^32) * 2^32 / 10^9) + 1, between 4 units below and 1 above
// the time, and formatting the result again gives the same text.
TEST(TimestampTest, TextRoundTripRounding) {
  // Values around the points where rounding changes. A nanosecond is about 4.29 units, so
  // fractions 0 to 4 lie in nanosecond 0 and 5 is the first in nanosecond 1. The last few surround
  // 0xfffffffc, the first unit of nanosecond 999999999.
  std::vector<std::uint64_t> fractions = {
      0,          1,          2,          3,          4,          5,         0x7fffffff,
      0x80000000, 0x80000001, 0xfffffffb, 0xfffffffc, 0xfffffffe, 0xffffffff};
  // `n` is 64 bits wide so that the shift by 32 below does not overflow: 999999999 is below 2^30,
  // which keeps the product below 2^62.
  for (std::uint64_t n : {1, 10, 333'333'333, 999'999'999}) {
    // Rounded down, this lies just before nanosecond `n` starts, and the next unit is the first
    // inside it. For n = 10 it is 42, which still reads as 9 ns, while 43 reads as 10 ns. This is
    // why from_duration adds 1: without it the text would lose a nanosecond on each round trip.
    std::uint64_t f = (n << 32) / 1'000'000'000;
    for (std::uint64_t d : {f - 1, f, f + 1}) fractions.push_back(d & 0xffffffff);
  }
  // The fixed seed gives the same fractions on every run, so a failure can be repeated.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 5000; ++i) fractions.push_back(random() & 0xffffffff);

  for (std::uint64_t secs :
       {std::uint64_t{0}, std::uint64_t{1'700'000'000}, std::uint64_t{0xffffffff}}) {
    for (std::uint64_t f : fractions) {
      NTP64 time((secs << 32) | f);
      std::string text = time.to_string();
      auto back = NTP64::parse(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().cause;
      // Works the round trip out in integers, apart from the code under test. The shift right
      // gives whole nanoseconds and drops the rest, so the shift left does not undo it. Both
      // products stay below 2^62. For f = 17: 3 ns, then floor(12.88) = 12, then 13.
      std::uint64_t expected =
          (secs << 32) + (((f * 1'000'000'000) >> 32) << 32) / 1'000'000'000 + 1;
      ASSERT_EQ(back->as_u64(), expected) << text;
      // The unsigned difference wraps when the time read back is smaller, and the cast turns it
      // into a small negative number. Fraction 17 comes back as 13, a delta of -4. Fraction
      // 0x80000000 is exactly 500000000 ns and comes back one unit higher, a delta of 1.
      auto delta = static_cast<std::int64_t>(back->as_u64() - time.as_u64());
      ASSERT_GE(delta, -4) << text;
      ASSERT_LE(delta, 1) << text;
      ASSERT_EQ(back->to_string(), text);
    }
  }
  EXPECT_EQ(NTP64::parse(NTP64(0).to_string())->as_u64(), 1u);
  // This time is the last unit of second 0. Its text ends in .999999999, which reads back as
  // 0xfffffffc, three units lower and still in the same second.
  EXPECT_EQ(NTP64::parse(NTP64(0xffffffff).to_string())->as_u64(), 0xffffffffu - 3);
}

// Checks the split into seconds and nanoseconds against to_nanos, then the limits of
// from_duration.
TEST(TimestampTest, Durations) {
  struct {
    const char* name;
    std::uint64_t time;
    std::uint32_t secs;
    std::uint32_t nanos;
    u128 total_nanos;
  } cases[] = {
      {"zero", 0, 0, 0, 0},
      {"half second", kSecond + (kSecond >> 1), 1, 500'000'000, 1'500'000'000},
      {"one unit rounds down", 1, 0, 0, 0},
      {"largest", ~std::uint64_t{0}, 0xffffffff, 999'999'999,
       u128{0xffffffff} * 1'000'000'000 + 999'999'999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NTP64 t(c.time);
    EXPECT_EQ(t.as_secs(), c.secs);
    EXPECT_EQ(t.subsec_nanos(), c.nanos);
    EXPECT_TRUE(to_nanos(t) == c.total_nanos);
  }

  EXPECT_EQ(NTP64::from_duration(1, 0)->as_u64(), kSecond + 1);
  EXPECT_EQ(NTP64::from_duration(0, 500'000'000)->as_u64(), (kSecond >> 1) + 1);
  EXPECT_EQ(NTP64::from_duration(0xffffffff, 999'999'999)->as_u64(),
            0xffffffffull * kSecond + 0xfffffffbull + 1);
  // Both limits are exclusive. 10^9 nanoseconds are refused, not carried over into the next
  // second.
  EXPECT_FALSE(NTP64::from_duration(kSecond, 0).has_value());
  EXPECT_FALSE(NTP64::from_duration(0, 1'000'000'000).has_value());
}

// The size is set by the highest non-zero byte, and zero bytes below it are kept. 0x010001 has
// three bytes, while 1 << 120 sets only the sixteenth, so its text is fifteen pairs of 00 and then
// 01.
TEST(TimestampTest, Ids) {
  struct {
    const char* name;
    u128 value;
    std::size_t size;
    const char* text;
  } cases[] = {
      {"one", 1, 1, "01"},
      {"two bytes", 0x0102, 2, "0201"},
      {"hex letters", 0x0a0b, 2, "0B0A"},
      {"inner zero byte", 0x010001, 3, "010001"},
      {"largest", ~u128{0}, 16, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {"top byte only", u128{1} << 120, 16, "00000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ID v = id(c.value);
    EXPECT_EQ(v.size(), c.size);
    EXPECT_EQ(v.to_string(), c.text);
    EXPECT_TRUE(ID::parse(c.text)->as_u128() == c.value);
  }
  EXPECT_FALSE(ID::from_u128(0).has_value());
}

TEST(TimestampTest, Ordering) {
  // Has the larger ID but the smaller time, so the comparison below would fail if the ID were
  // compared before the time.
  Timestamp older(NTP64(5), id(2));
  Timestamp same_time_id1(NTP64(7), id(1));
  Timestamp same_time_id2(NTP64(7), id(2));
  EXPECT_LT(same_time_id1, same_time_id2);
  EXPECT_LT(older, same_time_id1);
  EXPECT_EQ(same_time_id2, Timestamp(NTP64(7), id(2)));
  // The right-hand value has the top bit set and would be negative as a signed number, so this
  // fails if times are compared as signed.
  EXPECT_LT(NTP64(0x7fffffffffffffff), NTP64(0x8000000000000000));
  // The same check for IDs, with both values above the low 64 bits, so that a comparison of the
  // low halves alone would find them equal.
  EXPECT_LT(id(u128{1} << 64), id(u128{1} << 127));
}

TEST(TimestampTest, Diagnostic) {
  struct {
    const char* name;
    // A std::string, so that a cause can hold a zero byte. The last row passes its length of 4
    // because construction from a plain literal would stop at that byte.
    std::string cause;
    const char* text;
  } cases[] = {
      {"plain", "No '/' found in String",
       "ParseTimestampError { cause: \"No '/' found in String\" }"},
      {"quote and backslash", "a\"b\\c", "ParseTimestampError { cause: \"a\\\"b\\\\c\" }"},
      {"controls", std::string("\n\t\x1b\0", 4),
       "ParseTimestampError { cause: \"\\n\\t\\u{1b}\\0\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseTimestampError{c.cause}.diagnostic(), c.text);
  }
}

// The first two rows both expect the time 1, which holds only while reception_timestamp_at gives a
// time that depends on its argument alone. If it went through the NanosecondClock, the second row
// would get a later nanosecond. The last row is 2^32 seconds, one past the end, and is held at
// 0xffffffff seconds and 999999999 ns.
TEST(TimestampTest, ReceptionTimestamp) {
  using namespace std::chrono;
  struct {
    const char* name;
    system_clock::time_point now;
    std::uint64_t time;
  } cases[] = {
      {"epoch", system_clock::time_point{}, 1},
      {"before 1970", system_clock::time_point{} - seconds(10), 1},
      {"one and a half second", system_clock::time_point{} + milliseconds(1500),
       kSecond + (kSecond >> 1) + 1},
      {"after 2106", system_clock::time_point{} + seconds(kSecond),
       0xffffffffull * kSecond + 0xfffffffbull + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timestamp ts = reception_timestamp_at(c.now);
    EXPECT_EQ(ts.time().as_u64(), c.time);
    EXPECT_TRUE(ts.id().as_u128() == 1);
  }

  // The wall clock is read before and after the call, and the timestamp must fall between the
  // readings, with one nanosecond of slack below. The 1 unit added by from_duration does not move
  // a time into a later nanosecond. The upper bound needs the process-wide clock not to be ahead
  // of the wall clock, as reception_timestamp then gives the nanosecond after the last one given.
  auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  Timestamp now = reception_timestamp();
  auto after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(to_nanos(now.time()), static_cast<u128>(before - 1));
  EXPECT_LE(to_nanos(now.time()), static_cast<u128>(after));
}

// Samples received at once on several threads get reception timestamps in distinct
// nanoseconds, so that a storage keeps each of them.
TEST(TimestampTest, ConcurrentReceptionTimestampsFallOnDistinctNanoseconds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  // One list for each thread, so the threads share no container and need no lock. The outer vector
  // has its full size from the start and must not grow while they run, as that would invalidate
  // their references.
  std::vector<std::vector<u128>> seen(kThreads);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    // Capturing `mine` by reference refers to the element of `seen`, not to the loop variable, so
    // it stays valid after the iteration ends.
    threads.emplace_back([&mine] {
      mine.reserve(kPerThread);
      // Compares nanoseconds and not raw units: about four units share a nanosecond, so distinct
      // NTP64 values could still collide in a storage.
      for (int i = 0; i < kPerThread; ++i) mine.push_back(to_nanos(reception_timestamp().time()));
    });
  }
  // The lists may be read only after the join, which makes the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  std::vector<u128> all;
  for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
  // Sorting puts equal values next to each other, which adjacent_find needs to find any duplicate
  // among the 160000.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "two reception timestamps share a nanosecond";
}

// Writing covers more years than reading: -1 second gives a 1969 text, which parse_rfc3339 refuses
// as before 1970. The extreme 64-bit seconds are clamped to the first and last second of the years
// 0000 to 9999.
TEST(Rfc3339Test, FormatsAndReads) {
  struct {
    const char* name;
    std::int64_t secs;
    std::uint32_t nanos;
    bool nine;
    const char* text;
  } cases[] = {
      {"whole second", 1'680'344'430, 0, false, "2023-04-01T10:20:30Z"},
      {"half second", 1'680'344'430, 500'000'000, false, "2023-04-01T10:20:30.500000000Z"},
      {"nine zeros", 0, 0, true, "1970-01-01T00:00:00.000000000Z"},
      {"year 9999", 253'402'300'799, 999'999'999, true, "9999-12-31T23:59:59.999999999Z"},
      {"before the epoch", -1, 0, false, "1969-12-31T23:59:59Z"},
      {"clamped high", INT64_MAX, 0, false, "9999-12-31T23:59:59Z"},
      {"clamped low", INT64_MIN, 0, false, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339(c.secs, c.nanos, c.nine), c.text);
  }
}

// What each form of RFC 3339 date-time reads a text as: the stored form of timestamps, the
// range form of selectors, and the given form of the tool's --timestamp.
TEST(Rfc3339Test, ReadsEachForm) {
  using enum Rfc3339Form;
  using enum Rfc3339Error;
  constexpr std::int64_t k2024 = 1'704'067'200;            // 2024-01-01T00:00:00Z
  constexpr std::int64_t k2026 = 1'798'624'800;            // 2026-12-30T10:00:00Z
  constexpr std::int64_t kLast59 = 1'483'228'799;          // 2016-12-31T23:59:59Z
  // The last second that format_rfc3339 writes without clamping. A given time with a negative
  // offset can be read as up to 23:59 hours later than this.
  constexpr std::int64_t kLastWritable = 253'402'300'799;  // 9999-12-31T23:59:59Z
  struct {
    const char* name;
    const char* text;
    Rfc3339Form form;
    // Holds either the time or the error, so one comparison covers both the rows that succeed and
    // those that fail.
    std::expected<EpochTime, Rfc3339Error> expected;
  } cases[] = {
      // Stored: as NTP64::to_string writes it
      {"stored", "2024-01-01T00:00:00.000000001Z", Stored, EpochTime{k2024, 1}},
      {"stored leap second reads as 59", "2016-12-31T23:59:60Z", Stored, EpochTime{kLast59, 0}},
      {"stored lower-case t", "2024-01-01t00:00:00Z", Stored, std::unexpected(InvalidFormat)},
      {"stored lower-case z", "2024-01-01T00:00:00z", Stored, std::unexpected(InvalidFormat)},
      {"stored blank for T", "2023-04-01 10:20:30Z", Stored, std::unexpected(InvalidFormat)},
      {"stored offset", "2024-01-01T00:00:00+00:00", Stored, std::unexpected(InvalidFormat)},
      // Range: a blank for T, Z optional, no offset, no leap second
      {"range with a blank", "2023-04-01 10:20:30", Range, EpochTime{1'680'344'430, 0}},
      {"range without Z", "2023-04-01T10:20:30.25", Range, EpochTime{1'680'344'430, 250'000'000}},
      {"range year 9999", "9999-12-31T23:59:59Z", Range, EpochTime{kLastWritable, 0}},
      {"range lower case", "2024-01-01t00:00:00z", Range, EpochTime{k2024, 0}},
      {"range offset", "2023-04-01T10:20:30+00:00", Range, std::unexpected(InvalidFormat)},
      {"range leap second", "2016-12-31T23:59:60Z", Range, std::unexpected(LeapSecond)},
      {"range leap second, no Z", "2016-12-31 23:59:60.5", Range, std::unexpected(LeapSecond)},
      // Given: T or t, then Z, z or an offset, converted to UTC; no leap second
      {"given Z", "2024-01-01T00:00:00Z", Given, EpochTime{k2024, 0}},
      {"given lower case", "2024-01-01t00:00:00.5z", Given, EpochTime{k2024, 500'000'000}},
      {"given +01:00", "2026-12-30T11:00:00+01:00", Given, EpochTime{k2026, 0}},
      {"given -05:30", "2026-12-30T04:30:00-05:30", Given, EpochTime{k2026, 0}},
      {"given +00:00", "2026-12-30T10:00:00+00:00", Given, EpochTime{k2026, 0}},
      {"given -00:00", "2026-12-30T10:00:00.123456789-00:00", Given, EpochTime{k2026, 123456789}},
      {"given offset back over a leap day", "2024-03-01T00:30:00+01:00", Given,
       EpochTime{1'709'249'400, 0}},
      {"given offset into the next year", "2026-12-31T23:30:00-01:00", Given,
       EpochTime{1'798'763'400, 0}},
      {"given 1969 that is 1970 in UTC", "1969-12-31T23:30:00-01:00", Given, EpochTime{1800, 0}},
      {"given 1970 that is 1969 in UTC", "1970-01-01T00:30:00+01:00", Given,
       std::unexpected(OutOfRange)},
      {"given 1968", "1968-12-31T23:30:00-23:59", Given, std::unexpected(OutOfRange)},
      {"given past 9999 in UTC", "9999-12-31T23:59:59-01:00", Given,
       EpochTime{kLastWritable + 3600, 0}},
      {"given without a zone", "2024-01-01T00:00:00", Given, std::unexpected(InvalidFormat)},
      {"given blank for T", "2024-01-01 00:00:00Z", Given, std::unexpected(InvalidFormat)},
      {"given offset without colon", "2024-01-01T00:00:00+0100", Given,
       std::unexpected(InvalidFormat)},
      {"given offset of one hour digit", "2024-01-01T00:00:00+1:00", Given,
       std::unexpected(InvalidFormat)},
      {"given offset and Z", "2024-01-01T00:00:00+01:00Z", Given, std::unexpected(InvalidFormat)},
      {"given offset hours only", "2024-01-01T00:00:00+01", Given, std::unexpected(InvalidFormat)},
      {"given letter in offset", "2024-01-01T00:00:00+0a:00", Given, std::unexpected(InvalidDigit)},
      {"given letter in fraction", "2024-01-01T00:00:00.5a+01:00", Given,
       std::unexpected(InvalidDigit)},
      {"given offset hour 24", "2024-01-01T00:00:00+24:00", Given, std::unexpected(OutOfRange)},
      {"given offset minute 60", "2024-01-01T00:00:00-01:60", Given, std::unexpected(OutOfRange)},
      {"given leap second", "2016-12-31T23:59:60.5Z", Given, std::unexpected(LeapSecond)},
      {"given second 60 at any minute", "2024-01-01T00:00:60Z", Given, std::unexpected(LeapSecond)},
      {"given leap second with an offset", "2017-01-01T00:59:60+01:00", Given,
       std::unexpected(LeapSecond)},
      {"given second 61", "2016-12-31T23:59:61Z", Given, std::unexpected(OutOfRange)},
      {"given leap second, bad layout first", "2016-12-31T23:59:60,5Z", Given,
       std::unexpected(InvalidFormat)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An offset is subtracted from the local time: 11:00 at +01:00 and 04:30 at -05:30 are both
    // 10:00 UTC. The 1970 limit applies to the result, so 1969-12-31T23:30:00-01:00 is accepted as
    // second 1800, while 1970-01-01T00:30:00+01:00 is out of range. A comma before the fraction is
    // a layout failure and is reported ahead of the second 60 in the same text.
    EXPECT_EQ(parse_rfc3339(c.text, c.form), c.expected);
  }
}

// An offset names the same instant as the UTC text of the time it is ahead of or behind:
// every offset, at times around midnight and the turn of a year.
TEST(Rfc3339Test, OffsetsNameTheUtcInstant) {
  // In order: the epoch, the last second of its day, the start of 29 February 2000, the last
  // seconds of 2016 and of 2026, and the last second that NTP64 holds.
  const std::int64_t instants[] = {
      0, 86'399, 951'782'400, 1'483'228'799, 1'798'761'599, 4'294'967'295};
  std::mt19937 random(7);
  for (std::int64_t utc : instants) {
    // Goes from -23:59 up to at most +23:59 in random steps of 1 to 37 minutes. The generator runs
    // on from one instant to the next, and its fixed seed makes the sample repeatable.
    for (int minutes = -(23 * 60 + 59); minutes <= 23 * 60 + 59; minutes += 1 + random() % 37) {
      // Below 0 for the first instants with a negative offset, so the text is dated 1969 and is
      // accepted only if the offset is applied before the 1970 limit.
      std::int64_t local = utc + minutes * 60;
      std::string text = format_rfc3339(local, 250'000'000, /*always_nine_digits=*/false);
      text.pop_back();  // the Z
      // The sign is written separately because the hours alone can lose it: -30 minutes divided by
      // 60 is 0, yet the text must be -00:30.
      text += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                          std::abs(minutes) % 60);
      SCOPED_TRACE(text);
      // Offsets are whole minutes, so the fraction must come through unchanged.
      EXPECT_EQ(parse_rfc3339(text, Rfc3339Form::Given), (EpochTime{utc, 250'000'000}));
    }
  }
}

// The tool's --timestamp reads its texts in the given form, stored texts in the stored form.
TEST(Rfc3339Test, TimestampsInTheGivenForm) {
  // The form applies to the time before the slash. The zone is not kept: to_string writes the UTC
  // time, and the ID in upper case.
  auto given = Timestamp::parse("2026-12-30T11:00:00.5+01:00/0a", Rfc3339Form::Given);
  ASSERT_TRUE(given) << given.error().cause;
  EXPECT_EQ(given->to_string(), "2026-12-30T10:00:00.500000000Z/0A");
  EXPECT_EQ(NTP64::parse("2016-12-31T23:59:60.5Z", Rfc3339Form::Given),
            std::unexpected(ParseTimestampError{"leap seconds cannot be stored"}));
  EXPECT_EQ(Timestamp::parse("2016-12-31T23:59:60Z/01", Rfc3339Form::Given).error().cause,
            "leap seconds cannot be stored");
  // 07:28:15 at +01:00 is 06:28:15 UTC, the last second NTP64 holds, so the limit is applied to
  // the converted time and not to the written one. The next check is one second past it.
  EXPECT_EQ(NTP64::parse("2106-02-07T07:28:15+01:00", Rfc3339Form::Given).value().as_secs(),
            0xffffffffu);
  EXPECT_EQ(NTP64::parse("2106-02-07T06:28:16+00:00", Rfc3339Form::Given),
            std::unexpected(ParseTimestampError{"date-time is beyond the range of NTP64"}));
  // The stored form, the default, keeps to the text that to_string writes
  EXPECT_EQ(NTP64::parse("2026-12-30T11:00:00+01:00"),
            std::unexpected(ParseTimestampError{"timestamp format is invalid"}));
}

}  // namespace
}  // namespace ormix
