// NTP64, ID and Timestamp conversions and text forms, and RFC 3339 reading and writing.
#include "model/timestamp.h"

#include <algorithm>

#include "model/text.h"

namespace ormix {
namespace {

namespace chr = std::chrono;

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
// NTP64 keeps whole seconds in its upper 32 bits, so 4,294,967,295 is the last second it can hold,
// which falls in the year 2106.
constexpr std::uint64_t kMaxNtpSecs = 0xffffffffu;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since the epoch.
constexpr std::int64_t kMinWritableSecs = -62'167'219'200;
constexpr std::int64_t kMaxWritableSecs = 253'402'300'799;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Wraps the cause so that the parse functions can return it directly, whatever value type their
// std::expected holds.
std::unexpected<ParseTimestampError> parse_error(std::string cause) {
  return std::unexpected(ParseTimestampError{std::move(cause)});
}

// The value of the hexadecimal digit `c`, or -1.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte `c` between single quotes, readable whatever its value: a single quote and a
// backslash are preceded by a backslash, and control or non-ASCII bytes are escapes.
std::string quoted_char(unsigned char c) {
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else {
    append_escape(out, c);
  }
  out += '\'';
  return out;
}

// The value of the two decimal digits at `p`, or -1 when either is not a digit.
int two_digits(const char* p) {
  // The subtraction is unsigned, so a byte below '0' wraps to a huge number and the single test
  // against 9 rejects bytes on both sides of the digits.
  unsigned hi = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  unsigned lo = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  if (hi > 9 || lo > 9) return -1;
  return static_cast<int>(hi * 10 + lo);
}

// Writes `v` as `width` decimal digits, zero-padded, ending just before `end`.
void put_digits(char* end, std::uint32_t v, int width) {
  // Digits are written from right to left, and any digits of `v` beyond `width` are dropped, so
  // callers must pass a value that fits.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string ParseTimestampError::diagnostic() const {
  return "ParseTimestampError { cause: " + debug_quoted(cause) + " }";
}

// ---- RFC 3339 ----

std::string_view describe(Rfc3339Error e) {
  switch (e) {
    case Rfc3339Error::InvalidFormat: return "timestamp format is invalid";
    case Rfc3339Error::InvalidDigit: return "bad character where digit is expected";
    case Rfc3339Error::OutOfRange: return "numeric component is out of range";
    case Rfc3339Error::LeapSecond: return "leap seconds cannot be stored";
  }
  // Reached only when `e` holds a value that is none of the enumerators above.
  return "timestamp format is invalid";
}

// Checks the fixed 19-byte layout first, then reads the zone from the end of the text, and takes
// whatever lies between as the fraction. `form` decides what is accepted: Stored wants 'T' and 'Z'
// in upper case, Given also takes lower case and numeric offsets, and Range also takes a space as
// separator and a missing zone. A successful result never has negative seconds.
std::expected<EpochTime, Rfc3339Error> parse_rfc3339(std::string_view text, Rfc3339Form form) {
  using enum Rfc3339Error;
  using Form = Rfc3339Form;
  // The layout: YYYY-MM-DDTHH:MM:SS (19 bytes), then the optional fraction and the zone.
  if (form == Form::Stored && (text.size() < 20 || text[10] != 'T' || text.back() != 'Z')) {
    return std::unexpected(InvalidFormat);
  }
  // The length is tested before the byte is read, since `text` may be shorter than 11 bytes here.
  // For such a text the '\0' fails every separator test below.
  const char separator = text.size() > 10 ? text[10] : '\0';
  const bool separator_ok = separator == 'T' || (form != Form::Stored && separator == 't') ||
                            (form == Form::Range && separator == ' ');
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || !separator_ok || text[13] != ':' ||
      text[16] != ':') {
    return std::unexpected(InvalidFormat);
  }
  const char* p = text.data();
  int century = two_digits(p), year_in_century = two_digits(p + 2), month = two_digits(p + 5),
      day = two_digits(p + 8), hour = two_digits(p + 11), minute = two_digits(p + 14),
      second = two_digits(p + 17);
  // One negative value among the seven marks a non-digit, so a bad character is reported as
  // InvalidDigit before any range is looked at.
  if (std::min({century, year_in_century, month, day, hour, minute, second}) < 0) {
    return std::unexpected(InvalidDigit);
  }
  int year = century * 100 + year_in_century;
  // With an offset, the last hours of 1969 may still be a time after the epoch (checked below)
  int first_year = form == Form::Given ? 1969 : 1970;
  // Second 60 passes here in every form; what becomes of it is settled after the fraction and the
  // zone have been checked.
  if (year < first_year || hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(OutOfRange);
  }
  chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                           chr::day(static_cast<unsigned>(day))};
  // Catches what the two-digit ranges cannot, such as month 13, day 0 or 30 February, and must
  // come before the conversion to sys_days, which needs a valid date.
  if (!date.ok()) return std::unexpected(OutOfRange);

  // The zone at the end: "Z" (or "z" unless stored), nothing in a range, or an offset
  std::size_t zone = 0;
  std::int64_t offset_secs = 0;
  const char last = text.back();
  if (last == 'Z' || (form != Form::Stored && last == 'z')) {
    zone = 1;
  } else if (form == Form::Given) {
    // Cannot underflow, because the text is known to have at least 19 bytes. An offset such as
    // "+02:00" takes 6 bytes after those 19, hence the minimum of 25 tested before `at` is used.
    const std::size_t at = text.size() - 6;
    if (text.size() < 25 || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':') {
      return std::unexpected(InvalidFormat);
    }
    int offset_hour = two_digits(p + at + 1), offset_minute = two_digits(p + at + 4);
    if (offset_hour < 0 || offset_minute < 0) return std::unexpected(InvalidDigit);
    if (offset_hour > 23 || offset_minute > 59) return std::unexpected(OutOfRange);
    // The offset is what local time is ahead of UTC, so it is subtracted later:
    // 1969-12-31T23:00:00-02:00 has an offset of -7200 and gives 3600 seconds after the epoch.
    offset_secs = (text[at] == '-' ? -1 : 1) * (offset_hour * 3600 + offset_minute * 60);
    zone = 6;
  }

  // The fraction, between the seconds and the zone: only the first nine digits count
  std::string_view fraction = text.substr(19, text.size() - 19 - zone);
  std::uint32_t nanos = 0;
  if (!fraction.empty()) {
    if (fraction[0] != '.') return std::unexpected(InvalidFormat);
    // The weight of the first digit in nanoseconds: ".5" gives 500,000,000. After nine digits
    // `unit` has become 0, so further digits are still checked but add nothing, which truncates
    // rather than rounds.
    std::uint32_t unit = 100'000'000;
    for (char c : fraction.substr(1)) {
      unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
      if (digit > 9) return std::unexpected(InvalidDigit);
      nanos += unit * digit;
      unit /= 10;
    }
  }

  // Only stored text may carry a leap second, and it is folded into the second before: 23:59:60.5
  // reads as 23:59:59.5.
  if (second == 60) {
    if (form != Form::Stored) return std::unexpected(LeapSecond);
    second = 59;
  }
  std::int64_t days = chr::sys_days(date).time_since_epoch().count();
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  // Applies after the offset, so it refuses both a 1969 date that stays before the epoch and an
  // early 1970 date that a positive offset moves before it.
  if (secs < 0) return std::unexpected(OutOfRange);
  return EpochTime{secs, nanos};
}

namespace {

// Writes the text of format_rfc3339 into `buf` (room for 30 bytes) and returns its end.
char* write_rfc3339(char* buf, std::int64_t secs, std::uint32_t nanos, bool always_nine_digits) {
  // Clamping keeps the year within four digits and the nanoseconds within nine, which the fixed
  // positions below and the callers' buffers rely on. The longest text is 19 + 1 + 9 + 1 = 30
  // bytes.
  secs = std::clamp(secs, kMinWritableSecs, kMaxWritableSecs);
  nanos = std::min<std::uint32_t>(nanos, kNanosPerSec - 1);
  // Floor division, so that times before the epoch fall on the right day.
  std::int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  // Always in 0 to 86,399 thanks to the floor division: for -1 second, `days` is -1 and this is
  // 86,399, giving 1969-12-31T23:59:59.
  auto in_day = static_cast<std::uint32_t>(secs - days * 86400);
  chr::year_month_day date{chr::sys_days(chr::days(days))};

  char* p = buf;
  put_digits(p + 4, static_cast<std::uint32_t>(static_cast<int>(date.year())), 4);
  p[4] = '-';
  put_digits(p + 7, static_cast<unsigned>(date.month()), 2);
  p[7] = '-';
  put_digits(p + 10, static_cast<unsigned>(date.day()), 2);
  p[10] = 'T';
  put_digits(p + 13, in_day / 3600, 2);
  p[13] = ':';
  put_digits(p + 16, in_day / 60 % 60, 2);
  p[16] = ':';
  put_digits(p + 19, in_day % 60, 2);
  p += 19;
  if (always_nine_digits || nanos != 0) {
    *p++ = '.';
    put_digits(p + 9, nanos, 9);
    p += 9;
  }
  *p++ = 'Z';
  return p;
}

// Writes the hexadecimal text of the ID `v` (room for 32 bytes) and returns its end.
char* write_id(char* p, u128 v) {
  // The lowest byte comes first and writing stops at the highest non-zero byte, so 0x1234 becomes
  // "3412". Each byte gets two digits, and zero would write nothing.
  for (; v != 0; v >>= 8) {
    auto byte = static_cast<unsigned>(v & 0xff);
    *p++ = kHexDigits[byte >> 4];
    *p++ = kHexDigits[byte & 0xf];
  }
  return p;
}

}  // namespace

std::string format_rfc3339(std::int64_t secs, std::uint32_t nanos, bool always_nine_digits) {
  char buf[30];
  return std::string(buf, write_rfc3339(buf, secs, nanos, always_nine_digits));
}

// ---- NTP64 ----

Result<NTP64> NTP64::from_duration(std::uint64_t secs, std::uint32_t nanos) {
  if (secs > kMaxNtpSecs) {
    return fail("NTP64 cannot hold {} seconds since the epoch (at most {})", secs, kMaxNtpSecs);
  }
  if (nanos >= kNanosPerSec) return fail("Nanoseconds out of range: {}", nanos);
  // The shift needs 64 bits. The division rounds down, and the 1 added below lifts the result just
  // past the exact start of the nanosecond, so that truncating back to nanoseconds finds the same
  // one: 1 ns is about 4.29 units, stored as 4 + 1 = 5. For 999,999,999 ns the sum is
  // 4,294,967,292, which still fits in 32 bits and never carries into the seconds.
  std::uint64_t fraction = (static_cast<std::uint64_t>(nanos) << 32) / kNanosPerSec;
  return NTP64((secs << 32) + fraction + 1);
}

std::string NTP64::to_string() const {
  char buf[30];
  return std::string(buf, write_rfc3339(buf, as_secs(), subsec_nanos(), true));
}

std::expected<NTP64, ParseTimestampError> NTP64::parse(std::string_view text, Rfc3339Form form) {
  auto time = parse_rfc3339(text, form);
  if (!time) return parse_error(std::string(describe(time.error())));
  // The cast loses nothing, since parse_rfc3339 refuses times before the epoch. The failure left
  // to handle is a date whose seconds need more than 32 bits.
  auto ntp = from_duration(static_cast<std::uint64_t>(time->secs), time->nanos);
  if (!ntp) return parse_error("date-time is beyond the range of NTP64");
  return *ntp;
}

u128 to_nanos(NTP64 t) { return static_cast<u128>(t.as_secs()) * kNanosPerSec + t.subsec_nanos(); }

// ---- ID ----

Result<ID> ID::from_u128(u128 v) {
  if (v == 0) return fail("An ID cannot be 0");
  return ID(v);
}

std::size_t ID::size() const {
  std::size_t n = 0;
  // Counts bytes up to the highest non-zero one, so 0x100 has size 2; this is half the length of
  // the text that to_string gives.
  for (u128 v = value_; v != 0; v >>= 8) ++n;
  return n;
}

std::string ID::to_string() const {
  char buf[2 * kMaxSize];
  return std::string(buf, write_id(buf, value_));
}

// Reads what write_id writes, lowest byte first, and also accepts lower-case digits. Zero pairs at
// the end are accepted but not kept: "3400" gives the ID that prints as "34".
std::expected<ID, ParseTimestampError> ID::parse(std::string_view text) {
  if (text.size() % 2 != 0) return parse_error("Odd number of digits");
  std::size_t n = text.size() / 2;
  u128 v = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the first is reported. The position counts from the
      // start of the ID text, not of a whole timestamp.
      std::size_t at = hi < 0 ? i : i + 1;
      return parse_error(fmt::format("Invalid character {} at position {}",
                                     quoted_char(static_cast<unsigned char>(text[at])), at));
    }
    // `i` advances by two characters per byte, so 4 * i is 8 bits per byte: "3412" gives 0x34 |
    // 0x12 << 8 = 0x1234. The size test avoids shifting by 128 bits or more, which is undefined,
    // while the loop still checks the remaining characters, so a bad character is reported ahead
    // of excessive length.
    if (n <= kMaxSize) v |= static_cast<u128>(hi * 16 + lo) << (4 * i);
  }
  if (n > kMaxSize)
    return parse_error(fmt::format("Maximum ID size ({} bytes) exceeded: {}", kMaxSize, n));
  // Covers the empty text as well as one made of zeros only.
  if (v == 0) return parse_error(fmt::format("Maximum ID size ({} bytes) exceeded: 0", kMaxSize));
  return ID(v);
}

// ---- Timestamp ----

std::string Timestamp::to_string() const {
  char buf[30 + 1 + 2 * ID::kMaxSize];
  char* p = write_rfc3339(buf, time_.as_secs(), time_.subsec_nanos(), true);
  *p++ = '/';
  return std::string(buf, write_id(p, id_.as_u128()));
}

std::expected<Timestamp, ParseTimestampError> Timestamp::parse(std::string_view text,
                                                               Rfc3339Form form) {
  // Splits at the first slash; a further one lands in the ID part and is refused there. The time
  // is parsed first, so its error wins when both parts are bad.
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return parse_error("No '/' found in String");
  auto time = NTP64::parse(text.substr(0, slash), form);
  if (!time) return forward_error(time);
  auto id = ID::parse(text.substr(slash + 1));
  if (!id) return forward_error(id);
  return Timestamp(*time, *id);
}

// Gives times whose nanosecond is later than that of the last one handed out, even when `now`
// stands still or goes back. Threads may call it concurrently.
NTP64 NanosecondClock::next(NTP64 now) {
  // The first NTP64 time of the nanosecond after that of `t`.
  auto next_nanosecond = [](std::uint64_t t) {
    const u128 nanos = to_nanos(NTP64(t)) + 1;
    auto next = NTP64::from_duration(static_cast<std::uint64_t>(nanos / kNanosPerSec),
                                     static_cast<std::uint32_t>(nanos % kNanosPerSec));
    return next ? next->as_u64() : t + 5;
  };
  const std::uint64_t time = now.as_u64();
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    // Compared in nanoseconds, not raw units, because several raw values share a nanosecond and
    // would print as the same text.
    next = to_nanos(now) > to_nanos(NTP64(last)) ? time : next_nanosecond(last);
  } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return NTP64(next);
}

Timestamp reception_timestamp() {
  // One clock serves all callers in the process, which is what keeps their timestamps distinct;
  // its initialisation is thread-safe.
  static NanosecondClock clock;
  const Timestamp now = reception_timestamp_at(chr::system_clock::now());
  return Timestamp(clock.next(now.time()), now.id());
}

Timestamp reception_timestamp_at(chr::system_clock::time_point now) {
  static const ID kReceptionId = *ID::from_u128(1);
  auto since_epoch = chr::duration_cast<chr::nanoseconds>(now.time_since_epoch()).count();
  // A system clock set before 1970 gives the epoch itself instead of a failure, and one past the
  // NTP64 range gives its last nanosecond further down. With both ends handled, the from_duration
  // results can be dereferenced unchecked.
  if (since_epoch < 0) return Timestamp(*NTP64::from_duration(0, 0), kReceptionId);
  auto secs = static_cast<std::uint64_t>(since_epoch) / kNanosPerSec;
  auto nanos = static_cast<std::uint32_t>(static_cast<std::uint64_t>(since_epoch) % kNanosPerSec);
  if (secs > kMaxNtpSecs) {
    return Timestamp(*NTP64::from_duration(kMaxNtpSecs, kNanosPerSec - 1), kReceptionId);
  }
  return Timestamp(*NTP64::from_duration(secs, nanos), kReceptionId);
}

}  // namespace ormix
