// Hybrid-logical-clock timestamps: the NTP64 time, the clock ID, the Timestamp pair, their text
// forms and parsing, the reception timestamp of samples that arrive without one, and the
// RFC 3339 reading and writing shared with time ranges and query translation.
//
// All values here are immutable and safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "model/error.h"
#include "model/u128.h"

namespace ormix {

// The failure of parsing a Timestamp, an NTP64 or an ID from text.
struct ParseTimestampError {
  std::string cause;

  // `ParseTimestampError { cause: "<cause>" }`, with double quotes and backslashes in the cause
  // escaped by a backslash and control characters written as escapes (\n, \t, \u{1b}).
  std::string diagnostic() const;

  bool operator==(const ParseTimestampError&) const = default;
};

// A time as seconds (possibly negative) and nanoseconds (below 10^9) since the epoch, UTC.
struct EpochTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  bool operator==(const EpochTime&) const = default;
};

// The failures of reading an RFC 3339 date-time.
enum class Rfc3339Error {
  InvalidFormat,  // "timestamp format is invalid"
  InvalidDigit,   // "bad character where digit is expected"
  OutOfRange,     // "numeric component is out of range"
  LeapSecond,     // "leap seconds cannot be stored"
};

// The description of `e`, as quoted above.
std::string_view describe(Rfc3339Error e);

// The forms of RFC 3339 date-time that parse_rfc3339 reads. Each is YYYY-MM-DD, a separator,
// HH:MM:SS and an optional fraction after "."; they differ in the separator, the zone and the
// second 60. Neither UTC nor the Unix time has leap seconds: a second of 60 names no instant.
enum class Rfc3339Form {
  // A stored timestamp's time, as NTP64::to_string writes it: "T", and "Z" at the end. A
  // second of 60 reads as 59, the rule that stored texts have always been read by (to_string
  // never writes one).
  Stored,
  // A bound of a time range: "T", "t" or a blank, then optionally "Z" or "z"; no other zone.
  // A second of 60 fails with LeapSecond.
  Range,
  // A time given by a person: "T" or "t", then "Z", "z" or an offset from UTC, +HH:MM or
  // -HH:MM (-00:00 too), which the time is converted from. A second of 60 fails with
  // LeapSecond.
  Given,
};

// Reads an RFC 3339 date-time in `form`, UTC or converted to UTC. Times before
// 1970-01-01T00:00:00Z are out of range; fraction digits after the ninth are checked but
// ignored. The result lies in 1970 to 9999 (to 10000-01-01T23:59:59Z with an offset). Failures
// are checked in this order: layout, digits, ranges of the fields, zone, fraction, second 60.
std::expected<EpochTime, Rfc3339Error> parse_rfc3339(std::string_view text, Rfc3339Form form);

// Writes YYYY-MM-DDTHH:MM:SS, then "." and nine digits of `nanos` (always when
// `always_nine_digits`, otherwise only when `nanos` is not 0), then "Z". Times outside the years
// 0000 to 9999 are clamped to them, and `nanos` to 999999999.
std::string format_rfc3339(std::int64_t secs, std::uint32_t nanos, bool always_nine_digits);

// A time in NTP64 format: the upper 32 bits count the seconds since 1970-01-01T00:00:00Z, the
// lower 32 bits the fraction of the second in units of 2^-32 s. Ordered as unsigned numbers.
class NTP64 {
 public:
  constexpr NTP64() = default;
  constexpr explicit NTP64(std::uint64_t v) : value_(v) {}

  std::uint64_t as_u64() const { return value_; }
  // The whole seconds since the epoch.
  std::uint32_t as_secs() const { return static_cast<std::uint32_t>(value_ >> 32); }
  // The fraction of the second in nanoseconds, rounded down.
  std::uint32_t subsec_nanos() const {
    return static_cast<std::uint32_t>(((value_ & 0xffffffffu) * 1'000'000'000u) >> 32);
  }

  // The NTP64 of `secs` seconds and `nanos` nanoseconds since the epoch:
  // (secs << 32) + floor(nanos * 2^32 / 10^9) + 1. The 1 is always added, so one second exactly
  // is 2^32 + 1. Fails when `secs` is not below 2^32 or `nanos` not below 10^9.
  static Result<NTP64> from_duration(std::uint64_t secs, std::uint32_t nanos);

  // The RFC 3339 text of the time, UTC, with exactly nine fraction digits:
  // YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ (30 characters).
  std::string to_string() const;

  // Reads the text of an RFC 3339 date-time in `form` (by default the text written by to_string:
  // any number of fraction digits, or none; digits after the ninth are checked but ignored) and
  // converts it with from_duration. Fails with the description of the Rfc3339Error, or, for a
  // time after 2106-02-07T06:28:15.999999999Z, "date-time is beyond the range of NTP64".
  static std::expected<NTP64, ParseTimestampError> parse(std::string_view text,
                                                         Rfc3339Form form = Rfc3339Form::Stored);

  auto operator<=>(const NTP64&) const = default;

 private:
  std::uint64_t value_ = 0;
};

// The identifier of a clock: a non-zero unsigned 128-bit number. Its byte form is the number in
// little-endian order. Ordered as unsigned numbers.
class ID {
 public:
  static constexpr std::size_t kMaxSize = 16;

  // The ID of `v`; fails for 0.
  static Result<ID> from_u128(u128 v);

  u128 as_u128() const { return value_; }
  // The number of bytes up to and including the most significant non-zero byte (1 to 16).
  std::size_t size() const;

  // The first size() bytes of the byte form, each as two upper-case hexadecimal digits (the
  // value 1 is "01", the value 0x0A0B is "0B0A").
  std::string to_string() const;

  // Reads pairs of hexadecimal digits (either case) as the first bytes of the byte form. Fails
  // with the causes "Odd number of digits", "Invalid character '<c>' at position <i>", or
  // "Maximum ID size (16 bytes) exceeded: <n>" for more than 16 bytes and (with n = 0) for a
  // zero value, the empty text included.
  static std::expected<ID, ParseTimestampError> parse(std::string_view text);

  auto operator<=>(const ID&) const = default;

 private:
  explicit ID(u128 v) : value_(v) {}

  u128 value_;
};

// A hybrid-logical-clock timestamp: a time and the ID of the clock that made it. Ordered by
// time, then by id; a sample is older than another when its timestamp is smaller.
class Timestamp {
 public:
  Timestamp(NTP64 time, ID id) : time_(time), id_(id) {}

  NTP64 time() const { return time_; }
  const ID& id() const { return id_; }

  // "<time text>/<id text>", e.g. 1970-01-01T00:00:01.000000000Z/01.
  std::string to_string() const;

  // Splits the text at its first "/" and parses the time before it (in `form`, NTP64::parse)
  // and the id after it (further slashes included). Fails with the cause "No '/' found in
  // String" or the cause of the failing part.
  static std::expected<Timestamp, ParseTimestampError> parse(
      std::string_view text, Rfc3339Form form = Rfc3339Form::Stored);

  auto operator<=>(const Timestamp&) const = default;

 private:
  NTP64 time_;
  ID id_;
};

// NTP64 times that grow by whole nanoseconds, the resolution at which a storage keeps them
// (to_nanos): each time given is in a later nanosecond than every one given before, so no two
// share a nanosecond. Thread-safe.
class NanosecondClock {
 public:
  // `now` when its nanosecond is later than that of the last time given; else the first NTP64
  // time of the nanosecond after the last one's (past the last second NTP64 holds, a
  // nanosecond's worth of units after it).
  NTP64 next(NTP64 now);

 private:
  std::atomic<std::uint64_t> last_{0};
};

// The timestamp of a sample that arrives without one: the NTP64 of the wall clock, id 1, in a
// later nanosecond than every reception timestamp the process gave before (NanosecondClock),
// so that samples received at once on one key are all kept.
Timestamp reception_timestamp();

// The same for the wall-clock reading `now`. A reading before 1970 gives the first NTP64 time
// (1970-01-01T00:00:00Z), one after 2106-02-07T06:28:15.999999999Z the last one.
Timestamp reception_timestamp_at(std::chrono::system_clock::time_point now);

// The duration of `t` since the epoch in nanoseconds: seconds * 10^9 + subsec_nanos().
u128 to_nanos(NTP64 t);

}  // namespace ormix

template <>
struct fmt::formatter<ormix::NTP64> : fmt::formatter<std::string_view> {
  auto format(const ormix::NTP64& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<ormix::ID> : fmt::formatter<std::string_view> {
  auto format(const ormix::ID& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<ormix::Timestamp> : fmt::formatter<std::string_view> {
  auto format(const ormix::Timestamp& ts, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ts.to_string(), ctx);
  }
};
