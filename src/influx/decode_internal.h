// The internals of answer decoding, shared by its files and used nowhere outside src/influx.
//
// Answers are read with simdjson's On-Demand parser, by two walks over the JSON that must
// agree on what they accept:
// - the shape pass (decode_shape.cc), run by parse() over the whole body: it checks all of it
//   and notes the byte range of each statement result and, for one in the usual layout, the
//   shape of its series (name, columns, the kinds of value in each column, the number of rows
//   and where they lie, and each distinct set of columns that rows hold nulls in);
// - the check pass (decode_check.cc), run by read_next() over one statement result only when
//   its shape cannot tell whether it reads as the row type: it checks it with the row reader
//   and finds the first problem in the order of the answer, which its message names.
// Both pair the answer's columns with the row type's through pair_columns(), and both count
// incomplete and foreign rows after row_class(). The rows are then read one at a time from
// their own range by the row reader (decode_rows.cc), each text unescaped straight into the
// row's member; decode.cc holds StatementResults and the reading position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "influx/decode.h"

namespace ormix::influx {

namespace od = simdjson::ondemand;

namespace detail {

// What the check of a statement result keeps of one series, for reading its rows later.
struct SeriesPlan {
  std::string name;
  std::size_t rows = 0;
  std::size_t incomplete = 0;    // rows with a null in a needed column, tags all present
  std::size_t foreign = 0;       // rows with a null in a tag column
  std::vector<int> positions;    // for each answer column, the index of its slot or -1
  std::size_t values_begin = 0;  // the byte range of the "values" array within the body;
  std::size_t values_end = 0;    // empty when the series has none (or null)
};

// The kinds of JSON value found in one column of a series, as bits.
enum KindBits : std::uint8_t {
  kTextBit = 1,
  kBooleanBit = 2,
  kUnsignedBit = 4,
  kOtherBit = 8,
  kNullBit = 16,
};

// A set of answer columns as bits: column c is bit c, the columns from 63 on share bit 63.
using ColumnMask = std::uint64_t;
constexpr ColumnMask column_bit(std::size_t position) {
  return ColumnMask{1} << (position < 63 ? position : 63);
}

// The rows of a series that hold nulls in exactly the columns `mask`.
struct NullRows {
  ColumnMask mask;
  std::size_t rows;
};

// What parse() noted of one series of a statement result in the usual layout.
struct SeriesShape {
  std::string name;
  std::vector<std::string_view> columns;  // the column names, viewing the body
  std::vector<std::uint8_t> kinds;        // for each column, the KindBits of its values
  std::size_t rows = 0;
  std::vector<NullRows> nulls;   // each distinct set of null columns of its rows, when few
  bool many_nulls = false;       // whether there were too many sets to note
  std::size_t values_begin = 0;  // as in SeriesPlan
  std::size_t values_end = 0;
};

// What parse() noted of one statement result. It is `usual` when it is an object with at most
// one "series" member, null or an array of objects with only the members "name" (a text),
// "columns" (texts without escapes), "values" (after "columns": null or an array of rows,
// each an array of one value per column) and "partial", name and columns present; `series`
// then holds the shape of each series. Checking such a result against a row type needs only
// its shape.
struct StatementShape {
  bool usual = true;
  std::vector<SeriesShape> series;
  std::optional<std::string> error;  // the first text member "error", in any layout
  // The first member "statement_id", when a non-negative integer
  std::optional<std::uint64_t> statement_id;
  // Whether the result says that more of it follows ("partial": true, as InfluxDB marks every
  // chunk of a statement's chunked answer but its last), in any layout.
  bool partial = false;
};

// The parser, kept for the life of the results so that decoding reuses its buffers, the
// shapes that parse() noted, and the reading position within the statement result that
// check_front() accepted last.
struct Decoder {
  od::parser parser;
  std::vector<StatementShape> shapes;  // one per statement result, taken by check_front()
  const char* body = nullptr;          // the results' body and its capacity
  std::size_t capacity = 0;
  std::uint64_t generation = 0;  // counts the statement results checked
  std::vector<SeriesPlan> series;
  std::size_t current = 0;    // the index of the current series plus one; 0 before the first
  std::size_t rows_left = 0;  // rows of the current series not yet read, whatever their class
  bool rows_open = false;     // whether `doc` iterates the rows of the current series
  od::document doc;           // the current series' "values" array
  od::array_iterator row;     // its next row
  od::array_iterator rows_end;
};

// Depths count as the parser does, the answer's top-level object at depth 1. An array or
// object is accepted at depths below kMaxDepth only, the parser's own limit (which it checks in
// its development builds only, by assertion).
inline constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

// A decoding failure's message.
using Step = std::expected<void, std::string>;

// ---- JSON helpers (decode_json.cc) ----

// The reader's message for `code`.
std::string reader_message(simdjson::error_code code);

// The name of a JSON kind: "array", "object", "number", "string", "boolean" or "null".
std::string_view type_name(od::json_type type);

// The kind of `value` and, for numbers and booleans, its text: "number `-1`".
std::string describe(od::value& value, od::json_type type);

// `name` between backquotes, cut after 100 bytes (at a character boundary) with "...".
std::string quoted_name(std::string_view name);

// The text between the quotes of the string token `token` (which ends with blanks).
inline std::string_view quoted_text(std::string_view token) {
  while (token.back() != '"') token.remove_suffix(1);
  return token.substr(1, token.size() - 2);
}

// Unescapes the string whose raw form is `raw` and whose text between the quotes is `quoted`
// and holds a backslash into `out` (see unescape_into).
simdjson::error_code unescape_escaped(const od::parser& parser, od::raw_json_string raw,
                                      std::string_view quoted, std::string& out);

// Unescapes the string `value` into `out`, replacing its contents and keeping its storage
// when it has room. Does not touch the parser's own string buffer, which would otherwise
// grow with every text read from one document.
inline simdjson::error_code unescape_into(const od::parser& parser, od::value& value,
                                          std::string& out) {
  const std::string_view quoted = quoted_text(value.raw_json_token());
  od::raw_json_string raw;
  if (auto e = value.get_raw_json_string().get(raw)) return e;
  if (quoted.find('\\') == std::string_view::npos) {
    out.assign(quoted);
    return simdjson::SUCCESS;
  }
  return unescape_escaped(parser, raw, quoted, out);
}

// Checks that the string `value` unescapes, reading past it. A text without a backslash
// always does; one with a backslash is unescaped into `scratch`.
inline simdjson::error_code check_string(const od::parser& parser, od::value& value,
                                         std::string& scratch) {
  const std::string_view quoted = quoted_text(value.raw_json_token());
  od::raw_json_string raw;
  if (auto e = value.get_raw_json_string().get(raw)) return e;
  if (quoted.find('\\') == std::string_view::npos) return simdjson::SUCCESS;
  return unescape_escaped(parser, raw, quoted, scratch);
}

// Reads the scalar `value` of kind `type` as check_value() does.
inline simdjson::error_code check_scalar(const od::parser& parser, od::value& value,
                                         od::json_type type, std::string& scratch) {
  switch (type) {
    case od::json_type::string: return check_string(parser, value, scratch);
    case od::json_type::number: {
      double number;
      return value.get_double().get(number);
    }
    case od::json_type::boolean: {
      bool flag;
      return value.get_bool().get(flag);
    }
    case od::json_type::null: {
      bool null = false;
      if (auto e = value.is_null().get(null)) return e;
      return null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
    }
    default: return simdjson::INCORRECT_TYPE;
  }
}

// Reads `value` (at `depth`) completely, checking that it is well-formed JSON (strings with
// valid escapes, numbers in range, nesting at most kMaxDepth deep). Texts with escapes are
// unescaped into `scratch`.
simdjson::error_code check_value(const od::parser& parser, od::value value, std::size_t depth,
                                 std::string& scratch);

// ---- Columns and rows (decode_rows.cc) ----

// How the columns of an answer pair with the row type's columns (its slots).
struct ColumnPairing {
  std::optional<std::size_t> duplicate;  // the first answer column naming a paired slot again
  std::optional<std::size_t> missing;    // the first slot that no answer column names
  // Whether every slot pairs with exactly one answer column.
  bool exact() const { return !duplicate && !missing; }
};

// Pairs the answer columns `names` with `slots` by name, appending to `positions`, for each
// answer column, the index of its slot or -1 when the row type does not name it (a second
// column of a slot's name pairs with it again, and is noted as the duplicate).
ColumnPairing pair_columns(std::span<const std::string_view> names,
                           std::span<const ColumnSlot> slots, std::vector<int>& positions);

// What a row holds in the columns of the row type.
enum class RowClass : std::uint8_t {
  Complete,    // a value in each
  Incomplete,  // a null in some, none in a tag column: a point still being written
  Foreign,     // a null in a tag column: a point that is not the caller's
};

// The class of a row with nulls in the row type's columns `null_slots` (bits of slot indices).
RowClass row_class(ColumnMask null_slots, std::span<const ColumnSlot> slots);

// Reads the row `value` (an array whose values pair with the answer columns by position, as
// `positions` maps them onto `slots`) into `row`, or checks it when `row` is null, and gives
// its class. A foreign row is not checked further than its length, an incomplete one only in
// its values that are not null; a Complete row is wholly read. `names` holds the answer
// columns' names, or nothing once they are gone (the messages then give positions).
std::expected<RowClass, std::string> read_row(const od::parser& parser, od::value& value,
                                              std::span<const ColumnSlot> slots,
                                              std::span<const std::string_view> names,
                                              std::span<const int> positions, void* row);

// ---- The shape pass (decode_shape.cc) ----

// What the top-level object of an answer holds.
struct Envelope {
  int error_members = 0;
  bool error_is_text = false;
  std::string error_text;  // the first "error" member's text
  int results_members = 0;
  std::string results_type;  // the kind of a "results" member that is not an array
  std::vector<std::pair<const char*, const char*>> results;  // each element's bytes
};

// Reads the answer `doc` (the whole body `body`, iterated by `parser`) into `envelope`,
// checking all of it and noting the shape of each statement result in `shapes`.
Step read_envelope(const od::parser& parser, od::document& doc, const char* body,
                   Envelope& envelope, std::vector<StatementShape>& shapes);

// The plans of the series of the usual statement result `shape` checked against `slots`,
// taking its texts over, with the rows of each class counted from the sets of null columns;
// false when checking it needs its rows (a needed column is missing or named twice while there
// are rows, holds a value of another kind, or the null columns are not known exactly), which
// then tell what is wrong.
bool plan_from_shape(StatementShape& shape, std::span<const ColumnSlot> slots,
                     std::vector<SeriesPlan>& plans);

// ---- The check pass (decode_check.cc) ----

// What the check of one statement result works with: the parser that iterates it, its
// document (for locations), the start of the body (for offsets) and the plan of each series
// found so far.
struct Check {
  const od::parser& parser;
  od::document& doc;
  const char* body;
  std::vector<detail::SeriesPlan>& series;
};

// Checks one statement result, `check.doc`, against `slots`, adding the plan of each of its
// series; the message names the first problem in the order of the answer.
Step check_statement(Check& check, std::span<const ColumnSlot> slots);

}  // namespace detail

}  // namespace ormix::influx
