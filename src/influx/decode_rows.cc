// The row reader of answer decoding: the pairing of an answer's columns with a row type's, the
// class of a row after its nulls, and the reading (or check) of one row.
#include <fmt/format.h>

#include "influx/decode_internal.h"
#include "model/error.h"

namespace ormix::influx::detail {

namespace {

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
        code = row == nullptr
                   ? simdjson::SUCCESS
                   : unescape_into(parser, value, *static_cast<std::string*>(slot.member(row)));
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

}  // namespace

ColumnPairing pair_columns(std::span<const std::string_view> names,
                           std::span<const ColumnSlot> slots, std::vector<int>& positions) {
  ColumnPairing pairing;
  ColumnMask seen = 0;  // bits of slot indices (a row type names at most 64 columns)
  for (std::size_t c = 0; c < names.size(); ++c) {
    int position = -1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].name != names[c]) continue;
      const ColumnMask bit = ColumnMask{1} << i;
      if ((seen & bit) != 0 && !pairing.duplicate) pairing.duplicate = c;
      seen |= bit;
      position = static_cast<int>(i);
      break;
    }
    positions.push_back(position);
  }
  for (std::size_t i = 0; i < slots.size() && !pairing.missing; ++i) {
    if ((seen >> i & 1) == 0) pairing.missing = i;
  }
  return pairing;
}

RowClass row_class(ColumnMask null_slots, std::span<const ColumnSlot> slots) {
  if (null_slots == 0) return RowClass::Complete;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].tag && (null_slots >> i & 1) != 0) return RowClass::Foreign;
  }
  return RowClass::Incomplete;
}

std::expected<RowClass, std::string> read_row(const od::parser& parser, od::value& value,
                                              std::span<const ColumnSlot> slots,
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
  if (row_kind != RowClass::Foreign && !failure) return forward_error(failure);
  return row_kind;
}

}  // namespace ormix::influx::detail
