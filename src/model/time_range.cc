// Reading and writing time ranges, time expressions and durations.
#include "model/time_range.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "model/timestamp.h"
#include "model/u128.h"

namespace ormix {
namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
// 9999-12-31T23:59:59Z, the last second that RFC 3339 can write.
constexpr std::int64_t kMaxFixedSecs = 253'402'300'799;

// Whether `secs` seconds are finite and their nanoseconds fit a signed 64-bit count (at most
// 9223372036.854775807 seconds either way), as the server reads the offsets from now.
bool fits_nanos(double secs) { return std::isfinite(secs) && std::fabs(secs) * 1e9 < 0x1p63; }

// Refuses the range `range` when `t` is now plus an offset that does not fit (see fits_nanos).
Result<void> check_offset(const TimeExpr& t, std::string_view range) {
  const auto* now = std::get_if<TimeExpr::Now>(&t.value);
  if (now == nullptr || fits_nanos(now->offset_secs)) return {};
  return fail(
      "Invalid TimeRange (an offset from now must be finite and at most 9223372036.854775807 "
      "seconds either way): {}",
      range);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal floating-point number: [+-] digits [. digits] [(e|E) [+-] digits], with
// digits on at least one side of the dot. A value too large for a double reads as infinite,
// one too small as zero. Fails with the description of the fault.
std::expected<double, std::string_view> read_float(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  constexpr std::string_view kInvalid = "invalid float literal";
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    ++i;
  }
  std::size_t int_begin = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  std::size_t int_end = i, frac_begin = i, frac_end = i;
  if (i < text.size() && text[i] == '.') {
    frac_begin = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    frac_end = i;
  }
  if (int_end == int_begin && frac_end == frac_begin) return std::unexpected(kInvalid);
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    std::size_t exp_begin = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    if (i == exp_begin) return std::unexpected(kInvalid);
    if (negative_exponent) exponent = -exponent;
  }
  if (i != text.size()) return std::unexpected(kInvalid);

  // from_chars reads the same grammar, but not a leading "+".
  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the first significant digit tells overflow from underflow.
    std::int64_t magnitude = 0;
    std::size_t k = int_begin;
    while (k < int_end && text[k] == '0') ++k;
    if (k < int_end) {
      magnitude = static_cast<std::int64_t>(int_end - k) - 1;
    } else {
      k = frac_begin;
      while (k < frac_end && text[k] == '0') ++k;
      magnitude = -static_cast<std::int64_t>(k - frac_begin) - 1;
    }
    value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
  }
  if (ec != std::errc() || end != number.data() + number.size()) return std::unexpected(kInvalid);
  return value;
}

// The seconds and nanoseconds (rounded to the nearest, halves up) of `d`, which lies in
// [0, 2^52); exact, as `d` is split through its binary digits.
std::pair<std::uint64_t, std::uint32_t> split_seconds(double d) {
  if (d < 1e-10) return {0, 0};
  int exp2 = 0;
  double m = std::frexp(d, &exp2);  // d = m * 2^exp2, m in [0.5, 1)
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
  int shift = 53 - exp2;  // d = mantissa / 2^shift, 0 < shift <= 87 here
  if (shift <= 0) return {mantissa << -shift, 0};
  u128 whole = u128{mantissa} >> shift;
  u128 frac = u128{mantissa} & ((u128{1} << shift) - 1);
  u128 nanos = (frac * kNanosPerSec + (u128{1} << (shift - 1))) >> shift;
  auto secs = static_cast<std::uint64_t>(whole);
  if (nanos >= kNanosPerSec) return {secs + 1, static_cast<std::uint32_t>(nanos - kNanosPerSec)};
  return {secs, static_cast<std::uint32_t>(nanos)};
}

// The time `t` plus `duration` seconds, for the end of a "<time>;<duration>" range `range`.
Result<TimeExpr> add_duration(const TimeExpr& t, double duration, std::string_view range) {
  if (const auto* now = std::get_if<TimeExpr::Now>(&t.value)) {
    if (!fits_nanos(duration)) {
      return fail("Invalid TimeRange (a duration added to now must be finite and at most "
                  "9223372036.854775807 seconds either way): {}",
                  range);
    }
    TimeExpr end{TimeExpr::Now{now->offset_secs + duration}};
    if (auto fits = check_offset(end, range); !fits) return forward_error(fits);
    return end;
  }
  const auto& fixed = std::get<TimeExpr::Fixed>(t.value);
  if (!std::isfinite(duration) || duration < 0) {
    return fail("Invalid TimeRange (the duration added to a fixed time must be finite and not "
                "negative): {}",
                range);
  }
  // Past this, any end lies after the year 9999 (the start is not before 1970).
  if (duration > static_cast<double>(kMaxFixedSecs) + 1) {
    return fail("Invalid TimeRange (the end is later than 9999-12-31T23:59:59.999999999Z): {}",
                range);
  }
  auto [secs, nanos] = split_seconds(duration);
  std::int64_t end_secs = fixed.secs + static_cast<std::int64_t>(secs);
  std::uint32_t end_nanos = fixed.nanos + nanos;
  if (end_nanos >= kNanosPerSec) {
    end_nanos -= kNanosPerSec;
    ++end_secs;
  }
  if (end_secs > kMaxFixedSecs) {
    return fail("Invalid TimeRange (the end is later than 9999-12-31T23:59:59.999999999Z): {}",
                range);
  }
  return TimeExpr{TimeExpr::Fixed{end_secs, end_nanos}};
}

// The bound of `kind` at the time `text`, unbounded when `text` is empty.
Result<TimeBound> read_bound(std::string_view text, TimeBound::Kind kind) {
  if (text.empty()) return TimeBound{};
  auto expr = TimeExpr::parse(text);
  if (!expr) return forward_error(expr);
  return TimeBound{kind, std::move(*expr)};
}

}  // namespace

Result<double> parse_duration(std::string_view text) {
  if (text.empty()) {
    return fail(
        "Invalid duration: \"\" (expected format: <f64> (in seconds) or <f64><unit>. Accepted "
        "units: u, ms, s, m, h, d or w.)");
  }
  double factor = 1;
  std::string_view number = text;
  if (text.ends_with("ms")) {
    factor = 0.001;
    number.remove_suffix(2);
  } else {
    switch (text.back()) {
      case 'd': factor = 86400; break;
      case 'h': factor = 3600; break;
      case 'm': factor = 60; break;
      case 's': factor = 1; break;
      case 'u': factor = 0.000001; break;
      case 'w': factor = 604800; break;
      default: factor = 0; break;
    }
    if (factor == 0) {
      factor = 1;
    } else {
      number.remove_suffix(1);
    }
  }
  auto value = read_float(number);
  if (!value) return fail("Invalid duration \"{}\" ({})", text, value.error());
  return *value * factor;
}

Result<TimeExpr> TimeExpr::parse(std::string_view text) {
  if (text.size() > 3 && text.starts_with("now(") && text.ends_with(')')) {
    std::string_view inner = text.substr(4, text.size() - 5);
    if (inner.empty()) return TimeExpr{Now{0.0}};
    bool negated = inner.starts_with('-');
    auto offset = parse_duration(negated ? inner.substr(1) : inner);
    if (!offset) return fail("Invalid time \"{}\" ({})", text, offset.error());
    return TimeExpr{Now{negated ? -*offset : *offset}};
  }
  auto time = parse_rfc3339(text, Rfc3339Form::Range);
  if (!time) return fail("Invalid time \"{}\" ({})", text, err("{}", describe(time.error())));
  return TimeExpr{Fixed{time->secs, time->nanos}};
}

std::string TimeExpr::to_string() const {
  if (const auto* fixed = std::get_if<Fixed>(&value)) {
    return format_rfc3339(fixed->secs, fixed->nanos, /*always_nine_digits=*/false);
  }
  double offset = std::get<Now>(value).offset_secs;
  if (offset == 0 && !std::signbit(offset)) return "now()";
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, offset).ptr;
  return fmt::format("now({})", std::string_view(buf, end));
}

Result<TimeRange> TimeRange::parse(std::string_view text) {
  using Kind = TimeBound::Kind;
  if (text.size() <= 3) return fail("Invalid TimeRange: {}", text);
  Kind start_kind, end_kind;
  switch (text.front()) {
    case '[': start_kind = Kind::Inclusive; break;
    case ']': start_kind = Kind::Exclusive; break;
    default: return fail("Invalid TimeRange (must start with '[' or ']'): {}", text);
  }
  switch (text.back()) {
    case ']': end_kind = Kind::Inclusive; break;
    case '[': end_kind = Kind::Exclusive; break;
    default: return fail("Invalid TimeRange (must end with '[' or ']'): {}", text);
  }
  std::string_view inner = text.substr(1, text.size() - 2);

  // <start>..<end>
  if (auto dots = inner.find(".."); dots != std::string_view::npos) {
    auto start = read_bound(inner.substr(0, dots), start_kind);
    if (!start) return forward_error(start);
    auto end = read_bound(inner.substr(dots + 2), end_kind);
    if (!end) return forward_error(end);
    for (const TimeBound* bound : {&*start, &*end}) {
      if (auto fits = check_offset(bound->expr, text); !fits) {
        return forward_error(fits);
      }
    }
    return TimeRange{std::move(*start), std::move(*end)};
  }

  // <time>;<duration>
  if (auto semicolon = inner.find(';'); semicolon != std::string_view::npos) {
    std::string_view time_text = inner.substr(0, semicolon);
    std::optional<TimeExpr> time;
    if (!time_text.empty()) {
      auto parsed = TimeExpr::parse(time_text);
      if (!parsed) return forward_error(parsed);
      time = std::move(*parsed);
    }
    auto duration = parse_duration(inner.substr(semicolon + 1));
    if (!duration) return forward_error(duration);
    if (!time)
      return fail("Invalid TimeRange (';' must contain a time and a duration)\"): {}", text);
    if (auto fits = check_offset(*time, text); !fits) return forward_error(fits);
    auto end = add_duration(*time, *duration, text);
    if (!end) return forward_error(end);
    return TimeRange{TimeBound{start_kind, std::move(*time)}, TimeBound{end_kind, std::move(*end)}};
  }

  return fail("Invalid TimeRange (must contain \"..\" or \";\" as separator)\"): {}", text);
}

std::string TimeRange::to_string() const {
  using Kind = TimeBound::Kind;
  std::string out(1, start.kind == Kind::Exclusive ? ']' : '[');
  if (start.kind != Kind::Unbounded) out += start.expr.to_string();
  out += "..";
  if (end.kind != Kind::Unbounded) out += end.expr.to_string();
  out += end.kind == Kind::Exclusive ? '[' : ']';
  return out;
}

}  // namespace ormix
