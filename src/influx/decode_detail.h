// The parts of influx/decode.h that its templates need and its callers never name: the
// run-time column table of a row type (ColumnSlot, made by make_slots from the row's `columns`)
// and the reading calls behind SeriesReader, defined in decode.cc.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "influx/error.h"

namespace ormix::influx {

// The JSON kind that a row column takes.
enum class ColumnKind : std::uint8_t { Text, Boolean, Unsigned };

// A column of a row type (decode.h).
template <class Row, class Member>
struct Column;

namespace detail {

// The run-time description of one column of a row type: its name, its kind, and the
// function giving the address of its member within a row (`row` points to a Row; the
// member is a std::string, a bool or a std::uint64_t after `kind`).
struct ColumnSlot {
  std::string_view name;
  ColumnKind kind;
  void* (*member)(void* row);
  bool tag;
};

template <class Row, class Member>
constexpr ColumnKind kind_of(const Column<Row, Member>&) {
  if constexpr (std::same_as<Member, std::string>) return ColumnKind::Text;
  else if constexpr (std::same_as<Member, bool>) return ColumnKind::Boolean;
  else return ColumnKind::Unsigned;
}

template <class Row, std::size_t I>
void* member_of(void* row) {
  constexpr auto col = std::get<I>(Row::columns);
  return &(static_cast<Row*>(row)->*(col.member));
}

template <class Row, std::size_t... I>
constexpr auto make_slots(std::index_sequence<I...>) {
  static_assert(sizeof...(I) <= 64, "a row type names at most 64 columns");
  return std::array<ColumnSlot, sizeof...(I)>{
      ColumnSlot{std::get<I>(Row::columns).name, kind_of(std::get<I>(Row::columns)),
                 &member_of<Row, I>, std::get<I>(Row::columns).tag}...};
}

// The column table of a row type.
template <class Row>
inline constexpr auto column_slots = make_slots<Row>(
    std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Row::columns)>>>{});

// The parser state kept between parse() and the decoding of each statement result, with the
// position of the statement result being read; defined in decode.cc.
struct Decoder;

// The reading of the statement result that the last read_next() checked, behind SeriesReader.
// Each call names the reader's `generation`; a reader of an earlier statement result reads
// nothing.
bool next_series(Decoder& decoder, std::uint64_t generation);
const std::string& series_name(const Decoder& decoder);
std::size_t series_rows(const Decoder& decoder);
std::size_t series_incomplete(const Decoder& decoder);
std::size_t series_foreign(const Decoder& decoder);
InfluxResult<bool> next_row(Decoder& decoder, std::uint64_t generation,
                            std::span<const ColumnSlot> columns, void* row);

}  // namespace detail
}  // namespace ormix::influx
