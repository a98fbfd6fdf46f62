// The shape pass of answer decoding: the check of a whole answer by parse(), noting the shape
// of each statement result in the usual layout, and the plans that a row type's check takes
// from such a shape alone.
#include <fmt/format.h>

#include "influx/decode_internal.h"

namespace ormix::influx::detail {

namespace {

// Most distinct sets of null columns noted per series; more send the check to the rows.
constexpr std::size_t kMaxNullSets = 16;

// What the check of a statement result in parse() works with: the parser, the document (for
// locations), the start of the body (for offsets) and a buffer for unescaping.
struct ShapeWalk {
  const od::parser& parser;
  od::document& doc;
  // Offsets are pointers from the parser minus `body`, so it must point to the start of the very
  // buffer being parsed.
  const char* body;
  std::string& scratch;
};

// Checks the row cell `value` (at `depth`) as check_value() does, adding its kind to `kinds`.
simdjson::error_code check_cell(ShapeWalk& walk, od::value value, std::size_t depth,
                                std::uint8_t& kinds) {
  // Bits are only added to `kinds`, so a caller that wants the kind of one cell has to pass a
  // zeroed variable.
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case od::json_type::number: {
      // A number that reads as unsigned is valid JSON; any other is checked as one.
      std::uint64_t number;
      // A failure here is no error of the answer: 5 sets kUnsignedBit, while -5 and 1.5 set
      // kOtherBit. The failed read leaves the number unconsumed, so check_scalar() can still read
      // it.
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
  // Rows are counted by their exact set of null columns: rows with nulls in column 1, again in
  // column 1, then in columns 1 and 2 give 0b010 with two rows and 0b110 with one.
  for (detail::NullRows& nulls : series.nulls) {
    if (nulls.mask == mask) {
      ++nulls.rows;
      return;
    }
  }
  if (series.nulls.size() < kMaxNullSets) {
    series.nulls.push_back({mask, 1});
  } else {
    // This row is counted in no set, so the counts are incomplete from here on, and
    // plan_from_shape() must not derive row classes from them.
    series.many_nulls = true;
  }
}

// Checks the "values" member `value` of `series` (at depth 6) as check_value() does, noting
// its rows when each is an array of one value per column, and which columns hold nulls.
simdjson::error_code check_values_shape(ShapeWalk& walk, od::value value,
                                        detail::SeriesShape& series, bool& usual) {
  // The "columns" member must have been read before, since `series.kinds` and the row lengths are
  // measured against it; check_series_shape() sees to that order.
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  // A null counts as having no rows and leaves the layout usual.
  if (type == od::json_type::null) return check_scalar(walk.parser, value, type, walk.scratch);
  if (type != od::json_type::array) {
    usual = false;
    return check_value(walk.parser, value, 6, walk.scratch);
  }
  // Taken before get_array(), while the value still stands at its opening bracket.
  const char* begin = value.raw_json_token().data();
  od::array rows;
  if (auto e = value.get_array().get(rows)) return e;
  for (auto element : rows) {
    if (auto e = element.error()) return e;
    od::value& row = element.value_unsafe();
    if (auto e = row.type().get(type)) return e;
    if (type != od::json_type::array) {
      // The row is still checked, so that malformed JSON in it is found, but it is not counted in
      // `series.rows`.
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
      // Cells past the last column are checked without noting a kind; the length test after the
      // loop then clears `usual`.
      if (position < series.kinds.size()) series.kinds[position] |= kind;
      // `kind` starts at zero for this cell, so equality means that the cell is null. The bits in
      // `series.kinds` gather over all rows and could not tell that.
      if (kind == detail::kNullBit) nulls |= detail::column_bit(position);
      ++position;
    }
    if (position != series.columns.size()) usual = false;
    if (nulls != 0) note_nulls(series, nulls);
    ++series.rows;
  }
  const char* end = nullptr;
  // The reader now stands at the token after the closing bracket, so the noted range covers the
  // array and any white space behind it.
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
      // The raw token has to be read before check_value() consumes the column. The name is kept as
      // a view rather than a copy.
      const std::string_view name = quoted_text(column.raw_json_token());
      if (name.find('\\') == std::string_view::npos) series.columns.push_back(name);
      else usual = false;
    } else {
      usual = false;
    }
    if (auto e = check_value(walk.parser, column, 7, walk.scratch)) return e;
  }
  // One entry per noted column, where zero means that no cell has been seen; check_values_shape()
  // then adds its bits by column index.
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
  // The reference holds only until the next series is added to `shape.series`, which does not
  // happen within this call. The entry stays even if the series turns out unusual.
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
      // Needed ahead of "values": if "values" comes first, the columns are not known yet, and it
      // falls to the last branch, which checks it and clears `usual`.
      code = check_columns_shape(walk, member_value, series, shape.usual);
    } else if (key == "values" && !seen_values && seen_columns) {
      seen_values = true;
      code = check_values_shape(walk, member_value, series, shape.usual);
    } else {
      // Repeated "name", "columns" or "values" members end up here too and make the layout
      // unusual, as unknown keys do; only "partial" is let through, whatever its kind.
      if (key != "partial") shape.usual = false;
      code = check_value(walk.parser, member_value, 6, walk.scratch);
    }
    if (code) return code;
  }
  // "values" may be absent: the series then simply has no rows.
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
  bool seen_series = false, seen_id = false;
  for (auto member : object) {
    if (auto e = member.error()) return e;
    od::field& field = member.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    od::value member_value = field.value();
    // Only the first "statement_id" is taken. A value such as -1 or a text is checked as JSON and
    // leaves `shape.statement_id` as it was, and a repeated member is checked like an unknown key.
    if (key == "statement_id" && !seen_id) {
      seen_id = true;
      if (auto e = member_value.type().get(type)) return e;
      if (type == od::json_type::number) {
        // A number that reads as unsigned names the statement; any other is checked as one.
        std::uint64_t id;
        if (member_value.get_uint64().get(id) == simdjson::SUCCESS) {
          shape.statement_id = id;
          continue;
        }
        if (auto e = check_scalar(walk.parser, member_value, type, walk.scratch)) return e;
        continue;
      }
      if (auto e = check_value(walk.parser, member_value, 4, walk.scratch)) return e;
      continue;
    }
    // The first error that is a text is kept. One of another kind falls through to the general
    // check and leaves `shape.error` empty, so a later text can still fill it.
    if (key == "error" && !shape.error) {
      if (auto e = member_value.type().get(type)) return e;
      if (type == od::json_type::string) {
        if (auto e = unescape_into(walk.parser, member_value, shape.error.emplace())) return e;
        continue;
      }
    }
    // Unlike the error, a later boolean replaces an earlier one; other kinds fall through to the
    // general check.
    if (key == "partial") {
      if (auto e = member_value.type().get(type)) return e;
      if (type == od::json_type::boolean) {
        bool partial = false;
        if (auto e = member_value.get_bool().get(partial)) return e;
        shape.partial = partial;
        continue;
      }
    }
    if (key != "series" || seen_series) {
      // Just the first "series" member is noted, so a second one makes the layout unusual. Unknown
      // keys of a statement are checked without touching `usual`, in contrast to those of a
      // series.
      if (key == "series") shape.usual = false;
      if (auto e = check_value(walk.parser, member_value, 4, walk.scratch)) return e;
      continue;
    }
    seen_series = true;
    if (auto e = member_value.type().get(type)) return e;
    if (type != od::json_type::array) {
      // A null stands for no series and keeps the layout usual.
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

}  // namespace

Step read_envelope(const od::parser& parser, od::document& doc, const char* body,
                   Envelope& envelope, std::vector<StatementShape>& shapes) {
  std::string scratch;
  // The fixed depths passed down count from the top-level object as 1: its members are at 2, a
  // statement result at 3, its members at 4, a series at 5, its members at 6, a row at 7 and a
  // cell at 8.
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
    // The increment runs for "error" members of any kind, but only the first can supply the text:
    // with errors "a" and "b" the count is 2 and the text "a". If the first is not a text, a later
    // one is merely checked.
    if (key == "error" && ++envelope.error_members == 1 && member_type == od::json_type::string) {
      std::string_view text;
      if (auto e = value.get_string().get(text)) return std::unexpected(reader_message(e));
      envelope.error_is_text = true;
      // Copied at once, since `text` is a view into memory of the parser.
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
        // Has to be taken before the check consumes the element.
        const char* begin = result.raw_json_token().data();
        // One shape is added for the element here and one text to `envelope.results` below, which
        // keeps the two in step as long as no error ends the reading.
        if (auto e = check_statement_shape(walk, result, shapes.emplace_back())) {
          return std::unexpected(reader_message(e));
        }
        const char* end = nullptr;
        if (auto e = doc.current_location().get(end)) return std::unexpected(reader_message(e));
        // `end` is the comma or bracket after the element, so white space before it belongs to the
        // noted range.
        envelope.results.emplace_back(begin, end);
      }
      continue;
    }
    if (key == "results") {
      ++envelope.results_members;
      // The kind is noted for a "results" that is not an array; the member is then checked like
      // any other.
      envelope.results_type = type_name(member_type);
    }
    if (auto e = check_value(parser, value, 2, scratch)) return std::unexpected(reader_message(e));
  }
  // Anything after the top-level object is an error.
  const char* rest = nullptr;
  // Success is the bad case here: once the whole document is consumed, current_location() fails,
  // whereas in `{} 1` it still finds the 1.
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return std::unexpected(reader_message(simdjson::TRAILING_CONTENT));
  }
  return {};
}

// False means that the shape alone cannot settle the plans. By then `plans` may be partly filled
// and names moved out of `shape`, so neither is as it was before the call. `shape.usual` is not
// looked at here.
bool plan_from_shape(StatementShape& shape, std::span<const ColumnSlot> slots,
                     std::vector<SeriesPlan>& plans) {
  // Indexed by the numeric value of ColumnKind, so the entries must keep the order of its
  // enumerators.
  constexpr std::uint8_t kAccepted[] = {kTextBit, kBooleanBit, kUnsignedBit};
  for (SeriesShape& series : shape.series) {
    SeriesPlan& plan = plans.emplace_back();
    plan.name = std::move(series.name);
    plan.rows = series.rows;
    plan.values_begin = series.values_begin;
    plan.values_end = series.values_end;
    plan.positions.reserve(series.columns.size());
    const bool exact = pair_columns(series.columns, slots, plan.positions).exact();
    // Comes before the test of `exact`: a series without rows has nothing to read, so missing or
    // repeated columns do not matter. Its positions are filled in all the same.
    if (plan.rows == 0) continue;
    if (!exact) return false;
    bool mistyped = false, foreign = false;
    for (std::size_t c = 0; c < plan.positions.size(); ++c) {
      if (plan.positions[c] < 0) continue;
      const ColumnSlot& slot = slots[static_cast<std::size_t>(plan.positions[c])];
      const std::uint8_t accepted = kAccepted[static_cast<std::size_t>(slot.kind)];
      // Any bit besides the accepted kind and null counts as mistyped: a Boolean column of
      // booleans and nulls passes, but one number in it does not.
      mistyped = mistyped || (series.kinds[c] & ~(accepted | kNullBit)) != 0;
      // A tag column of nulls alone: every row is foreign
      foreign = foreign || (slot.tag && series.kinds[c] == kNullBit);
    }
    // Settled ahead of the mistyped test, because values of a wrong kind do not matter in foreign
    // rows; read_row() likewise drops such a failure when the row is foreign.
    if (foreign) {
      plan.foreign = plan.rows;
      continue;
    }
    // Kinds are noted per column, not per row, so it is unknown whether the mistyped values lie in
    // foreign rows only.
    if (mistyped || series.many_nulls) return false;
    for (const NullRows& nulls : series.nulls) {
      // Translates bits of answer columns into bits of slots. With positions {-1, 0, 1}, the mask
      // 0b100 becomes 0b010, while 0b001 touches no needed column and becomes 0, so its rows stay
      // Complete.
      ColumnMask null_slots = 0;
      for (std::size_t c = 0; c < plan.positions.size(); ++c) {
        if (plan.positions[c] < 0 || (nulls.mask & column_bit(c)) == 0) continue;
        if (c >= 63) return false;  // the columns from 63 on share their bit
        null_slots |= ColumnMask{1} << plan.positions[c];
      }
      const RowClass kind = row_class(null_slots, slots);
      // A set of null columns has one class for all its rows, so its row count goes to one total
      // at most; the rows in neither total are complete.
      if (kind == RowClass::Incomplete) plan.incomplete += nulls.rows;
      if (kind == RowClass::Foreign) plan.foreign += nulls.rows;
    }
  }
  return true;
}

}  // namespace ormix::influx::detail
