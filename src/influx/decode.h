// Decoding of the JSON answers to read statements: the envelope of statement results
// (StatementResults), the typed series of one statement result, either all at once
// (decode_next) or row by row (read_next and SeriesReader), and the row types that callers
// declare through a table of columns.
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
//
// A JSON null in a column that the row names is no decoding failure: InfluxDB answers null
// for a field that a point does not have (yet). A row with a null in a tag column
// (influx::tag_column) is foreign: a point of a series without that tag, written by someone
// else. A row with a null in any other column it names is incomplete: a point whose other
// fields are there, so one still being written (InfluxDB 1.x stores each field apart). Both
// are counted and left out of the rows read.
//
// The column tables and reading calls that the templates here stand on are in
// influx/decode_detail.h, which callers need not read.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "influx/body.h"
#include "influx/decode_detail.h"
#include "influx/error.h"
#include "model/error.h"

namespace ormix::influx {

// One series of a statement result: the measurement name (or the name the server gives to
// the result of a SHOW statement), its complete rows in the order of the answer, and how many
// rows were left out as incomplete or foreign.
template <class Row>
struct ResultSeries {
  std::string name;
  std::vector<Row> rows;
  std::size_t incomplete = 0;
  std::size_t foreign = 0;
};

// One column of a row type: the column's name in the answer, the member taking its value, and
// whether it is a tag that every row of the caller's own points carries.
template <class Row, class Member>
struct Column {
  std::string_view name;
  Member Row::*member;
  bool tag = false;
};

// Declares the column `name` of a row type, stored into `member`.
template <class Row, class Member>
requires std::same_as<Member, std::string> || std::same_as<Member, bool> ||
    std::same_as<Member, std::uint64_t>
constexpr Column<Row, Member> column(std::string_view name, Member Row::*member) {
  return {name, member, false};
}

// Declares the tag column `name` of a row type, stored into `member`: a row where it is null
// is foreign, and left out whatever its other columns hold.
template <class Row>
constexpr Column<Row, std::string> tag_column(std::string_view name, std::string Row::*member) {
  return {name, member, true};
}

// A type usable as the Row of decode_next: default-constructible, with a column table.
template <class Row>
concept RowType = std::default_initializable<Row> && requires {
  std::tuple_size<std::remove_cvref_t<decltype(Row::columns)>>::value;
};

// The InfluxQL selection of the columns of Row, each with the type it takes, in the order of
// its table: "kind"::tag for a tag column, "name"::string, "name"::boolean or "name"::integer
// for a field. Selected so, rather than with *, a column comes back in every series, even of
// a measurement that lacks that field, and a field of the same name but another type in
// another writer's measurement cannot turn Row's values into nulls (InfluxDB 1.x answers one
// type per column). Column names hold no double quote.
template <RowType Row>
std::string select_list() {
  std::string out;
  for (const detail::ColumnSlot& slot : detail::column_slots<Row>) {
    if (!out.empty()) out += ", ";
    out.append("\"").append(slot.name).append("\"::");
    if (slot.tag) {
      out += "tag";
    } else if (slot.kind == ColumnKind::Text) {
      out += "string";
    } else if (slot.kind == ColumnKind::Boolean) {
      out += "boolean";
    } else {
      out += "integer";
    }
  }
  return out;
}

// The series of one statement result, read one series and one row at a time, with nothing
// held per row: made by StatementResults::read_next once the whole statement result has been
// checked. It refers to the parser of the StatementResults that made it, which must outlive
// it (moving the StatementResults is fine); a later read_next or decode_next on those results
// ends it (next_series() then gives false). Cheap to copy, copies share their position; not
// safe for concurrent use. Reading may pause between any two calls (across a co_await, say).
template <RowType Row>
class SeriesReader {
 public:
  // The number of series in the statement result.
  std::size_t size() const { return size_; }
  // The number of incomplete rows (points still being written) in the whole statement result.
  std::size_t incomplete() const { return incomplete_; }

  // Moves to the next series, the first one on the first call, leaving unread any rows of the
  // current one. Gives false once every series has been visited.
  bool next_series() { return detail::next_series(*decoder_, generation_); }

  // The current series' name (the measurement's), valid until the reader's statement result
  // is replaced, its number of rows (all of them, however many were read, the incomplete and
  // foreign ones included), and how many of them are incomplete and foreign.
  const std::string& name() const { return detail::series_name(*decoder_); }
  std::size_t rows() const { return detail::series_rows(*decoder_); }
  std::size_t incomplete_rows() const { return detail::series_incomplete(*decoder_); }
  std::size_t foreign_rows() const { return detail::series_foreign(*decoder_); }

  // Reads the next complete row of the current series into `row`, assigning each member that
  // Row names (text members keep their storage, so a row reused for every call stops
  // allocating once its texts have room for the longest ones); incomplete and foreign rows
  // are passed over (leaving `row` partly assigned). Gives false when the series has no
  // complete row left. A failure, ResponseDecoding with the detail "could not deserialize: "
  // and the message, means that the answer no longer reads as it did when checked; it does
  // not happen while the body is left alone.
  InfluxResult<bool> next_row(Row& row) {
    const auto& slots = detail::column_slots<Row>;
    return detail::next_row(*decoder_, generation_, std::span<const detail::ColumnSlot>(slots),
                            &row);
  }

 private:
  friend class StatementResults;
  SeriesReader(detail::Decoder* decoder, std::uint64_t generation, std::size_t size,
               std::size_t incomplete)
      : decoder_(decoder), generation_(generation), size_(size), incomplete_(incomplete) {}

  detail::Decoder* decoder_;
  std::uint64_t generation_;
  std::size_t size_;
  std::size_t incomplete_;
};

// The decoded envelope of a read answer: the answer's statement results, in order, consumed
// from the front by decode_next or read_next. Holds the answer's body (one copy only) and the
// parser's buffers until it is dropped. Move-only; not safe for concurrent use.
class StatementResults {
 public:
  // Decodes the envelope of `body`, taking ownership of it, in place when it has kBodyPadding
  // spare bytes after its end (else it grows by them first). A JSON object with a text member
  // "error" (exactly once) gives ServerError with that text unchanged. Otherwise the body must
  // be a JSON object with exactly one array member "results" (other members are ignored);
  // anything else, invalid JSON included, gives ResponseDecoding with the detail "simdjson: "
  // followed by the reader's message.
  static InfluxResult<StatementResults> parse(Body body);
  // The same for a copy of `body`.
  static InfluxResult<StatementResults> parse(std::string_view body);

  StatementResults(StatementResults&&) noexcept;
  StatementResults& operator=(StatementResults&&) noexcept;
  ~StatementResults();

  // Whether every statement result has been consumed.
  bool empty() const { return next_ == ranges_.size(); }
  // The number of statement results not yet consumed.
  std::size_t size() const { return ranges_.size() - next_; }
  // The size of the answer's body in bytes.
  std::size_t body_size() const { return body_.size(); }
  // The "statement_id" of the statement result `i` places after the first one not yet
  // consumed (0: that one): the index of the statement of the request that it answers, by
  // which InfluxDB numbers its results from 0. None when that result has none that is a
  // non-negative integer, or when there is no such result.
  std::optional<std::uint64_t> statement_id(std::size_t i = 0) const;
  // Whether the answer's last statement result says that more of it follows (a boolean member
  // "partial" that is true): InfluxDB marks so every chunk of a statement's chunked answer
  // but the last, so a chunked answer whose last chunk says it was cut short.
  bool continued() const { return continued_; }

  // Removes the first remaining statement result (whether or not it then decodes) and
  // decodes its series into rows of type Row. A result with a text member "error" (the server
  // could not run that statement) gives ServerError with that text. A result without "series"
  // gives an empty list, a series without "values" a series without rows; the result's other
  // members are ignored. Incomplete and foreign rows are counted, not kept. Any malformed or
  // mistyped part (a non-null value of another kind, a needed column missing) gives
  // ResponseDecoding with the detail "could not deserialize: " followed by the message, and so
  // does a call when nothing is left.
  template <RowType Row>
  InfluxResult<std::vector<ResultSeries<Row>>> decode_next() {
    auto reader = read_next<Row>();
    if (!reader) return forward_error(reader);
    std::vector<ResultSeries<Row>> series;
    series.reserve(reader->size());
    while (reader->next_series()) {
      ResultSeries<Row>& one = series.emplace_back();
      one.name = reader->name();
      one.incomplete = reader->incomplete_rows();
      one.foreign = reader->foreign_rows();
      one.rows.reserve(reader->rows() - one.incomplete - one.foreign);
      for (;;) {
        auto more = reader->next_row(one.rows.emplace_back());
        if (!more) return forward_error(more);
        if (!*more) {
          one.rows.pop_back();
          break;
        }
      }
    }
    return series;
  }

  // Removes the first remaining statement result (whether or not it then decodes) and checks
  // all of it as decode_next<Row> would decode it, failing exactly as decode_next does, but
  // without keeping any row. On success the reader gives its series in the order of the
  // answer, each with its name and number of rows, then its rows one at a time.
  template <RowType Row>
  InfluxResult<SeriesReader<Row>> read_next() {
    const auto& slots = detail::column_slots<Row>;
    auto checked = check_front(std::span<const detail::ColumnSlot>(slots));
    if (!checked) return forward_error(checked);
    return SeriesReader<Row>(decoder_.get(), checked->generation, checked->series,
                             checked->incomplete);
  }

 private:
  struct Range {
    std::size_t begin;
    std::size_t end;
  };

  StatementResults(Body body, std::vector<Range> ranges, std::unique_ptr<detail::Decoder> decoder);

  // A statement result that check_front() accepted: its number of series, and the
  // decoder's count of checked results, which names it.
  struct Checked {
    std::size_t series;
    std::uint64_t generation;
    std::size_t incomplete;
  };

  // Removes the first remaining statement result, checks it against `columns` and makes it
  // the one that the decoder reads.
  InfluxResult<Checked> check_front(std::span<const detail::ColumnSlot> columns);

  Body body_;                  // the answer, with at least kBodyPadding spare bytes
  std::vector<Range> ranges_;  // byte ranges of the statement results within body_
  std::size_t next_ = 0;       // index of the first result not yet consumed
  bool continued_ = false;     // whether the last result says more of it follows
  std::unique_ptr<detail::Decoder> decoder_;
};

}  // namespace ormix::influx
