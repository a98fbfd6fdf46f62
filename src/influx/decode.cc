// Reads read answers (see decode_internal.h for how): StatementResults, which parses the
// answer and checks its statement results against row types one after the other, and the
// reading position of SeriesReader within the statement result checked last.
#include "influx/decode.h"

#include <fmt/format.h>

#include "influx/decode_internal.h"

namespace ormix::influx {

namespace {

// The simdjson parser may read past the end of its input, and parse() reserves just kBodyPadding
// spare bytes, so that constant must cover what the library demands.
static_assert(kBodyPadding >= simdjson::SIMDJSON_PADDING);

using detail::reader_message;
using detail::Step;

// A failure found while decoding a statement result.
InfluxDbError deserialize_error(std::string_view message) {
  return InfluxDbError::response_decoding(fmt::format("could not deserialize: {}", message));
}

// Starts iterating the rows of the current series.
Step open_rows(detail::Decoder& d) {
  // current is one-based, with 0 meaning that no series has been entered, so the caller must rule
  // out 0 before this subtraction.
  const detail::SeriesPlan& plan = d.series[d.current - 1];
  // The body keeps kBodyPadding spare bytes after its end, so each range is padded too.
  if (auto e = d.parser
                   .iterate(d.body + plan.values_begin, plan.values_end - plan.values_begin,
                            d.capacity - plan.values_begin)
                   .get(d.doc)) {
    return std::unexpected(reader_message(e));
  }
  // The array handle can be local because its iterators work on d.doc, which stays in the decoder
  // between calls.
  od::array rows;
  if (auto e = d.doc.get_array().get(rows)) return std::unexpected(reader_message(e));
  if (auto e = rows.begin().get(d.row)) return std::unexpected(reader_message(e));
  if (auto e = rows.end().get(d.rows_end)) return std::unexpected(reader_message(e));
  // Set last, so that after a failure the next attempt starts again from the beginning of the
  // range.
  d.rows_open = true;
  return {};
}

}  // namespace

namespace detail {

// Moves on without parsing; next_row opens the rows when it first needs them. With two series,
// current goes 0, 1, 2 and the third call returns false. A stale generation also gives false and
// leaves the position alone.
bool next_series(Decoder& d, std::uint64_t generation) {
  if (generation != d.generation || d.current == d.series.size()) return false;
  ++d.current;
  d.rows_left = d.series[d.current - 1].rows;
  d.rows_open = false;
  return true;
}

// Before the first next_series call, current - 1 wraps to a huge index and at() throws
// std::out_of_range. The three accessors below behave alike.
const std::string& series_name(const Decoder& d) { return d.series.at(d.current - 1).name; }

std::size_t series_rows(const Decoder& d) { return d.series.at(d.current - 1).rows; }

std::size_t series_incomplete(const Decoder& d) { return d.series.at(d.current - 1).incomplete; }

std::size_t series_foreign(const Decoder& d) { return d.series.at(d.current - 1).foreign; }

// Reads on until a row is Complete and returns true for it; rows of another class are consumed
// silently. If the second of three rows is not Complete, the calls give true, true, false. A stale
// generation or a series not yet entered counts as the end, not as an error.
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
    // rows_left comes from the plan while the iterator walks the text, so the end must be ruled
    // out before dereferencing.
    if (d.row == d.rows_end) return std::unexpected(deserialize_error("fewer rows than counted"));
    auto element = *d.row;
    if (auto e = element.error()) return std::unexpected(deserialize_error(reader_message(e)));
    auto read = read_row(d.parser, element.value_unsafe(), columns, {}, plan.positions, row);
    if (!read) return std::unexpected(deserialize_error(read.error()));
    // The iterator only moves forward, so the row is read before this step. Both counters advance
    // for skipped rows too, keeping them in line.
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

// Exchanging the position and flag, which a move would merely copy, leaves the source with no
// ranges and a position of 0.
StatementResults::StatementResults(StatementResults&& other) noexcept
    : body_(std::move(other.body_)),
      ranges_(std::exchange(other.ranges_, {})),
      next_(std::exchange(other.next_, 0)),
      continued_(std::exchange(other.continued_, false)),
      decoder_(std::move(other.decoder_)) {}

StatementResults& StatementResults::operator=(StatementResults&& other) noexcept {
  body_ = std::move(other.body_);
  ranges_ = std::exchange(other.ranges_, {});
  next_ = std::exchange(other.next_, 0);
  continued_ = std::exchange(other.continued_, false);
  decoder_ = std::move(other.decoder_);
  return *this;
}

// Defined here because destroying the owned Decoder needs its complete type.
StatementResults::~StatementResults() = default;

InfluxResult<StatementResults> StatementResults::parse(std::string_view body) {
  return parse(Body(body));
}

// Splits the answer into statement results without checking row types, which check_front does
// later for one result at a time.
InfluxResult<StatementResults> StatementResults::parse(Body body) {
  auto envelope_error = [](std::string message) {
    return std::unexpected(InfluxDbError::response_decoding("simdjson: " + message));
  };
  // Reserving can relocate the buffer, so it comes before any pointer into the body is taken.
  if (!body.reserve(body.size() + kBodyPadding)) return envelope_error("out of memory");
  auto decoder = std::make_unique<detail::Decoder>();
  od::document doc;
  if (auto e = decoder->parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) {
    return envelope_error(reader_message(e));
  }
  detail::Envelope envelope;
  if (auto read =
          detail::read_envelope(decoder->parser, doc, body.data(), envelope, decoder->shapes);
      !read) {
    return envelope_error(read.error());
  }
  // Tested before `results`, so an answer holding just a text error reports the server's message
  // instead of a missing field.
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
    // Offsets stay valid when the body is moved into the result below, which pointers might not.
    ranges.push_back({static_cast<std::size_t>(begin - body.data()),
                      static_cast<std::size_t>(end - body.data())});
  }
  // Read before the decoder is moved away.
  const bool continued = !decoder->shapes.empty() && decoder->shapes.back().partial;
  StatementResults results(std::move(body), std::move(ranges), std::move(decoder));
  results.continued_ = continued;
  return results;
}

// Counts from the first unchecked result: with next_ at 2, i = 0 looks at shape 2.
std::optional<std::uint64_t> StatementResults::statement_id(std::size_t i) const {
  if (i >= size()) return std::nullopt;
  return decoder_->shapes.at(next_ + i).statement_id;
}

// Consumes one statement result and plans its series for next_series and next_row. It shares one
// parser with them, and a new iterate call invalidates the document they were reading.
InfluxResult<StatementResults::Checked> StatementResults::check_front(
    std::span<const detail::ColumnSlot> columns) {
  detail::Decoder& d = *decoder_;
  // Whatever happens, a reader of the previous statement result reads no more.
  ++d.generation;
  d.series.clear();
  d.current = 0;
  d.rows_left = 0;
  d.rows_open = false;
  // Fetched again for each check, since this object may have been moved in between.
  d.body = body_.data();
  d.capacity = body_.capacity();
  if (empty()) return std::unexpected(deserialize_error("no statement result left"));
  // Advanced before anything below can fail, so a result that fails is not checked again and the
  // next call takes the one after it.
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
  if (shape.usual && detail::plan_from_shape(shape, columns, d.series)) return checked();
  // The refused shortcut may have added plans, and check_statement fills the same list.
  d.series.clear();
  // With a range of 40 to 90 and a capacity of 164, the parser gets 50 bytes of text and 124 of
  // room.
  Range range = ranges_[index];
  od::document doc;
  if (auto e =
          d.parser.iterate(d.body + range.begin, range.end - range.begin, d.capacity - range.begin)
              .get(doc)) {
    return std::unexpected(deserialize_error(reader_message(e)));
  }
  detail::Check check{d.parser, doc, d.body, d.series};
  if (auto read = detail::check_statement(check, columns); !read) {
    // With no plans left, next_series returns false after a failed check.
    d.series.clear();
    return std::unexpected(deserialize_error(read.error()));
  }
  return checked();
}

}  // namespace ormix::influx
