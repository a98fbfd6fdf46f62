// Spelling of points in the InfluxDB line protocol and their diagnostic form.
#include "influx/line_protocol.h"

#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "model/text.h"

namespace ormix::influx {

namespace {

// A set of bytes, as a lookup table.
using ByteSet = std::array<bool, 256>;

// Evaluated at compile time for the sets below, so escaping a byte costs one array read at run
// time.
constexpr ByteSet byte_set(std::string_view chars) {
  ByteSet set{};
  // The cast matters where char is signed: a byte such as 0xFF would otherwise become index -1,
  // outside the table.
  for (char c : chars) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// An unescaped comma would start the tags and an unescaped space the fields. An equals sign has no
// meaning this early in the line, so it stays out of the set.
constexpr ByteSet kMeasurementSpecial = byte_set(", ");
constexpr ByteSet kKeySpecial = byte_set(", =");
constexpr ByteSet kTagTextSpecial = byte_set("\\, =\"");
// Inside double quotes commas, spaces and equals signs are plain text. Only the quote that would
// end the text and the backslash that escapes it need care.
constexpr ByteSet kFieldTextSpecial = byte_set("\"\\");

// Appends `text` to `out` with a backslash before every byte of `special`.
void append_escaped(std::string& out, std::string_view text, const ByteSet& special) {
  // Start of the bytes not yet copied. For "a,b" with a comma in the set, i = 1 copies "a" and a
  // backslash and sets run to 1, so the comma itself goes out with the last copy: "a\,b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!special[static_cast<unsigned char>(text[i])]) continue;
    out.append(text.data() + run, i - run);
    out.push_back('\\');
    run = i;
  }
  // Copies what follows the last special byte, or the whole text in one go when there was none.
  out.append(text.data() + run, text.size() - run);
}

template <class Integer>
void append_integer(std::string& out, Integer v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
  // each, so the conversion always fits.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  if (ec == std::errc()) out.append(digits, end);
}

// Appends the entries as `[("name", Kind(value)), ...]`.
void append_entries(std::string& out, const std::vector<WritePoint::Entry>& entries) {
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += '(';
    out += debug_quoted(entries[i].first);
    out += ", ";
    out += entries[i].second.diagnostic();
    out += ')';
  }
  out += ']';
}

}  // namespace

std::string_view to_str(TimePrecision precision) {
  switch (precision) {
    case TimePrecision::Nanoseconds: return "ns";
    case TimePrecision::Microseconds: return "u";
    case TimePrecision::Milliseconds: return "ms";
    case TimePrecision::Seconds: return "s";
    case TimePrecision::Minutes: return "m";
    case TimePrecision::Hours: return "h";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "ns";
}

void append_measurement(std::string& out, std::string_view text) {
  append_escaped(out, text, kMeasurementSpecial);
}

void append_key(std::string& out, std::string_view text) { append_escaped(out, text, kKeySpecial); }

void append_tag_text(std::string& out, std::string_view text) {
  append_escaped(out, text, kTagTextSpecial);
}

void append_field_text(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, kFieldTextSpecial);
  out += '"';
}

void FieldValue::append_field(std::string& out) const {
  switch (kind()) {
    case Kind::Boolean: out += as_boolean() ? "true" : "false"; break;
    case Kind::Float: append_shortest(out, as_float()); break;
    case Kind::SignedInteger:
      append_integer(out, as_signed());
      // The suffix marks an integer in a field; a bare number there is read as a float.
      out += 'i';
      break;
    case Kind::UnsignedInteger:
      append_integer(out, as_unsigned());
      out += 'i';
      break;
    case Kind::Text: append_field_text(out, as_text()); break;
  }
}

// Tag values are strings in the line protocol, so numbers carry no type suffix and texts no
// enclosing quotes; special characters are escaped one by one instead.
void FieldValue::append_tag(std::string& out) const {
  switch (kind()) {
    case Kind::Boolean: out += as_boolean() ? "true" : "false"; break;
    case Kind::Float: append_shortest(out, as_float()); break;
    case Kind::SignedInteger: append_integer(out, as_signed()); break;
    case Kind::UnsignedInteger: append_integer(out, as_unsigned()); break;
    case Kind::Text: append_tag_text(out, as_text()); break;
  }
}

std::string FieldValue::diagnostic() const {
  std::string out;
  switch (kind()) {
    case Kind::Boolean: return as_boolean() ? "Boolean(true)" : "Boolean(false)";
    case Kind::Float:
      out = "Float(";
      append_shortest(out, as_float());
      break;
    case Kind::SignedInteger:
      out = "SignedInteger(";
      append_integer(out, as_signed());
      break;
    case Kind::UnsignedInteger:
      out = "UnsignedInteger(";
      append_integer(out, as_unsigned());
      break;
    // Leaves the bracket open like the numeric kinds, for the shared line below the switch to
    // close. The booleans return whole and never get there.
    case Kind::Text: out = "Text(" + debug_quoted(as_text()); break;
  }
  out += ')';
  return out;
}

InfluxResult<std::string> WritePoint::line() const {
  if (fields_.empty()) {
    return std::unexpected(
        InfluxDbError::query_invalid("query is invalid: fields cannot be empty"));
  }
  // Only a size hint that spares reallocations. Escapes are not counted, and the string still
  // grows when they push it past the estimate.
  std::size_t estimate = measurement_.size() + 48;
  for (const auto& [name, value] : tags_) {
    // The kind is checked first because as_text() throws std::bad_variant_access for any other
    // kind.
    estimate +=
        name.size() + 24 + (value.kind() == FieldValue::Kind::Text ? value.as_text().size() : 0);
  }
  for (const auto& [name, value] : fields_) {
    estimate +=
        name.size() + 24 + (value.kind() == FieldValue::Kind::Text ? value.as_text().size() : 0);
  }
  std::string out;
  out.reserve(estimate);
  append_measurement(out, measurement_);
  for (const auto& [name, value] : tags_) {
    // Each tag brings its own leading comma, so a point without tags needs no special case: the
    // measurement is followed directly by the space.
    out += ',';
    append_key(out, name);
    out += '=';
    value.append_tag(out);
  }
  out += ' ';
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ',';
    append_key(out, fields_[i].first);
    out += '=';
    fields_[i].second.append_field(out);
  }
  out += ' ';
  // The unit is not part of the line: 5 seconds and 5 nanoseconds both end in " 5", so whoever
  // sends the line must pass on the precision separately.
  append_decimal(out, time_);
  return out;
}

// Unlike line(), this also works for a point without fields, which shows as an empty list, so a
// refused point can still be logged.
std::string WritePoint::diagnostic() const {
  std::string out = "WritePoint { fields: ";
  append_entries(out, fields_);
  out += ", tags: ";
  append_entries(out, tags_);
  out += ", measurement: ";
  out += debug_quoted(measurement_);
  out += ", timestamp: ";
  append_decimal(out, time_);
  out += ' ';
  out += to_str(precision_);
  out += " }";
  return out;
}

}  // namespace ormix::influx
