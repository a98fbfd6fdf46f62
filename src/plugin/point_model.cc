// Measurement naming, stored points and their decoding.
#include "plugin/point_model.h"

#include "model/base64.h"
#include "model/log.h"
#include "model/text.h"

namespace ormix::plugin {

namespace {

// Why InfluxDB cannot keep `name` as a measurement that statements then name exactly, or
// none when it can. The line protocol has no written form for a line break (it ends the line),
// nor for a backslash before a comma, a space, a double quote, an equals sign or the end of the
// name (InfluxDB 1.x reads each as an escape and drops the backslash). It skips tabs at the
// start of a line, and refuses a name that is not UTF-8, though only after listing it. A
// carriage return or a NUL can be written, but InfluxQL reads them as a line break and as the
// end of the statement, with no escape for either.
std::optional<std::string_view> line_protocol_problem(std::string_view name) {
  if (!is_utf8(name)) return "is not UTF-8";
  if (name.starts_with('\t')) return "starts with a tab, which InfluxDB skips";
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\n') return "holds a line break";
    if (name[i] == '\r' || name[i] == '\0') {
      return "holds a carriage return or a NUL, which InfluxQL cannot name";
    }
    if (name[i] == '\\' && (i + 1 == name.size() || name[i + 1] == ',' || name[i + 1] == ' ' ||
                            name[i + 1] == '"' || name[i + 1] == '=')) {
      return "has a backslash before a comma, a space, a double quote, an equals sign or its "
             "end, which InfluxDB reads as an escape";
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> measurement_name(std::string_view key,
                                     const std::optional<OwnedKeyExpr>& strip_prefix) {
  std::string_view name = key;
  if (strip_prefix) {
    const std::string_view prefix = strip_prefix->as_str();
    // Only a key beneath the prefix, chunk by chunk, names a measurement that maps back to it.
    // A key that begins with the prefix's text gets told why it is not beneath it.
    if (key == prefix) {
      return fail("Received a Sample not starting with path_prefix '{}': the key is the prefix "
                  "itself, which leaves nothing for a measurement name",
                  prefix);
    }
    if (key.starts_with(prefix) && key[prefix.size()] != '/') {
      return fail("Received a Sample not starting with path_prefix '{}': the key goes on after "
                  "the prefix without a `/`, so it is not beneath it",
                  prefix);
    }
    if (key.size() <= prefix.size() + 1 || !key.starts_with(prefix)) {
      return fail("Received a Sample not starting with path_prefix '{}'", prefix);
    }
    name = key.substr(prefix.size() + 1);
  }
  if (auto problem = line_protocol_problem(name)) {
    return fail("Key '{}' cannot be stored in InfluxDb: its measurement name {}", key, *problem);
  }
  return std::string(name);
}

PayloadText payload_text(const ZBuf& payload) {
  auto bytes = payload.contiguous();
  std::string_view text = bytes.as_string_view();
  if (is_utf8(text)) return {std::string(text), false};
  return {base64_encode(text), true};
}

std::optional<double> numeric_payload(const PayloadText& payload, const Encoding& encoding) {
  if (payload.base64) return std::nullopt;
  switch (encoding.prefix()) {
    case KnownEncoding::Empty:
    case KnownEncoding::TextPlain:
    case KnownEncoding::AppJson:
    case KnownEncoding::TextJson:
    case KnownEncoding::AppInteger:
    case KnownEncoding::AppFloat: return json_number(payload.text);
    default: return std::nullopt;
  }
}

influx::WritePoint put_point(std::string measurement, const Timestamp& ts, const Value& value,
                             std::string_view numeric_field) {
  PayloadText payload = payload_text(value.payload);
  const std::optional<double> number =
      numeric_field.empty() ? std::nullopt : numeric_payload(payload, value.encoding);
  influx::WritePoint point(influx::TimePrecision::Nanoseconds, point_time(ts),
                           std::move(measurement));
  point.push_tag(std::string(kKindTag), influx::FieldValue::text(std::string(kPutKind)))
      .push_field(std::string(kTimestampField), influx::FieldValue::text(ts.to_string()))
      .push_field(std::string(kEncodingPrefixField),
                  influx::FieldValue::unsigned_integer(to_u8(value.encoding.prefix())))
      .push_field(std::string(kEncodingSuffixField),
                  influx::FieldValue::text(std::string(value.encoding.suffix())))
      .push_field(std::string(kBase64Field), influx::FieldValue::boolean(payload.base64))
      .push_field(std::string(kValueField), influx::FieldValue::text(std::move(payload.text)));
  if (number) point.push_field(std::string(numeric_field), influx::FieldValue::floating(*number));
  return point;
}

influx::WritePoint deletion_marker(std::string measurement, const Timestamp& ts) {
  influx::WritePoint point(influx::TimePrecision::Nanoseconds, point_time(ts),
                           std::move(measurement));
  point.push_tag(std::string(kKindTag), influx::FieldValue::text(std::string(kDeleteKind)))
      .push_field(std::string(kTimestampField), influx::FieldValue::text(ts.to_string()));
  return point;
}

std::optional<Timestamp> decode_row_timestamp(std::string_view series, std::string_view text) {
  auto ts = Timestamp::parse(text);
  if (!ts) {
    log::plugin().warn(
        "Failed to decode ormix Timestamp from Influx point {} with timestamp=\"{}\": {}", series,
        text, ts.error().diagnostic());
    return std::nullopt;
  }
  return *ts;
}

std::optional<Timestamp> RowTimestamps::read(std::string_view series, std::string_view text) {
  // Timestamp::parse reads the time before the first "/", then the ID after it: an ID text
  // already read gives the same ID again.
  if (const auto slash = text.find('/');
      id_ && slash != std::string_view::npos && text.substr(slash + 1) == id_text_) {
    if (auto time = NTP64::parse(text.substr(0, slash))) return Timestamp(*time, *id_);
  }
  auto ts = decode_row_timestamp(series, text);
  if (ts) {
    id_text_.assign(text.substr(text.find('/') + 1));
    id_ = ts->id();
  }
  return ts;
}

Result<std::optional<std::pair<Value, Timestamp>>> decode_point(std::string_view series,
                                                                OrmixPoint& row,
                                                                RowTimestamps& timestamps) {
  auto known = known_encoding_from_u64(row.encoding_prefix);
  if (!known) return fail("Unknown encoding {}", row.encoding_prefix);
  Encoding encoding = row.encoding_suffix.empty()
                          ? Encoding(*known)
                          : Encoding(*known, std::move(row.encoding_suffix));
  ZBuf payload;
  if (row.base64) {
    auto bytes = base64_decode(row.value);
    if (!bytes) {
      log::plugin().warn(
          "Failed to decode ormix base64 Value from Influx point {} with timestamp=\"{}\": {}",
          series, row.timestamp, bytes.error().message());
      return std::nullopt;
    }
    payload = ZBuf(std::move(*bytes));
  } else {
    payload = ZBuf(std::vector<std::uint8_t>(row.value.begin(), row.value.end()));
  }
  auto ts = timestamps.read(series, row.timestamp);
  if (!ts) return std::nullopt;
  return std::pair{Value(std::move(payload), std::move(encoding)), *ts};
}

Result<std::optional<std::pair<Value, Timestamp>>> decode_point(std::string_view series,
                                                                OrmixPoint& row) {
  RowTimestamps timestamps;
  return decode_point(series, row, timestamps);
}

}  // namespace ormix::plugin
