// Fuzz entry point of the line-protocol writer: the input chooses a point (measurement, tags
// and fields of every kind, time and precision), whose line is read back by a small parser
// of the same escaping rules; what it reads must be exactly what went in.
//
// Measurement names and tag and field names leave backslashes unescaped, so one that ends
// with a backslash runs into the escaped delimiter after it and cannot be read back: such
// points are only built, not read back.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "influx/line_protocol.h"

namespace {

using ormix::u128;
using ormix::influx::FieldValue;
using ormix::influx::TimePrecision;
using ormix::influx::WritePoint;

// Takes the point's parts from the fuzz input, front to back; past the end, everything is
// zero or empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::uint64_t word() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }

  // A text of up to 255 bytes, its length given by the first byte.
  std::string text() {
    std::size_t n = std::min<std::size_t>(byte(), size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

  FieldValue value() {
    switch (byte() % 5) {
      case 0: return FieldValue::boolean(byte() & 1);
      case 1: {
        std::uint64_t bits = word();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return FieldValue::floating(d);
      }
      case 2: return FieldValue::signed_integer(static_cast<std::int64_t>(word()));
      case 3: return FieldValue::unsigned_integer(word());
      default: return FieldValue::text(text());
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Reads one line back, following the writer's escaping rules.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  bool at_end() const { return pos_ == line_.size(); }
  std::optional<char> peek() const {
    return at_end() ? std::nullopt : std::optional<char>(line_[pos_]);
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A text up to the first unescaped byte of `stops`. A backslash before a byte of
  // `escaped` stands for that byte; any other byte of `escaped` met unescaped ends the text
  // when it is one of `stops` and refuses the line otherwise (a backslash outside `escaped`
  // stands for itself).
  std::optional<std::string> until(std::string_view stops, std::string_view escaped) {
    auto in = [](std::string_view set, char c) { return set.find(c) != std::string_view::npos; };
    std::string out;
    while (!at_end()) {
      char c = line_[pos_];
      if (c == '\\' && pos_ + 1 < line_.size() && in(escaped, line_[pos_ + 1])) {
        out += line_[pos_ + 1];
        pos_ += 2;
        continue;
      }
      if (in(stops, c)) break;
      if (in(escaped, c)) return std::nullopt;
      out += c;
      ++pos_;
    }
    return out;
  }

  // The rest of the line.
  std::string_view rest() {
    std::string_view r = line_.substr(pos_);
    pos_ = line_.size();
    return r;
  }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

template <class Number>
std::optional<Number> number(std::string_view text) {
  Number v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool same_float(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Checks that `token`, a non-text value as the line spells it, reads back as `value`;
// `suffix` is whether integers carry the "i" of field values.
void check_token(std::string_view token, const FieldValue& value, bool suffix) {
  switch (value.kind()) {
    case FieldValue::Kind::Boolean:
      FUZZ_CHECK(token == (value.as_boolean() ? "true" : "false"));
      return;
    case FieldValue::Kind::Float: {
      FUZZ_CHECK(token.find_first_of("eE") == std::string_view::npos);
      auto read = number<double>(token);
      FUZZ_CHECK(read && same_float(*read, value.as_float()));
      return;
    }
    case FieldValue::Kind::SignedInteger:
    case FieldValue::Kind::UnsignedInteger: {
      if (suffix) {
        FUZZ_CHECK(token.ends_with('i'));
        token.remove_suffix(1);
      }
      if (value.kind() == FieldValue::Kind::SignedInteger) {
        FUZZ_CHECK(number<std::int64_t>(token) == value.as_signed());
      } else {
        FUZZ_CHECK(!token.starts_with('-') && number<std::uint64_t>(token) == value.as_unsigned());
      }
      return;
    }
    case FieldValue::Kind::Text: FUZZ_CHECK(false);
  }
}

bool ends_with_backslash(const std::string& s) { return !s.empty() && s.back() == '\\'; }

void check_line(const WritePoint& point, std::string_view line) {
  LineReader reader(line);
  FUZZ_CHECK(reader.until(", ", ", ") == point.measurement());
  for (const auto& [name, value] : point.tags()) {
    FUZZ_CHECK(reader.take(','));
    FUZZ_CHECK(reader.until("=", ", =") == name);
    FUZZ_CHECK(reader.take('='));
    auto text = reader.until(", ", "\\, =\"");
    FUZZ_CHECK(text.has_value());
    if (value.kind() == FieldValue::Kind::Text) {
      FUZZ_CHECK(*text == value.as_text());
    } else {
      check_token(*text, value, false);
    }
  }
  FUZZ_CHECK(reader.take(' '));
  for (std::size_t i = 0; i < point.fields().size(); ++i) {
    const auto& [name, value] = point.fields()[i];
    if (i > 0) FUZZ_CHECK(reader.take(','));
    FUZZ_CHECK(reader.until("=", ", =") == name);
    FUZZ_CHECK(reader.take('='));
    if (value.kind() == FieldValue::Kind::Text) {
      FUZZ_CHECK(reader.take('"'));
      FUZZ_CHECK(reader.until("\"", "\"\\") == value.as_text());
      FUZZ_CHECK(reader.take('"'));
    } else {
      auto token = reader.until(", ", "");
      FUZZ_CHECK(token.has_value());
      check_token(*token, value, true);
    }
  }
  FUZZ_CHECK(reader.take(' '));
  FUZZ_CHECK(reader.rest() == ormix::to_decimal(point.time()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  auto precision = static_cast<TimePrecision>(input.byte() % 6);
  u128 time = (u128{input.word()} << 64) | input.word();
  WritePoint point(precision, time, input.text());
  bool readable = !ends_with_backslash(point.measurement());
  for (int tags = input.byte() % 4; tags > 0; --tags) {
    std::string name = input.text();
    readable = readable && !ends_with_backslash(name);
    point.push_tag(std::move(name), input.value());
  }
  for (int fields = input.byte() % 5; fields > 0; --fields) {
    std::string name = input.text();
    readable = readable && !ends_with_backslash(name);
    point.push_field(std::move(name), input.value());
  }

  FUZZ_CHECK(!point.diagnostic().empty());
  auto line = point.line();
  if (point.fields().empty()) {
    FUZZ_CHECK(!line.has_value());
    FUZZ_CHECK(line.error().to_string() ==
               "query is invalid: query is invalid: fields cannot be empty");
    return 0;
  }
  FUZZ_CHECK(line.has_value());
  if (readable) check_line(point, *line);
  return 0;
}
