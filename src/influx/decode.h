// Decoding of the JSON answers to read statements: the envelope of statement results
// (StatementResults) and the typed series of one statement result (decode_next), with the
// row types that callers declare through a table of columns.
//
// A row type is a default-constructible struct with a static `columns` tuple naming, for
// each member it takes, the answer's column and the member:
//
//   struct DatabaseRow {
//     std::string name;
//     static constexpr auto columns = std::tuple{influx::column("name", &DatabaseRow::name)};
//   };
//
// Members are std::string (a JSON string), bool (a JSON boolean) or std::uint64_t (a JSON
// non-negative integer). Columns of the answer that the row does not name are skipped.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "influx/error.h"

namespace ormix::influx {

// One series of a statement result: the measurement name (or the name the server gives to
// the result of a SHOW statement) and its rows in the order of the answer.
template <class Row>
struct ResultSeries {
  std::string name;
  std::vector<Row> rows;
};

// The JSON kind that a row column takes.
enum class ColumnKind : std::uint8_t { Text, Boolean, Unsigned };

// One column of a row type: the column's name in the answer and the member taking its value.
template <class Row, class Member>
struct Column {
  std::string_view name;
  Member Row::*member;
};

// Declares the column `name` of a row type, stored into `member`.
template <class Row, class Member>
  requires std::same_as<Member, std::string> || std::same_as<Member, bool> ||
           std::same_as<Member, std::uint64_t>
constexpr Column<Row, Member> column(std::string_view name, Member Row::*member) {
  return {name, member};
}

namespace detail {

// One value read for a row column; only the member of the column's kind is meaningful.
struct Cell {
  std::string_view text;
  bool boolean = false;
  std::uint64_t number = 0;
};

// The run-time description of one column of a row type: its name, its kind, and the
// function storing a cell into the member of a row (`row` points to a Row).
struct ColumnSlot {
  std::string_view name;
  ColumnKind kind;
  void (*store)(void* row, const Cell& cell);
};

// Where the decoder puts what it reads from one statement result. The decoder calls
// add_series() for each series, then set_name() and add_row() for that series; add_row()
// returns the new default-constructed row, which stays valid until the next add_row().
class SeriesBuilder {
 public:
  virtual void add_series() = 0;
  virtual void set_name(std::string_view name) = 0;
  virtual void* add_row() = 0;

 protected:
  ~SeriesBuilder() = default;
};

template <class Row, class Member>
constexpr ColumnKind kind_of(const Column<Row, Member>&) {
  if constexpr (std::same_as<Member, std::string>) return ColumnKind::Text;
  else if constexpr (std::same_as<Member, bool>) return ColumnKind::Boolean;
  else return ColumnKind::Unsigned;
}

template <class Row, std::size_t I>
void store_cell(void* row, const Cell& cell) {
  constexpr auto col = std::get<I>(Row::columns);
  auto& member = static_cast<Row*>(row)->*(col.member);
  using Member = std::remove_cvref_t<decltype(member)>;
  if constexpr (std::same_as<Member, std::string>) member.assign(cell.text);
  else if constexpr (std::same_as<Member, bool>) member = cell.boolean;
  else member = cell.number;
}

template <class Row, std::size_t... I>
constexpr auto make_slots(std::index_sequence<I...>) {
  return std::array<ColumnSlot, sizeof...(I)>{ColumnSlot{
      std::get<I>(Row::columns).name, kind_of(std::get<I>(Row::columns)), &store_cell<Row, I>}...};
}

// The column table of a row type.
template <class Row>
inline constexpr auto column_slots = make_slots<Row>(
    std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Row::columns)>>>{});

template <class Row>
class TypedSeriesBuilder final : public SeriesBuilder {
 public:
  void add_series() override { series_.emplace_back(); }
  void set_name(std::string_view name) override { series_.back().name.assign(name); }
  void* add_row() override { return &series_.back().rows.emplace_back(); }
  std::vector<ResultSeries<Row>> take() { return std::move(series_); }

 private:
  std::vector<ResultSeries<Row>> series_;
};

// The parser state kept between parse() and decode_next(); defined in decode.cc.
struct Decoder;

}  // namespace detail

// A type usable as the Row of decode_next: default-constructible, with a column table.
template <class Row>
concept RowType = std::default_initializable<Row> && requires {
  std::tuple_size<std::remove_cvref_t<decltype(Row::columns)>>::value;
};

// The decoded envelope of a read answer: the answer's statement results, in order, consumed
// from the front by decode_next. Holds the answer's body (one copy only) and the parser's
// buffers until it is dropped. Move-only; not safe for concurrent use.
class StatementResults {
 public:
  // Spare bytes that the body should have after its end (capacity() - size()) so that
  // parse() need not grow it; parse() reserves them itself otherwise.
  static constexpr std::size_t kPadding = 64;

  // Decodes the envelope of `body`, taking ownership of it. A JSON object with a text member
  // "error" (exactly once) gives ServerError with that text unchanged. Otherwise the body must
  // be a JSON object with exactly one array member "results" (other members are ignored);
  // anything else, invalid JSON included, gives ResponseDecoding with the detail "simdjson: "
  // followed by the reader's message.
  static InfluxResult<StatementResults> parse(std::string body);

  StatementResults(StatementResults&&) noexcept;
  StatementResults& operator=(StatementResults&&) noexcept;
  ~StatementResults();

  // Whether every statement result has been consumed.
  bool empty() const { return next_ == ranges_.size(); }
  // The number of statement results not yet consumed.
  std::size_t size() const { return ranges_.size() - next_; }

  // Removes the first remaining statement result (whether or not it then decodes) and
  // decodes its series into rows of type Row. A result without "series" gives an empty list, a series without "values" a series
  // without rows; the result's other members ("error" included) are ignored. Any malformed
  // or mistyped part gives ResponseDecoding with the detail "could not deserialize: "
  // followed by the message, and so does a call when nothing is left.
  template <RowType Row>
  InfluxResult<std::vector<ResultSeries<Row>>> decode_next() {
    detail::TypedSeriesBuilder<Row> builder;
    const auto& slots = detail::column_slots<Row>;
    if (auto done = decode_front(std::span<const detail::ColumnSlot>(slots), builder); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return builder.take();
  }

 private:
  struct Range {
    std::size_t begin;
    std::size_t end;
  };

  StatementResults(std::string body, std::vector<Range> ranges,
                   std::unique_ptr<detail::Decoder> decoder);

  InfluxResult<void> decode_front(std::span<const detail::ColumnSlot> columns,
                                  detail::SeriesBuilder& builder);

  std::string body_;             // the answer, with at least kPadding spare bytes
  std::vector<Range> ranges_;    // byte ranges of the statement results within body_
  std::size_t next_ = 0;         // index of the first result not yet consumed
  std::unique_ptr<detail::Decoder> decoder_;
};

}  // namespace ormix::influx
