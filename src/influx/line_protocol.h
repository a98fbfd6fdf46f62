// One point to write (WritePoint), its typed values (FieldValue) and time unit
// (TimePrecision), and the InfluxDB line-protocol text that a write request sends for it.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "influx/error.h"
#include "model/text.h"
#include "model/u128.h"

namespace ormix::influx {

// The unit in which a point's time is counted.
enum class TimePrecision { Nanoseconds, Microseconds, Milliseconds, Seconds, Minutes, Hours };

// The text naming `precision` on the wire: "ns", "u", "ms", "s", "m" or "h".
std::string_view to_str(TimePrecision precision);

// A tag or field value: a boolean, a float, a signed or unsigned 64-bit integer, or a text.
// Made by the named makers, or implicitly from exactly these types (other integer types do
// not convert, to keep the kind explicit).
class FieldValue {
 public:
  enum class Kind { Boolean, Float, SignedInteger, UnsignedInteger, Text };

  static FieldValue boolean(bool v) { return FieldValue(Content(std::in_place_index<0>, v)); }
  static FieldValue floating(double v) { return FieldValue(Content(std::in_place_index<1>, v)); }
  static FieldValue signed_integer(std::int64_t v) {
    return FieldValue(Content(std::in_place_index<2>, v));
  }
  static FieldValue unsigned_integer(std::uint64_t v) {
    return FieldValue(Content(std::in_place_index<3>, v));
  }
  static FieldValue text(std::string v) {
    return FieldValue(Content(std::in_place_index<4>, std::move(v)));
  }

  FieldValue(std::string v) : content_(std::in_place_index<4>, std::move(v)) {}
  FieldValue(std::string_view v) : content_(std::in_place_index<4>, std::string(v)) {}
  FieldValue(const char* v) : content_(std::in_place_index<4>, std::string(v)) {}
  template <std::same_as<bool> T>
  FieldValue(T v) : content_(std::in_place_index<0>, v) {}
  template <std::same_as<double> T>
  FieldValue(T v) : content_(std::in_place_index<1>, v) {}
  template <std::same_as<std::int64_t> T>
  FieldValue(T v) : content_(std::in_place_index<2>, v) {}
  template <class T>
  requires std::same_as<T, std::uint8_t> || std::same_as<T, std::uint64_t> FieldValue(T v)
      : content_(std::in_place_index<3>, std::uint64_t{v}) {}

  Kind kind() const { return static_cast<Kind>(content_.index()); }
  // The value of each kind; only the one of kind() may be called.
  bool as_boolean() const { return std::get<0>(content_); }
  double as_float() const { return std::get<1>(content_); }
  std::int64_t as_signed() const { return std::get<2>(content_); }
  std::uint64_t as_unsigned() const { return std::get<3>(content_); }
  const std::string& as_text() const { return std::get<4>(content_); }

  // The value as written after "name=" in the field part of a line: "true", "1.5", "-3i",
  // "255i", or the text in double quotes with double quotes and backslashes escaped.
  void append_field(std::string& out) const;
  // The value as written after "name=" in the tag part of a line: "true", "1.5", "-3", "255",
  // or the text unquoted with backslash, comma, space, equals sign and double quote escaped.
  void append_tag(std::string& out) const;
  // The diagnostic form: Boolean(true), Float(1.5), SignedInteger(-3), UnsignedInteger(255),
  // Text("a \"quoted\" text").
  std::string diagnostic() const;

  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  using Content = std::variant<bool, double, std::int64_t, std::uint64_t, std::string>;
  explicit FieldValue(Content content) : content_(std::move(content)) {}
  Content content_;
};

// One point to write: a measurement, ordered tags and fields, and a time counted in the unit
// of its precision. A plain value; tags and fields keep the order in which they were pushed.
class WritePoint {
 public:
  using Entry = std::pair<std::string, FieldValue>;

  WritePoint(TimePrecision precision, u128 time, std::string measurement)
      : precision_(precision), time_(time), measurement_(std::move(measurement)) {}

  // Append one tag or field; chainable.
  WritePoint& push_tag(std::string name, FieldValue value) & {
    tags_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  WritePoint&& push_tag(std::string name, FieldValue value) && {
    return std::move(push_tag(std::move(name), std::move(value)));
  }
  WritePoint& push_field(std::string name, FieldValue value) & {
    fields_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  WritePoint&& push_field(std::string name, FieldValue value) && {
    return std::move(push_field(std::move(name), std::move(value)));
  }

  // The line-protocol line: measurement, ",tag=value" for each tag, a space, the fields
  // "name=value" joined by commas, a space and the time in decimal digits; no line feed.
  // Names and texts are escaped; line breaks pass unchanged. A point without fields fails
  // with QueryInvalid, displayed "query is invalid: query is invalid: fields cannot be empty".
  InfluxResult<std::string> line() const;

  TimePrecision precision() const { return precision_; }
  u128 time() const { return time_; }
  const std::string& measurement() const { return measurement_; }
  const std::vector<Entry>& tags() const { return tags_; }
  const std::vector<Entry>& fields() const { return fields_; }

  // The form that log messages show, e.g. WritePoint { fields: [("timestamp", Text("T"))],
  // tags: [("kind", Text("PUT"))], measurement: "a/b", timestamp: 123 ns }. Texts are quoted
  // with double quotes, backslashes and control characters escaped.
  std::string diagnostic() const;

 private:
  TimePrecision precision_;
  u128 time_;
  std::string measurement_;
  std::vector<Entry> tags_;
  std::vector<Entry> fields_;
};

// Escapers of the line protocol: each puts a backslash before the characters of its set and
// leaves all others (backslash included, unless in the set, and line breaks) unchanged.
// Measurement names: comma, space.
void append_measurement(std::string& out, std::string_view text);
// Tag and field names: comma, space, equals sign.
void append_key(std::string& out, std::string_view text);
// Text tag values: backslash, comma, space, equals sign, double quote.
void append_tag_text(std::string& out, std::string_view text);
// Text field values: double quote, backslash; the result is enclosed in double quotes.
void append_field_text(std::string& out, std::string_view text);

// `text` between double quotes with double quotes, backslashes and control characters escaped
// as in C-like languages ("\"", "\\", "\n", "\t", "\r", "\u{1b}"): the model's debug form.
using ormix::debug_quoted;

}  // namespace ormix::influx
