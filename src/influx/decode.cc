// Reads read answers with simdjson's On-Demand parser: parse() checks the whole body once and
// notes the byte range of each statement result and, for one in the usual layout, the shape
// of its series (name, columns, the kinds of value in each column, the number of rows and
// where they lie). Reading a statement result (read_next, decode_next) checks it against the
// row type from that shape alone, or, when the shape cannot tell, by parsing its range again,
// which finds the first problem in the order of the answer. The rows are then read one at a
// time from their own range, each text unescaped straight into the row's member.
//
// Nulls in the row type's columns are classified as the rows are checked: parse() notes, per
// series, each distinct set of columns that a row holds nulls in, with its number of rows, so
// that the counts of incomplete and foreign rows also come from the shape alone.
#include "influx/decode.h"

#include <optional>

#include <simdjson.h>

#include <fmt/format.h>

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
  std::vector<NullRows> nulls;  // each distinct set of null columns of its rows, when few
  bool many_nulls = false;      // whether there were too many sets to note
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
};

// The parser, kept for the life of the results so that decoding reuses its buffers, the
// shapes that parse() noted, and the reading position within the statement result that
// check_front() accepted last.
struct Decoder {
  od::parser parser;
  std::vector<StatementShape> shapes;  // one per statement result, taken by check_front()
  const char* body = nullptr;   // the results' body and its capacity
  std::size_t capacity = 0;
  std::uint64_t generation = 0;  // counts the statement results checked
  std::vector<SeriesPlan> series;
  std::size_t current = 0;     // the index of the current series plus one; 0 before the first
  std::size_t rows_left = 0;   // rows of the current series not yet read, whatever their class
  bool rows_open = false;      // whether `doc` iterates the rows of the current series
  od::document doc;            // the current series' "values" array
  od::array_iterator row;      // its next row
  od::array_iterator rows_end;
};

}  // namespace detail

namespace {

static_assert(StatementResults::kPadding >= simdjson::SIMDJSON_PADDING);

// Depths count as the parser does, the answer's top-level object at depth 1. An array or
// object is accepted at depths below kMaxDepth only, the parser's own limit (which it checks in
// its development builds only, by assertion).
constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;
// Most distinct sets of null columns noted per series; more send the check to the rows.
constexpr std::size_t kMaxNullSets = 16;
// Longest piece of the answer quoted in a message.
constexpr std::size_t kShownBytes = 100;

// A decoding failure's message.
using Step = std::expected<void, std::string>;

std::string reader_message(simdjson::error_code code) { return simdjson::error_message(code); }

// `text`, cut after kShownBytes bytes (at a character boundary) with "..." appended.
std::string_view shown(std::string_view text, std::string& storage) {
  if (text.size() <= kShownBytes) return text;
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  storage.assign(text.substr(0, cut)).append("...");
  return storage;
}

std::string_view type_name(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "boolean";
    case od::json_type::null: return "null";
  }
  return "value";
}

// The kind of `value` and, for numbers and booleans, its text: "number `-1`".
std::string describe(od::value& value, od::json_type type) {
  if (type != od::json_type::number && type != od::json_type::boolean) {
    return std::string(type_name(type));
  }
  std::string_view token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  std::string storage;
  return fmt::format("{} `{}`", type_name(type), shown(token, storage));
}

std::string quoted_name(std::string_view name) {
  std::string storage;
  return fmt::format("`{}`", shown(name, storage));
}

// The text between the quotes of the string token `token` (which ends with blanks).
std::string_view quoted_text(std::string_view token) {
  while (token.back() != '"') token.remove_suffix(1);
  return token.substr(1, token.size() - 2);
}

// Unescapes the string `value`, whose text between the quotes is `quoted` and holds a
// backslash, into `out` (see unescape_into).
simdjson::error_code unescape_escaped(const od::parser& parser, od::raw_json_string raw,
                                      std::string_view quoted, std::string& out) {
  // The unescaped text is never longer than the quoted one; the unescaping may write up to
  // SIMDJSON_PADDING bytes past its end.
  simdjson::error_code code = simdjson::SUCCESS;
  out.resize_and_overwrite(quoted.size() + simdjson::SIMDJSON_PADDING,
                           [&](char* data, std::size_t) -> std::size_t {
                             auto* end = reinterpret_cast<std::uint8_t*>(data);
                             std::string_view text;
                             code = parser.unescape(raw, end).get(text);
                             return code == simdjson::SUCCESS ? text.size() : 0;
                           });
  return code;
}

// Unescapes the string `value` into `out`, replacing its contents and keeping its storage
// when it has room. Does not touch the parser's own string buffer, which would otherwise
// grow with every text read from one document.
simdjson::error_code unescape_into(const od::parser& parser, od::value& value, std::string& out) {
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
simdjson::error_code check_string(const od::parser& parser, od::value& value,
                                  std::string& scratch) {
  const std::string_view quoted = quoted_text(value.raw_json_token());
  od::raw_json_string raw;
  if (auto e = value.get_raw_json_string().get(raw)) return e;
  if (quoted.find('\\') == std::string_view::npos) return simdjson::SUCCESS;
  return unescape_escaped(parser, raw, quoted, scratch);
}

// Reads the scalar `value` of kind `type` as check_value() does.
simdjson::error_code check_scalar(const od::parser& parser, od::value& value, od::json_type type,
                                  std::string& scratch) {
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

// Reads `value` completely, checking that it is well-formed JSON (strings with valid escapes,
// numbers in range, nesting at most kMaxDepth deep). Texts with escapes are unescaped into
// `scratch`.
simdjson::error_code check_value(const od::parser& parser, od::value value, std::size_t depth,
                                 std::string& scratch) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::object object;
      if (auto e = value.get_object().get(object)) return e;
      for (auto field : object) {
        if (auto e = field.error()) return e;
        std::string_view key;
        if (auto e = field.value_unsafe().unescaped_key().get(key)) return e;
        if (auto e = check_value(parser, field.value_unsafe().value(), depth + 1, scratch)) {
          return e;
        }
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto element : array) {
        if (auto e = element.error()) return e;
        if (auto e = check_value(parser, element.value_unsafe(), depth + 1, scratch)) return e;
      }
      return simdjson::SUCCESS;
    }
    default: return check_scalar(parser, value, type, scratch);
  }
}

// What the check of a statement result in parse() works with: the parser, the document (for
// locations), the start of the body (for offsets) and a buffer for unescaping.
struct ShapeWalk {
  const od::parser& parser;
  od::document& doc;
  const char* body;
  std::string& scratch;
};

// Checks the row cell `value` (at `depth`) as check_value() does, adding its kind to `kinds`.
simdjson::error_code check_cell(ShapeWalk& walk, od::value value, std::size_t depth,
                                std::uint8_t& kinds) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case od::json_type::number: {
      // A number that reads as unsigned is valid JSON; any other is checked as one.
      std::uint64_t number;
      if (value.get_uint64().get(number) == simdjson::SUCCESS) {
        kinds |= detail::kUnsignedBit;
        return simdjson::SUCCESS;
      }
      kinds |= detail::kOtherBit;
      return check_scalar(walk.parser, value, type, walk.scratch);
    }
    case od::json_type::string:
      kinds |= detail::kTextBit;
      return check_string(walk.parser, value, walk.scratch);
    case od::json_type::boolean:
      kinds |= detail::kBooleanBit;
      return check_scalar(walk.parser, value, type, walk.scratch);
    case od::json_type::null:
      kinds |= detail::kNullBit;
      return check_scalar(walk.parser, value, type, walk.scratch);
    default:
      kinds |= detail::kOtherBit;
      return check_value(walk.parser, value, depth, walk.scratch);
  }
}

// Notes that a row of `series` holds nulls in the columns `mask`.
void note_nulls(detail::SeriesShape& series, detail::ColumnMask mask) {
  for (detail::NullRows& nulls : series.nulls) {
    if (nulls.mask == mask) {
      ++nulls.rows;
      return;
    }
  }
  if (series.nulls.size() < kMaxNullSets) {
    series.nulls.push_back({mask, 1});
  } else {
    series.many_nulls = true;
  }
}

// Checks the "values" member `value` of `series` (at depth 6) as check_value() does, noting
// its rows when each is an array of one value per column, and which columns hold nulls.
simdjson::error_code check_values_shape(ShapeWalk& walk, od::value value,
                                        detail::SeriesShape& series, bool& usual) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type == od::json_type::null) return check_scalar(walk.parser, value, type, walk.scratch);
  if (type != od::json_type::array) {
    usual = false;
    return check_value(walk.parser, value, 6, walk.scratch);
  }
  const char* begin = value.raw_json_token().data();
  od::array rows;
  if (auto e = value.get_array().get(rows)) return e;
  for (auto element : rows) {
    if (auto e = element.error()) return e;
    od::value& row = element.value_unsafe();
    if (auto e = row.type().get(type)) return e;
    if (type != od::json_type::array) {
      usual = false;
      if (auto e = check_value(walk.parser, row, 7, walk.scratch)) return e;
      continue;
    }
    od::array cells;
    if (auto e = row.get_array().get(cells)) return e;
    std::size_t position = 0;
    detail::ColumnMask nulls = 0;
    for (auto cell : cells) {
      if (auto e = cell.error()) return e;
      std::uint8_t kind = 0;
      if (auto e = check_cell(walk, cell.value_unsafe(), 8, kind)) return e;
      if (position < series.kinds.size()) series.kinds[position] |= kind;
      if (kind == detail::kNullBit) nulls |= detail::column_bit(position);
      ++position;
    }
    if (position != series.columns.size()) usual = false;
    if (nulls != 0) note_nulls(series, nulls);
    ++series.rows;
  }
  const char* end = nullptr;
  if (auto e = walk.doc.current_location().get(end)) return e;
  series.values_begin = static_cast<std::size_t>(begin - walk.body);
  series.values_end = static_cast<std::size_t>(end - walk.body);
  return simdjson::SUCCESS;
}

// Checks the "columns" member `value` of `series` (at depth 6) as check_value() does, noting
// the names when they are texts without escapes.
simdjson::error_code check_columns_shape(ShapeWalk& walk, od::value value,
                                         detail::SeriesShape& series, bool& usual) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::array) {
    usual = false;
    return check_value(walk.parser, value, 6, walk.scratch);
  }
  od::array columns;
  if (auto e = value.get_array().get(columns)) return e;
  for (auto element : columns) {
    if (auto e = element.error()) return e;
    od::value& column = element.value_unsafe();
    if (auto e = column.type().get(type)) return e;
    if (type == od::json_type::string) {
      const std::string_view name = quoted_text(column.raw_json_token());
      if (name.find('\\') == std::string_view::npos) series.columns.push_back(name);
      else usual = false;
    } else {
      usual = false;
    }
    if (auto e = check_value(walk.parser, column, 7, walk.scratch)) return e;
  }
  series.kinds.assign(series.columns.size(), 0);
  return simdjson::SUCCESS;
}

// Checks one series `value` (at depth 5) as check_value() does, adding its shape to `shape`.
simdjson::error_code check_series_shape(ShapeWalk& walk, od::value value,
                                        detail::StatementShape& shape) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::object) {
    shape.usual = false;
    return check_value(walk.parser, value, 5, walk.scratch);
  }
  od::object object;
  if (auto e = value.get_object().get(object)) return e;
  detail::SeriesShape& series = shape.series.emplace_back();
  bool seen_name = false, seen_columns = false, seen_values = false;
  for (auto member : object) {
    if (auto e = member.error()) return e;
    od::field& field = member.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    od::value member_value = field.value();
    simdjson::error_code code = simdjson::SUCCESS;
    if (key == "name" && !seen_name) {
      seen_name = true;
      if (auto e = member_value.type().get(type)) return e;
      if (type == od::json_type::string) {
        code = unescape_into(walk.parser, member_value, series.name);
      } else {
        shape.usual = false;
        code = check_value(walk.parser, member_value, 6, walk.scratch);
      }
    } else if (key == "columns" && !seen_columns) {
      seen_columns = true;
      code = check_columns_shape(walk, member_value, series, shape.usual);
    } else if (key == "values" && !seen_values && seen_columns) {
      seen_values = true;
      code = check_values_shape(walk, member_value, series, shape.usual);
    } else {
      if (key != "partial") shape.usual = false;
      code = check_value(walk.parser, member_value, 6, walk.scratch);
    }
    if (code) return code;
  }
  if (!seen_name || !seen_columns) shape.usual = false;
  return simdjson::SUCCESS;
}

// Checks the statement result `value` (at depth 3) as check_value() does, noting its shape and
// its error text, if any.
simdjson::error_code check_statement_shape(ShapeWalk& walk, od::value value,
                                           detail::StatementShape& shape) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::object) {
    shape.usual = false;
    return check_value(walk.parser, value, 3, walk.scratch);
  }
  od::object object;
  if (auto e = value.get_object().get(object)) return e;
  bool seen_series = false;
  for (auto member : object) {
    if (auto e = member.error()) return e;
    od::field& field = member.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    od::value member_value = field.value();
    if (key == "error" && !shape.error) {
      if (auto e = member_value.type().get(type)) return e;
      if (type == od::json_type::string) {
        if (auto e = unescape_into(walk.parser, member_value, shape.error.emplace())) return e;
        continue;
      }
    }
    if (key != "series" || seen_series) {
      if (key == "series") shape.usual = false;
      if (auto e = check_value(walk.parser, member_value, 4, walk.scratch)) return e;
      continue;
    }
    seen_series = true;
    if (auto e = member_value.type().get(type)) return e;
    if (type != od::json_type::array) {
      if (type != od::json_type::null) shape.usual = false;
      if (auto e = check_value(walk.parser, member_value, 4, walk.scratch)) return e;
      continue;
    }
    od::array array;
    if (auto e = member_value.get_array().get(array)) return e;
    for (auto element : array) {
      if (auto e = element.error()) return e;
      if (auto e = check_series_shape(walk, element.value_unsafe(), shape)) return e;
    }
  }
  return simdjson::SUCCESS;
}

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
std::expected<void, std::string> read_envelope(const od::parser& parser, od::document& doc,
                                               const char* body, Envelope& envelope,
                                               std::vector<detail::StatementShape>& shapes) {
  std::string scratch;
  ShapeWalk walk{parser, doc, body, scratch};
  od::json_type type;
  if (auto e = doc.type().get(type)) return std::unexpected(reader_message(e));
  if (type != od::json_type::object) {
    return std::unexpected(fmt::format("invalid type: {}, expected an object", type_name(type)));
  }
  od::object object;
  if (auto e = doc.get_object().get(object)) return std::unexpected(reader_message(e));
  for (auto member : object) {
    if (auto e = member.error()) return std::unexpected(reader_message(e));
    od::field& field = member.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return std::unexpected(reader_message(e));
    od::value value = field.value();
    od::json_type member_type;
    if (auto e = value.type().get(member_type)) return std::unexpected(reader_message(e));
    if (key == "error" && ++envelope.error_members == 1 && member_type == od::json_type::string) {
      std::string_view text;
      if (auto e = value.get_string().get(text)) return std::unexpected(reader_message(e));
      envelope.error_is_text = true;
      envelope.error_text.assign(text);
      continue;
    }
    if (key == "results" && member_type == od::json_type::array) {
      ++envelope.results_members;
      od::array array;
      if (auto e = value.get_array().get(array)) return std::unexpected(reader_message(e));
      for (auto element : array) {
        if (auto e = element.error()) return std::unexpected(reader_message(e));
        od::value& result = element.value_unsafe();
        const char* begin = result.raw_json_token().data();
        if (auto e = check_statement_shape(walk, result, shapes.emplace_back())) {
          return std::unexpected(reader_message(e));
        }
        const char* end = nullptr;
        if (auto e = doc.current_location().get(end)) return std::unexpected(reader_message(e));
        envelope.results.emplace_back(begin, end);
      }
      continue;
    }
    if (key == "results") {
      ++envelope.results_members;
      envelope.results_type = type_name(member_type);
    }
    if (auto e = check_value(parser, value, 2, scratch)) return std::unexpected(reader_message(e));
  }
  // Anything after the top-level object is an error.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return std::unexpected(reader_message(simdjson::TRAILING_CONTENT));
  }
  return {};
}

// Decodes the answer columns `value` (an array of texts) against the row's `slots`: for each
// answer column, the index of its slot or -1. A needed column missing from the answer or
// named twice there leaves its message in `problem` (reported with the first row).
Step read_columns(od::value value, std::span<const detail::ColumnSlot> slots,
                  std::vector<std::string_view>& names, std::vector<int>& positions,
                  std::string& problem) {
  od::json_type type;
  if (auto e = value.type().get(type)) return std::unexpected(reader_message(e));
  if (type != od::json_type::array) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected an array of column names", describe(value, type)));
  }
  od::array array;
  if (auto e = value.get_array().get(array)) return std::unexpected(reader_message(e));
  std::vector<bool> seen(slots.size(), false);
  for (auto element : array) {
    if (auto e = element.error()) return std::unexpected(reader_message(e));
    od::value& column = element.value_unsafe();
    if (auto e = column.type().get(type)) return std::unexpected(reader_message(e));
    if (type != od::json_type::string) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a column name", describe(column, type)));
    }
    std::string_view name;
    if (auto e = column.get_string().get(name)) return std::unexpected(reader_message(e));
    int position = -1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].name != name) continue;
      if (seen[i] && problem.empty()) problem = fmt::format("duplicate field {}", quoted_name(name));
      seen[i] = true;
      position = static_cast<int>(i);
      break;
    }
    names.push_back(name);
    positions.push_back(position);
  }
  for (std::size_t i = 0; i < slots.size() && problem.empty(); ++i) {
    if (!seen[i]) problem = fmt::format("missing field {}", quoted_name(slots[i].name));
  }
  return {};
}

// Reads the value of a needed column, not null, of kind `type` into `row`, or, when `row` is
// null, checks its kind only: the envelope check of parse() has already found every text
// well-formed.
Step read_cell(const od::parser& parser, od::value& value, od::json_type type,
               const detail::ColumnSlot& slot, void* row) {
  simdjson::error_code code = simdjson::INCORRECT_TYPE;
  std::string_view expected;
  switch (slot.kind) {
    case ColumnKind::Text:
      expected = "a string";
      if (type == od::json_type::string) {
        code = row == nullptr ? simdjson::SUCCESS
                              : unescape_into(parser, value,
                                              *static_cast<std::string*>(slot.member(row)));
      }
      break;
    case ColumnKind::Boolean: {
      expected = "a boolean";
      bool flag = false;
      if (type == od::json_type::boolean) code = value.get_bool().get(flag);
      if (code == simdjson::SUCCESS && row != nullptr) *static_cast<bool*>(slot.member(row)) = flag;
      break;
    }
    case ColumnKind::Unsigned: {
      expected = "an unsigned integer";
      std::uint64_t number = 0;
      if (type == od::json_type::number) code = value.get_uint64().get(number);
      if (code == simdjson::SUCCESS && row != nullptr) {
        *static_cast<std::uint64_t*>(slot.member(row)) = number;
      }
      break;
    }
  }
  if (code == simdjson::SUCCESS) return {};
  if (code == simdjson::INCORRECT_TYPE || code == simdjson::NUMBER_OUT_OF_RANGE ||
      code == simdjson::NUMBER_ERROR) {
    return std::unexpected(fmt::format("invalid type: {}, expected {} for column {}",
                                       describe(value, type), expected, quoted_name(slot.name)));
  }
  return std::unexpected(reader_message(code));
}

// What a row holds in the columns of the row type.
enum class RowClass : std::uint8_t {
  Complete,    // a value in each
  Incomplete,  // a null in some, none in a tag column: a point still being written
  Foreign,     // a null in a tag column: a point that is not the caller's
};

// The class of a row with nulls in the row type's columns `null_slots` (bits of slot indices).
RowClass row_class(detail::ColumnMask null_slots, std::span<const detail::ColumnSlot> slots) {
  if (null_slots == 0) return RowClass::Complete;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].tag && (null_slots >> i & 1) != 0) return RowClass::Foreign;
  }
  return RowClass::Incomplete;
}

// Reads the row `value` (an array whose values pair with the answer columns by position, as
// `positions` maps them onto `slots`) into `row`, or checks it when `row` is null, and gives
// its class. A foreign row is not checked further than its length, an incomplete one only in
// its values that are not null; a Complete row is wholly read. `names` holds the answer
// columns' names, or nothing once they are gone (the messages then give positions).
std::expected<RowClass, std::string> read_row(const od::parser& parser, od::value& value,
                                              std::span<const detail::ColumnSlot> slots,
                                              std::span<const std::string_view> names,
                                              std::span<const int> positions, void* row) {
  od::json_type type;
  if (auto e = value.type().get(type)) return std::unexpected(reader_message(e));
  if (type != od::json_type::array) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a row array", describe(value, type)));
  }
  od::array cells;
  if (auto e = value.get_array().get(cells)) return std::unexpected(reader_message(e));
  std::size_t position = 0;
  detail::ColumnMask null_slots = 0;
  Step failure;  // the first value of another kind, told once the row is known not foreign
  for (auto cell : cells) {
    if (auto e = cell.error()) return std::unexpected(reader_message(e));
    if (position == positions.size()) {
      return std::unexpected(
          fmt::format("row has more values than the {} columns", positions.size()));
    }
    if (int slot = positions[position]; slot >= 0) {
      od::value& cell_value = cell.value_unsafe();
      if (auto e = cell_value.type().get(type)) return std::unexpected(reader_message(e));
      if (type == od::json_type::null) {
        null_slots |= detail::ColumnMask{1} << slot;
      } else if (failure) {
        failure = read_cell(parser, cell_value, type, slots[static_cast<std::size_t>(slot)], row);
      }
    }
    ++position;
  }
  if (position < positions.size()) {
    if (position < names.size()) {
      return std::unexpected(
          fmt::format("no value left for column {}", quoted_name(names[position])));
    }
    return std::unexpected(fmt::format("no value left for column {}", position));
  }
  const RowClass row_kind = row_class(null_slots, slots);
  if (row_kind != RowClass::Foreign && !failure) return std::unexpected(std::move(failure.error()));
  return row_kind;
}

// What the check of one statement result works with: the parser that iterates it, its
// document (for locations), the start of the body (for offsets) and the plan of each series
// found so far.
struct Check {
  const od::parser& parser;
  od::document& doc;
  const char* body;
  std::vector<detail::SeriesPlan>& series;
};

// Checks the series rows `value` (an array of arrays, or null for none) of `plan`, counting
// them and noting their byte range.
Step check_rows(Check& check, od::value value, std::span<const detail::ColumnSlot> slots,
                const std::vector<std::string_view>& names, const std::string& problem,
                detail::SeriesPlan& plan) {
  od::json_type type;
  if (auto e = value.type().get(type)) return std::unexpected(reader_message(e));
  if (type == od::json_type::null) return {};
  if (type != od::json_type::array) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected an array of rows", describe(value, type)));
  }
  const char* begin = value.raw_json_token().data();
  od::array rows;
  if (auto e = value.get_array().get(rows)) return std::unexpected(reader_message(e));
  for (auto element : rows) {
    if (auto e = element.error()) return std::unexpected(reader_message(e));
    od::value& row = element.value_unsafe();
    if (auto e = row.type().get(type)) return std::unexpected(reader_message(e));
    if (type != od::json_type::array) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a row array", describe(row, type)));
    }
    if (!problem.empty()) return std::unexpected(problem);
    auto read = read_row(check.parser, row, slots, names, plan.positions, nullptr);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == RowClass::Incomplete) ++plan.incomplete;
    if (*read == RowClass::Foreign) ++plan.foreign;
    ++plan.rows;
  }
  const char* end = nullptr;
  if (auto e = check.doc.current_location().get(end)) return std::unexpected(reader_message(e));
  plan.values_begin = static_cast<std::size_t>(begin - check.body);
  plan.values_end = static_cast<std::size_t>(end - check.body);
  return {};
}

// Checks one series object, adding its plan.
Step check_series(Check& check, od::value value, std::span<const detail::ColumnSlot> slots) {
  od::json_type type;
  if (auto e = value.type().get(type)) return std::unexpected(reader_message(e));
  if (type != od::json_type::object) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a series object", describe(value, type)));
  }
  od::object object;
  if (auto e = value.get_object().get(object)) return std::unexpected(reader_message(e));
  detail::SeriesPlan& plan = check.series.emplace_back();
  bool seen_name = false, seen_columns = false, seen_values = false;
  std::vector<std::string_view> names;
  std::string problem;
  for (auto member : object) {
    if (auto e = member.error()) return std::unexpected(reader_message(e));
    od::field& field = member.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return std::unexpected(reader_message(e));
    // InfluxDB 1.x flags a series that it split at its 10,000-row chunk size as "partial",
    // even in an unchunked answer that holds all of its rows: the flag carries nothing here.
    if (key == "partial") continue;
    bool* seen = key == "name"      ? &seen_name
                 : key == "columns" ? &seen_columns
                 : key == "values"  ? &seen_values
                                    : nullptr;
    if (seen == nullptr) {
      return std::unexpected(fmt::format(
          "unknown field {}, expected one of `name`, `columns`, `values`", quoted_name(key)));
    }
    if (*seen) return std::unexpected(fmt::format("duplicate field {}", quoted_name(key)));
    *seen = true;
    od::value member_value = field.value();
    if (seen == &seen_name) {
      if (auto e = member_value.type().get(type)) return std::unexpected(reader_message(e));
      std::string_view name;
      if (type != od::json_type::string) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string for `name`",
                                           describe(member_value, type)));
      }
      if (auto e = member_value.get_string().get(name)) return std::unexpected(reader_message(e));
      plan.name.assign(name);
    } else if (seen == &seen_columns) {
      if (auto read = read_columns(member_value, slots, names, plan.positions, problem); !read) {
        return read;
      }
    } else {
      if (!seen_columns) return std::unexpected("series values encountered before columns");
      if (auto read = check_rows(check, member_value, slots, names, problem, plan); !read) {
        return read;
      }
    }
  }
  if (!seen_name) return std::unexpected("missing field `name`");
  if (!seen_columns) return std::unexpected("missing field `columns`");
  return {};
}

// Checks one statement result, `check.doc`, adding the plan of each of its series.
Step check_statement(Check& check, std::span<const detail::ColumnSlot> slots) {
  od::document& doc = check.doc;
  od::json_type type;
  if (auto e = doc.type().get(type)) return std::unexpected(reader_message(e));
  if (type != od::json_type::object) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a statement result object", type_name(type)));
  }
  od::object object;
  if (auto e = doc.get_object().get(object)) return std::unexpected(reader_message(e));
  bool seen_series = false;
  for (auto member : object) {
    if (auto e = member.error()) return std::unexpected(reader_message(e));
    od::field& field = member.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return std::unexpected(reader_message(e));
    if (key != "series") continue;
    if (seen_series) return std::unexpected("duplicate field `series`");
    seen_series = true;
    od::value series = field.value();
    if (auto e = series.type().get(type)) return std::unexpected(reader_message(e));
    if (type == od::json_type::null) continue;
    if (type != od::json_type::array) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected an array of series", describe(series, type)));
    }
    od::array array;
    if (auto e = series.get_array().get(array)) return std::unexpected(reader_message(e));
    for (auto element : array) {
      if (auto e = element.error()) return std::unexpected(reader_message(e));
      if (auto read = check_series(check, element.value_unsafe(), slots); !read) return read;
    }
  }
  return {};
}

// The plans of the series of the usual statement result `shape` checked against `slots`,
// taking its texts over, with the rows of each class counted from the sets of null columns;
// false when checking it needs its rows (a needed column is missing or named twice while there
// are rows, holds a value of another kind, or the null columns are not known exactly), which
// then tell what is wrong.
bool plan_from_shape(detail::StatementShape& shape, std::span<const detail::ColumnSlot> slots,
                     std::vector<detail::SeriesPlan>& plans) {
  constexpr std::uint8_t kAccepted[] = {detail::kTextBit, detail::kBooleanBit,
                                        detail::kUnsignedBit};
  for (detail::SeriesShape& series : shape.series) {
    detail::SeriesPlan& plan = plans.emplace_back();
    plan.name = std::move(series.name);
    plan.rows = series.rows;
    plan.values_begin = series.values_begin;
    plan.values_end = series.values_end;
    plan.positions.reserve(series.columns.size());
    // As read_columns() pairs them
    bool problem = false, mistyped = false, foreign = false;
    std::vector<bool> seen(slots.size(), false);
    for (std::size_t c = 0; c < series.columns.size(); ++c) {
      int position = -1;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].name != series.columns[c]) continue;
        problem = problem || seen[i];
        seen[i] = true;
        position = static_cast<int>(i);
        const std::uint8_t accepted = kAccepted[static_cast<std::size_t>(slots[i].kind)];
        mistyped = mistyped || (series.kinds[c] & ~(accepted | detail::kNullBit)) != 0;
        // A tag column of nulls alone: every row is foreign
        foreign = foreign || (slots[i].tag && series.kinds[c] == detail::kNullBit);
        break;
      }
      plan.positions.push_back(position);
    }
    for (bool found : seen) problem = problem || !found;
    if (plan.rows == 0) continue;
    if (problem) return false;
    if (foreign) {
      plan.foreign = plan.rows;
      continue;
    }
    if (mistyped || series.many_nulls) return false;
    for (const detail::NullRows& nulls : series.nulls) {
      detail::ColumnMask null_slots = 0;
      for (std::size_t c = 0; c < plan.positions.size(); ++c) {
        if (plan.positions[c] < 0 || (nulls.mask & detail::column_bit(c)) == 0) continue;
        if (c >= 63) return false;  // the columns from 63 on share their bit
        null_slots |= detail::ColumnMask{1} << plan.positions[c];
      }
      const RowClass kind = row_class(null_slots, slots);
      if (kind == RowClass::Incomplete) plan.incomplete += nulls.rows;
      if (kind == RowClass::Foreign) plan.foreign += nulls.rows;
    }
  }
  return true;
}

// A failure found while decoding a statement result.
InfluxDbError deserialize_error(std::string_view message) {
  return InfluxDbError::response_decoding(fmt::format("could not deserialize: {}", message));
}

// Starts iterating the rows of the current series.
Step open_rows(detail::Decoder& d) {
  const detail::SeriesPlan& plan = d.series[d.current - 1];
  // The body keeps kPadding spare bytes after its end, so each range is padded too.
  if (auto e = d.parser
                   .iterate(d.body + plan.values_begin, plan.values_end - plan.values_begin,
                            d.capacity - plan.values_begin)
                   .get(d.doc)) {
    return std::unexpected(reader_message(e));
  }
  od::array rows;
  if (auto e = d.doc.get_array().get(rows)) return std::unexpected(reader_message(e));
  if (auto e = rows.begin().get(d.row)) return std::unexpected(reader_message(e));
  if (auto e = rows.end().get(d.rows_end)) return std::unexpected(reader_message(e));
  d.rows_open = true;
  return {};
}

}  // namespace

namespace detail {

bool next_series(Decoder& d, std::uint64_t generation) {
  if (generation != d.generation || d.current == d.series.size()) return false;
  ++d.current;
  d.rows_left = d.series[d.current - 1].rows;
  d.rows_open = false;
  return true;
}

const std::string& series_name(const Decoder& d) { return d.series.at(d.current - 1).name; }

std::size_t series_rows(const Decoder& d) { return d.series.at(d.current - 1).rows; }

std::size_t series_incomplete(const Decoder& d) { return d.series.at(d.current - 1).incomplete; }

std::size_t series_foreign(const Decoder& d) { return d.series.at(d.current - 1).foreign; }

InfluxResult<bool> next_row(Decoder& d, std::uint64_t generation,
                            std::span<const ColumnSlot> columns, void* row) {
  if (generation != d.generation || d.current == 0) return false;
  const SeriesPlan& plan = d.series[d.current - 1];
  while (d.rows_left > 0) {
    if (!d.rows_open) {
      if (auto opened = open_rows(d); !opened) {
        return std::unexpected(deserialize_error(opened.error()));
      }
    }
    if (d.row == d.rows_end) return std::unexpected(deserialize_error("fewer rows than counted"));
    auto element = *d.row;
    if (auto e = element.error()) return std::unexpected(deserialize_error(reader_message(e)));
    auto read = read_row(d.parser, element.value_unsafe(), columns, {}, plan.positions, row);
    if (!read) return std::unexpected(deserialize_error(read.error()));
    ++d.row;
    --d.rows_left;
    if (*read == RowClass::Complete) return true;
  }
  return false;
}

}  // namespace detail

StatementResults::StatementResults(Body body, std::vector<Range> ranges,
                                   std::unique_ptr<detail::Decoder> decoder)
    : body_(std::move(body)), ranges_(std::move(ranges)), decoder_(std::move(decoder)) {}

StatementResults::StatementResults(StatementResults&& other) noexcept
    : body_(std::move(other.body_)),
      ranges_(std::exchange(other.ranges_, {})),
      next_(std::exchange(other.next_, 0)),
      decoder_(std::move(other.decoder_)) {}

StatementResults& StatementResults::operator=(StatementResults&& other) noexcept {
  body_ = std::move(other.body_);
  ranges_ = std::exchange(other.ranges_, {});
  next_ = std::exchange(other.next_, 0);
  decoder_ = std::move(other.decoder_);
  return *this;
}

StatementResults::~StatementResults() = default;

InfluxResult<StatementResults> StatementResults::parse(std::string_view body) {
  return parse(Body(body));
}

InfluxResult<StatementResults> StatementResults::parse(Body body) {
  auto envelope_error = [](std::string message) {
    return std::unexpected(InfluxDbError::response_decoding("simdjson: " + message));
  };
  if (!body.reserve(body.size() + kPadding)) return envelope_error("out of memory");
  auto decoder = std::make_unique<detail::Decoder>();
  od::document doc;
  if (auto e = decoder->parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) {
    return envelope_error(reader_message(e));
  }
  Envelope envelope;
  if (auto read = read_envelope(decoder->parser, doc, body.data(), envelope, decoder->shapes);
      !read) {
    return envelope_error(read.error());
  }
  if (envelope.error_members == 1 && envelope.error_is_text) {
    return std::unexpected(InfluxDbError::server_error(std::move(envelope.error_text)));
  }
  if (envelope.results_members == 0) return envelope_error("missing field `results`");
  if (envelope.results_members > 1) return envelope_error("duplicate field `results`");
  if (!envelope.results_type.empty()) {
    return envelope_error(
        fmt::format("invalid type: {}, expected an array for `results`", envelope.results_type));
  }
  std::vector<Range> ranges;
  ranges.reserve(envelope.results.size());
  for (auto [begin, end] : envelope.results) {
    ranges.push_back({static_cast<std::size_t>(begin - body.data()),
                      static_cast<std::size_t>(end - body.data())});
  }
  return StatementResults(std::move(body), std::move(ranges), std::move(decoder));
}

InfluxResult<StatementResults::Checked> StatementResults::check_front(
    std::span<const detail::ColumnSlot> columns) {
  detail::Decoder& d = *decoder_;
  // Whatever happens, a reader of the previous statement result reads no more.
  ++d.generation;
  d.series.clear();
  d.current = 0;
  d.rows_left = 0;
  d.rows_open = false;
  d.body = body_.data();
  d.capacity = body_.capacity();
  if (empty()) return std::unexpected(deserialize_error("no statement result left"));
  const std::size_t index = next_++;
  // A statement that the server could not run
  detail::StatementShape shape = std::exchange(d.shapes.at(index), {});
  if (shape.error) return std::unexpected(InfluxDbError::server_error(std::move(*shape.error)));
  // A statement result in the usual layout is checked from its shape alone.
  auto checked = [&d] {
    std::size_t incomplete = 0;
    for (const detail::SeriesPlan& plan : d.series) incomplete += plan.incomplete;
    return Checked{d.series.size(), d.generation, incomplete};
  };
  if (shape.usual && plan_from_shape(shape, columns, d.series)) return checked();
  d.series.clear();
  Range range = ranges_[index];
  od::document doc;
  if (auto e = d.parser.iterate(d.body + range.begin, range.end - range.begin,
                                d.capacity - range.begin)
                   .get(doc)) {
    return std::unexpected(deserialize_error(reader_message(e)));
  }
  Check check{d.parser, doc, d.body, d.series};
  if (auto read = check_statement(check, columns); !read) {
    d.series.clear();
    return std::unexpected(deserialize_error(read.error()));
  }
  return checked();
}

}  // namespace ormix::influx
