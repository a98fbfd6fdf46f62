// Time ranges of the `_time` selector parameter: TimeExpr (a fixed time or now plus an offset),
// TimeBound, TimeRange, durations, and their text forms.
//
// [2023-01-01T00:00:00Z..now(-1h)[  start inclusive at a fixed time, end exclusive an hour ago
// ]now(-1d);12h]                    start exclusive a day ago, end inclusive twelve hours later
// [..]                              both bounds unbounded
//
// All types here are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "model/error.h"

namespace ormix {

// A time: fixed, or relative to the moment a query is run.
struct TimeExpr {
  // An absolute time, since the epoch, UTC; `nanos` below 10^9.
  struct Fixed {
    std::int64_t secs;
    std::uint32_t nanos;
    bool operator==(const Fixed&) const = default;
  };
  // Now plus `offset_secs` seconds (possibly negative or zero).
  struct Now {
    double offset_secs;
    bool operator==(const Now&) const = default;
  };

  std::variant<Fixed, Now> value;  // a default TimeExpr is the epoch

  // Reads "now()", "now(<duration>)" or "now(-<duration>)" (see parse_duration), or else an
  // RFC 3339 date-time in UTC (Rfc3339Form::Range: YYYY-MM-DD, "T", "t" or a blank, HH:MM:SS,
  // an optional fraction and an optional "Z" or "z"; years 1970 to 9999; no leap second, since
  // no time is stored in one). Fails with "Invalid time \"<text>\" (<cause>)", the cause being
  // the displayed error of the duration or of the date-time.
  static Result<TimeExpr> parse(std::string_view text);

  // "now()", "now(<offset>)" with the shortest decimal form of the offset, or the RFC 3339 form
  // of the fixed time (nine fraction digits when the nanoseconds are not 0). Every finite value
  // reads back equal.
  std::string to_string() const;

  bool operator==(const TimeExpr&) const = default;
};

// One end of a time range. `expr` is meaningless, and left at its default, when unbounded.
struct TimeBound {
  enum class Kind { Inclusive, Exclusive, Unbounded };
  Kind kind = Kind::Unbounded;
  TimeExpr expr;

  bool operator==(const TimeBound&) const = default;
};

// A range of times between two bounds.
struct TimeRange {
  TimeBound start;
  TimeBound end;

  // Reads "<open><start>..<end><close>" (either time may be empty: unbounded) or
  // "<open><time>;<duration><close>" (the end is the time plus the duration), where <open> is
  // "[" (inclusive) or "]" (exclusive) and <close> is "]" (inclusive) or "[" (exclusive).
  // Fails with an error whose message begins "Invalid TimeRange" (or is the error of a time or
  // duration inside). A fixed time plus a duration that is negative, not finite, or that goes
  // past the year 9999 is refused; so is an offset from now, or a duration added to one, that
  // is not finite or whose nanoseconds do not fit a signed 64-bit count (beyond
  // 9223372036.854775807 seconds either way).
  static Result<TimeRange> parse(std::string_view text);

  // The ".." form, which parse reads back equal (for finite offsets).
  std::string to_string() const;

  bool operator==(const TimeRange&) const = default;
};

// Reads a number of seconds: a decimal number (optional sign, digits, optional fraction and
// exponent) followed by an optional unit: u, ms, s, m, h, d or w. Fails with "Invalid duration
// \"<text>\" (<cause>)", or a message of its own for the empty text. The result may be
// infinite when the product overflows.
Result<double> parse_duration(std::string_view text);

}  // namespace ormix

template <>
struct fmt::formatter<ormix::TimeExpr> : fmt::formatter<std::string_view> {
  auto format(const ormix::TimeExpr& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<ormix::TimeRange> : fmt::formatter<std::string_view> {
  auto format(const ormix::TimeRange& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};
