// Answering queries from a storage's database, and listing the storage's entries.
#include "plugin/query_answer.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "influx/decode.h"
#include "model/log.h"
#include "plugin/point_model.h"
#include "plugin/point_reads.h"
#include "plugin/runtime.h"
#include "plugin/statements.h"
#include "plugin/stored_layout.h"
#include "plugin/translate.h"

namespace ormix::plugin {
namespace {

namespace net = boost::asio;

// Chunks of this size and more are decoded and taken on the runtime's compute pool, while the
// next one is received, so that a long decoding neither holds up the I/O of other operations
// nor waits for another one's.
constexpr std::size_t kComputeChunkBytes = 256 * 1024;

// The failure of the read of `statement` as a query or listing reports it: a request that
// failed or a statement that the server refused, or an answer that does not decode.
OError read_failed(const std::string& statement, const ReadFailure& failure) {
  if (failure.decoding) {
    return err("Failed to parse result of InfluxDB query '{}': {}", statement, failure.error);
  }
  return err("Failed to query InfluxDb with '{}' : {}", statement, failure.error);
}

// The rows of a query's answer, replied: each decoded point under its series' key.
class ReplyPoints {
 public:
  using Row = OrmixPoint;
  using Taken = std::pair<Value, Timestamp>;

  explicit ReplyPoints(Query& query) : query_(query) {}

  // The value and timestamp of `row`, none when they do not decode (with a warning); fails on
  // an unknown encoding.
  Result<std::optional<Taken>> decode(const std::string& name, Row& row) {
    return decode_point(name, row, timestamps_);
  }
  static const Timestamp& timestamp(const Taken& taken) { return taken.second; }

  // Replies the point. A reply that fails is logged; one that the reply check refuses (its key
  // is outside the query's) is skipped, while one that the querier's channel refuses fails
  // with that failure: the querier walked away, so the read stops there, logged once at debug
  // level.
  Async<void> take(const KeyExpr& key, const OwnedKeyExpr& owned, Taken taken) {
    auto& [value, timestamp] = taken;
    Sample sample{key, std::move(value), SampleKind::Put, timestamp, SourceInfo{}};
    auto replied = co_await query_.reply(std::move(sample)).res();
    if (!replied) {
      OError failure = err("Error replying to query on {} with {}: {}",
                           query_.selector().key_expr().borrow(), owned, replied.error());
      // A querier that walked away is no fault of the storage's: said once, at debug level
      if (query_.closed()) {
        log::plugin().debug("{}", failure.message());
        co_return std::unexpected(std::move(failure));
      }
      log::plugin().error("{}", failure.message());
    }
    co_return Result<void>{};
  }

 private:
  Query& query_;
  RowTimestamps timestamps_;
};

// The rows of the entry listing, listed: one pair of key and timestamp per point.
class ListEntries {
 public:
  using Row = EntryRow;
  using Taken = Timestamp;

  Result<std::optional<Taken>> decode(const std::string& name, Row& row) {
    return timestamps_.read(name, row.timestamp);
  }
  static const Timestamp& timestamp(const Taken& taken) { return taken; }

  Async<void> take(const KeyExpr&, const OwnedKeyExpr& owned, Taken taken) {
    entries_.emplace_back(owned, taken);
    co_return Result<void>{};
  }

  Entries& entries() { return entries_; }

 private:
  RowTimestamps timestamps_;
  Entries entries_;
};

// One read of the storage's points, its answer taken chunk by chunk as it arrives: the
// statement runs, and runs again after a pause while a chunk shows points still being written
// (up to kReadRuns runs), each run taking the rows after the last one taken before. A read of
// the newest points has a last statement of its own for the last run, which leaves out the
// incomplete points in the server (complete_put_condition), so that the newest complete point
// of a key comes in place of one that never completes (another writer's point with the
// storage's tag but not all of its fields). Only series whose keys the storage's key expression
// includes are taken (another storage may keep its keys in the same database). Series come
// ordered by name and the rows of each by time, one point a time at most, both the other way
// round for the newest points (ORDER BY time DESC): so a run goes on from the series and the
// point time where the last one stopped. A chunk is checked whole before any of its rows is taken.
// Rows are taken by `Take` (ReplyPoints, ListEntries), one chunk at a time.
template <class Take>
class ChunkedRead {
 public:
  using Row = typename Take::Row;

  // `statement` and `last_statement` (the statement of the last run when not null) must outlive
  // the read, and so must what `scope` views.
  ChunkedRead(const influx::InfluxDbClient& client, const std::string& statement,
              const std::string* last_statement, const ReadScope& scope, bool newest_first,
              Take& take)
      : client_(client),
        statement_(statement),
        last_statement_(last_statement),
        scope_(scope),
        resume_(newest_first),
        take_(take) {}

  // Reads the whole answer. Fails with the statement in the message when the request fails or
  // the server refuses the statement, on the first chunk that does not decode, and on the
  // failures of Take; what was taken before stays taken.
  Async<void> run() {
    for (;;) {
      auto done = co_await run_once();
      if (!done || *done || runs_.last()) {
        runs_.note(statement_);
        if (!done) co_return forward_error(done);
        flush();
        report_left_out();
        co_return Result<void>{};
      }
      // Once more, from after the last row taken; the current series is counted afresh
      if (series_) series_->rows = series_->incomplete = series_->foreign = 0;
      co_await runs_.next();
    }
  }

 private:
  // The series being read, over the chunks that hold it.
  struct Series {
    std::string name;
    std::size_t rows = 0;
    std::size_t incomplete = 0;
    std::size_t foreign = 0;
    bool keyed = false;               // whether `key` was made
    std::optional<OwnedKeyExpr> key;  // none when the name is no key
  };

  // One run of the statement: true once the whole answer was taken, false to run it again.
  Async<bool> run_once() {
    ComputeHandOff chunks(co_await net::this_coro::executor, kComputeChunkBytes,
                          [this](influx::Body line) { return chunk(std::move(line)); });
    continued_ = false;
    const std::string& statement = current_statement();
    auto streamed = co_await client_.stream_query(
        statement, [&chunks](influx::Body line) { return chunks.take(std::move(line)); });
    if (auto stopped = co_await chunks.finish()) co_return std::move(*stopped);
    if (!streamed) co_return std::unexpected(read_failed(statement, {false, streamed.error()}));
    // The answer ended after a chunk that says more of its statement follows
    if (continued_) {
      co_return std::unexpected(read_failed(
          statement, {false, influx::InfluxDbError::http_protocol(
                                 "answer cut short: its last chunk says that more of it follows "
                                 "(\"partial\": true)")}));
    }
    co_return true;
  }

  // Checks the chunk `line` whole, then takes its rows: true to go on, false when it shows
  // points still being written and the statement is to run again.
  Async<bool> chunk(influx::Body line) {
    const std::string& statement = current_statement();
    auto results = influx::StatementResults::parse(std::move(line));
    if (!results) co_return std::unexpected(read_failed(statement, {false, results.error()}));
    continued_ = results->continued();
    while (!results->empty()) {
      auto reader = results->template read_next<Row>();
      if (!reader) {
        co_return std::unexpected(
            read_failed(statement, statement_result_failure(std::move(reader.error()))));
      }
      if (reader->incomplete() > 0 && !runs_.last()) {
        if (runs_.next_is_last() && last_statement_) note_left_out(*reader);
        co_return false;
      }
      while (reader->next_series()) {
        auto taken = co_await take_series(*reader);
        if (!taken) co_return forward_error(taken);
      }
    }
    co_return true;
  }

  // Takes the rows of the current series of `reader` that come after those already taken.
  Async<void> take_series(influx::SeriesReader<Row>& reader) {
    const std::string& name = reader.name();
    // Taken whole by an earlier run
    if (resume_.passed(name)) co_return Result<void>{};
    if (!series_ || series_->name != name) {
      flush();
      series_.emplace();
      series_->name = name;
    }
    Series& series = *series_;
    series.rows += reader.rows();
    series.incomplete += reader.incomplete_rows();
    series.foreign += reader.foreign_rows();
    if (reader.foreign_rows() == reader.rows()) co_return Result<void>{};
    if (!series.keyed) {
      series.keyed = true;
      series.key = own_key(name);
    }
    if (!series.key) co_return Result<void>{};
    log::plugin().debug("Replying {} values for {}", reader.rows(), *series.key);
    const KeyExpr key(*series.key);
    // Rows are measured against the point as it stood before this chunk: rows of one time in it
    // (points of the measurement with other tags, such as a put and a deletion marker) are each
    // taken.
    const ResumePoint before = resume_;
    for (;;) {
      auto more = reader.next_row(row_);
      if (!more) {
        co_return std::unexpected(
            read_failed(current_statement(), {true, std::move(more.error())}));
      }
      if (!*more) break;
      auto decoded = take_.decode(name, row_);
      if (!decoded) co_return forward_error(decoded);
      if (!*decoded) continue;
      const u128 time = point_time(Take::timestamp(**decoded));
      // Taken by an earlier run
      if (before.reached(name, time)) continue;
      resume_.take(name, time);
      auto taken = co_await take_.take(key, *series.key, std::move(**decoded));
      if (!taken) co_return forward_error(taken);
    }
    co_return Result<void>{};
  }

  // The statement of the current run.
  const std::string& current_statement() const {
    return runs_.last() && last_statement_ ? *last_statement_ : statement_;
  }

  // The key of series `name` when the storage's key expression includes it, else none: a name
  // that is no key is logged (error), a key of another storage passed over.
  std::optional<OwnedKeyExpr> own_key(const std::string& name) const {
    auto key = keyexpr_from_serie(scope_.strip_prefix, name);
    if (!key) {
      log::plugin().error("Error replying with serie '{}' : {}", name, key.error());
      return std::nullopt;
    }
    if (!scope_.key_expr.borrow().includes(*key)) {
      log::plugin().debug("Passed over series '{}': its key {} is outside the storage's {}", name,
                          *key, scope_.key_expr);
      return std::nullopt;
    }
    return std::move(*key);
  }

  // Notes the incomplete points of the statement result of `reader`, which the last run, whose
  // statement leaves them out, will not see: they are reported once that run is over. Series
  // taken whole already are not noted.
  void note_left_out(influx::SeriesReader<Row> reader) {
    left_out_.clear();
    while (reader.next_series()) {
      const std::string& name = reader.name();
      if (reader.incomplete_rows() == 0 || resume_.passed(name)) continue;
      left_out_.emplace_back(name, reader.incomplete_rows());
    }
  }

  // Reports the incomplete points that the last run left out (note_left_out).
  void report_left_out() {
    for (const auto& [name, incomplete] : left_out_) {
      if (auto key = own_key(name)) report_skipped(name, *key, incomplete, 0, runs_.run());
    }
    left_out_.clear();
  }

  // Ends the current series: tells what it passed over, and marks it taken.
  void flush() {
    if (!series_) return;
    const Series& series = *series_;
    if (series.foreign == series.rows) {
      report_skipped(series.name, std::nullopt, 0, series.foreign, runs_.run());
    } else if (series.key) {
      report_skipped(series.name, *series.key, series.incomplete, series.foreign, runs_.run());
    }
    resume_.pass(series.name);
    series_.reset();
  }

  const influx::InfluxDbClient& client_;
  const std::string& statement_;
  const std::string* last_statement_;
  const ReadScope scope_;
  ResumePoint resume_;  // where a new run goes on from
  Take& take_;
  ReadRuns runs_;
  std::optional<Series> series_;  // the series being taken
  bool continued_ = false;        // whether the last chunk says more of it follows
  // Incomplete points, per series, that the last run leaves out
  std::vector<std::pair<std::string, std::size_t>> left_out_;
  Row row_;  // reused for every row, so that its texts keep their storage
};

}  // namespace

std::string own_pattern(const ReadScope& scope, std::span<const keyexpr> selected) {
  const bool all_own = std::ranges::all_of(scope.own_exprs, [&](keyexpr own) {
    return std::ranges::any_of(selected, [&](keyexpr s) { return s.includes(own); });
  });
  return all_own ? std::string(scope.own_regex) : path_exprs_to_influx_regex(selected);
}

Async<void> answer_query(Query query, const influx::InfluxDbClient& client, ReadScope scope) {
  auto& log = log::plugin();
  const Selector& selector = query.selector();
  const keyexpr ke = selector.key_expr().borrow();

  // The measurements that may hold a matching key, relative to the prefix.
  std::string pattern;
  if (scope.strip_prefix) {
    const std::vector<keyexpr> relative = strip_prefix(ke, *scope.strip_prefix);
    if (relative.empty()) {
      log.warn("Received query on selector '{}', but the configured strip_prefix='{}' is not a "
               "prefix of this selector",
               selector.to_string(), fmt::format("Some({})", debug_string(*scope.strip_prefix)));
      co_return Result<void>{};
    }
    if (log.should_log(spdlog::level::debug)) {
      log.debug("Query on {} with strip_prefix={} => sub-keyexprs = {}", selector.to_string(),
                *scope.strip_prefix, debug_string(std::span<const keyexpr>(relative)));
    }
    pattern = own_pattern(scope, relative);
  } else {
    pattern = own_pattern(scope, std::span(&ke, 1));
  }

  // The time range, or the newest point only.
  auto clause = clauses_from_selector(selector);
  if (!clause) co_return forward_error(clause);
  const bool newest_only = !*time_range(selector);
  const std::string statement = points_query_statement(client.retention_policy(), pattern, *clause);
  if (log.should_log(spdlog::level::debug)) {
    log.debug("Get {} with Influx query: {}", selector.to_string(), statement);
  }
  // The newest points: the last run leaves out points that are still incomplete
  std::string last_statement;
  if (newest_only) {
    last_statement = points_query_statement(client.retention_policy(), pattern,
                                            *clauses_from_selector(selector, true));
  }

  // Run the statement, again while its answer holds points still being written
  ReplyPoints replies(query);
  ChunkedRead<ReplyPoints> read(client, statement, newest_only ? &last_statement : nullptr, scope,
                                newest_only, replies);
  co_return co_await read.run();
}

Async<Entries> list_entries(const influx::InfluxDbClient& client, ReadScope scope) {
  const std::string statement = entries_query_statement(client.retention_policy(), scope.own_regex);
  log::plugin().debug("Get all entries with Influx query: {}", statement);

  // Read every point of the storage's measurements, again while points are still being written
  ListEntries listing;
  ChunkedRead<ListEntries> read(client, statement, nullptr, scope, false, listing);
  auto done = co_await read.run();
  if (!done) co_return forward_error(done);
  co_return std::move(listing.entries());
}

}  // namespace ormix::plugin
