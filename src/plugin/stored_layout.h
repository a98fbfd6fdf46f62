// The stored layout of docs/stored-layout.md, in the order of that document: the tag and the
// fields of a storage's points, the rows that the storage reads back, and the conditions that
// keep its statements to its own points. The one place that names them: the points are built
// and read in point_model.h, and the statements that send these names in statements.h and
// translate.h. Constants and pure text builders, safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "influx/decode.h"

namespace ormix::plugin {

// The tag `kind`, the only tag of a stored point: kPutKind for a put, kDeleteKind for a
// deletion marker. A point without it, or with another value, is another writer's.
inline constexpr std::string_view kKindTag = "kind";
inline constexpr std::string_view kPutKind = "PUT";
inline constexpr std::string_view kDeleteKind = "DEL";

// The fields, in the order of the document's table. Every point has `timestamp`, the sample's
// timestamp text; only puts have the others, which hold the value: the number of its encoding
// (an integer), the encoding's suffix, whether `value` is base64 text, and the payload's text.
// A deletion marker has `timestamp` alone. The float field of `numeric_field` is named by
// the storage's configuration (put_point in point_model.h).
inline constexpr std::string_view kTimestampField = "timestamp";
inline constexpr std::string_view kEncodingPrefixField = "encoding_prefix";
inline constexpr std::string_view kEncodingSuffixField = "encoding_suffix";
inline constexpr std::string_view kBase64Field = "base64";
inline constexpr std::string_view kValueField = "value";

// The names of the layout's own tag and fields, the tag first: names that no other field of a
// stored point may take.
inline constexpr std::array<std::string_view, 6> kOwnNames = {
    kKindTag,     kTimestampField, kEncodingPrefixField, kEncodingSuffixField,
    kBase64Field, kValueField};

// The rows read back, each selected with influx::select_list. A row with a null in its tag
// column is another writer's, one with a null in a field column a put still being written
// (influx/decode.h).

// A stored point as read to answer queries: the tag and every field of a put.
struct OrmixPoint {
  std::string kind;
  std::string timestamp;
  std::uint64_t encoding_prefix = 0;
  std::string encoding_suffix;
  bool base64 = false;
  std::string value;
  static constexpr auto columns =
      std::tuple{influx::tag_column(kKindTag, &OrmixPoint::kind),
                 influx::column(kTimestampField, &OrmixPoint::timestamp),
                 influx::column(kEncodingPrefixField, &OrmixPoint::encoding_prefix),
                 influx::column(kEncodingSuffixField, &OrmixPoint::encoding_suffix),
                 influx::column(kBase64Field, &OrmixPoint::base64),
                 influx::column(kValueField, &OrmixPoint::value)};
};

// The row of the entry listing: the kind and the timestamp of a put or a deletion marker.
struct EntryRow {
  std::string kind;
  std::string timestamp;
  static constexpr auto columns = std::tuple{influx::tag_column(kKindTag, &EntryRow::kind),
                                             influx::column(kTimestampField, &EntryRow::timestamp)};
};

// The row of the deletion-time lookup: the timestamp of a deletion marker.
struct TimestampRow {
  std::string timestamp;
  static constexpr auto columns =
      std::tuple{influx::column(kTimestampField, &TimestampRow::timestamp)};
};

// The row of the emptiness check before a measurement is dropped: the kind of a put.
struct KindRow {
  std::string kind;
  static constexpr auto columns = std::tuple{influx::tag_column(kKindTag, &KindRow::kind)};
};

// The conditions, as InfluxQL, on the storage's points.

// Its points, puts and deletion markers: "(\"kind\"='PUT' OR \"kind\"='DEL')". Points of other
// writers, without the tag or with another value, never meet it.
std::string own_points_condition();
// Its puts: "\"kind\"='PUT'".
std::string own_puts_condition();
// The points that carry every field of a put (timestamp, encoding_prefix, encoding_suffix,
// base64, value), and no point that lacks one: each field compared so that a null fails (a
// regular expression that matches every text, "(?:)", for the texts; InfluxDB 1.x takes
// "=~ /.*/" for a condition always true, nulls included).
std::string complete_put_condition();

}  // namespace ormix::plugin
