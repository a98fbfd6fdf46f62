// How a storage lays its data out in InfluxDB: one measurement per key, one point per put or
// delete, with the tag and fields of stored_layout.h, and the values read back from its rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "influx/line_protocol.h"
#include "model/error.h"
#include "model/keyexpr.h"
#include "model/timestamp.h"
#include "model/u128.h"
#include "model/value.h"
#include "plugin/stored_layout.h"

namespace ormix::plugin {

// The measurement that stores `key`: the key itself without a prefix; with one, the rest of
// the key after the prefix and its "/". A key that is not the prefix followed by "/" and at
// least one more character fails with "Received a Sample not starting with path_prefix
// '{prefix}'", followed, for the prefix itself or a key that goes on after the prefix's text
// without "/", by why it is not beneath the prefix. A name that InfluxDB cannot keep exactly fails
// with "Key '{key}' cannot be stored in InfluxDb: its measurement name {why}": one that is not
// UTF-8, starts with a tab, holds a line break, a carriage return or a NUL, or has a backslash
// before a comma, a space, a double quote, an equals sign or its end.
Result<std::string> measurement_name(std::string_view key,
                                     const std::optional<OwnedKeyExpr>& strip_prefix);

// The point time of `ts`: whole nanoseconds since the epoch, the fraction truncated.
inline u128 point_time(const Timestamp& ts) { return to_nanos(ts.time()); }

// The payload as stored: the text itself when it is UTF-8, else its base64 text.
struct PayloadText {
  std::string text;
  bool base64 = false;
};
PayloadText payload_text(const ZBuf& payload);

// The number that a payload stored as `payload` with `encoding` holds, or none: a payload
// stored as text (not base64) whose encoding is empty, text/plain, application/json,
// text/json, application/integer or application/float (with any suffix), and whose whole text
// is a JSON number finite as a double (json_number in model/text.h).
std::optional<double> numeric_payload(const PayloadText& payload, const Encoding& encoding);

// The data point of a put of `value` at `ts` on `measurement`. With a `numeric_field` name
// (not empty), a payload holding a number (numeric_payload) also gets a float field of that
// name, after the others.
influx::WritePoint put_point(std::string measurement, const Timestamp& ts, const Value& value,
                             std::string_view numeric_field = {});
// The deletion marker of a delete at `ts` on `measurement`.
influx::WritePoint deletion_marker(std::string measurement, const Timestamp& ts);

// Parses the timestamp text of a stored row of `series`; logs the warning for a bad text and
// gives none.
std::optional<Timestamp> decode_row_timestamp(std::string_view series, std::string_view text);

// Parses the timestamp texts of the rows of one answer as decode_row_timestamp does, with the
// same results and warnings. The rows of a series mostly come from one clock: the text of the
// last clock ID read is kept, and a text that ends with it parses only its time. Not safe for
// concurrent use.
class RowTimestamps {
 public:
  std::optional<Timestamp> read(std::string_view series, std::string_view text);

 private:
  std::string id_text_;   // the text after the "/" of the last timestamp read
  std::optional<ID> id_;  // its ID; none before the first timestamp read
};

// Turns a stored row of measurement `series` back into a value and its timestamp, reading the
// timestamp with `timestamps` (or on its own). An unknown encoding fails with "Unknown
// encoding {n}"; a row whose base64 payload or timestamp cannot be decoded is logged (warning)
// and gives none. May take the row's encoding suffix over.
Result<std::optional<std::pair<Value, Timestamp>>> decode_point(std::string_view series,
                                                                OrmixPoint& row,
                                                                RowTimestamps& timestamps);
Result<std::optional<std::pair<Value, Timestamp>>> decode_point(std::string_view series,
                                                                OrmixPoint& row);

}  // namespace ormix::plugin
