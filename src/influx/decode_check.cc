// The check pass of answer decoding: the check of one statement result against a row type by
// walking its JSON with the row reader, for the statement results whose shape cannot tell; it
// finds the first problem in the order of the answer.
#include <fmt/format.h>

#include "influx/decode_internal.h"
#include "model/error.h"

namespace ormix::influx::detail {

namespace {

// Decodes the answer columns `value` (an array of texts) against the row's `slots`: their
// names into `names` and, for each answer column, the index of its slot or -1 into
// `positions`. A needed column missing from the answer or named twice there leaves its message
// in `problem` (reported with the first row).
Step read_columns(od::value value, std::span<const ColumnSlot> slots,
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
    names.push_back(name);
  }
  const ColumnPairing pairing = pair_columns(names, slots, positions);
  if (pairing.duplicate) {
    problem = fmt::format("duplicate field {}", quoted_name(names[*pairing.duplicate]));
  } else if (pairing.missing) {
    problem = fmt::format("missing field {}", quoted_name(slots[*pairing.missing].name));
  }
  return {};
}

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
    if (!read) return forward_error(read);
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

}  // namespace

Step check_statement(Check& check, std::span<const ColumnSlot> slots) {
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

}  // namespace ormix::influx::detail
