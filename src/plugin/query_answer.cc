// Answering queries from the storage's database, and listing the storage's entries.
#include "plugin/query_answer.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/log.h"
#include "plugin/point_model.h"
#include "plugin/point_reads.h"
#include "plugin/runtime.h"
#include "plugin/statements.h"
#include "plugin/storage.h"
#include "plugin/translate.h"

namespace ormix::plugin {
namespace {

// Answers of this size and more are decoded and replied on the runtime's compute pool, so that
// a long decoding neither holds up the I/O of other operations nor waits for another one's.
constexpr std::size_t kComputeAnswerBytes = 256 * 1024;

// Runs `op` on the compute pool when the answer of `bytes` bytes is large, else right here.
template <class T>
Async<T> on_compute_if_large(std::size_t bytes, Async<T> op) {
  if (bytes < kComputeAnswerBytes) co_return co_await std::move(op);
  co_return co_await boost::asio::co_spawn(Runtime::instance().compute_executor(), std::move(op),
                                           boost::asio::use_awaitable);
}

// The failure of the read of `statement` as a query or listing reports it: a request that
// failed or a statement that the server refused, or an answer that does not decode.
OError read_failed(const std::string& statement, const ReadFailure& failure) {
  if (failure.decoding) {
    return err("Failed to parse result of InfluxDB query '{}': {}", statement, failure.error);
  }
  return err("Failed to query InfluxDb with '{}' : {}", statement, failure.error);
}

// The key of the current series of `reader`, after the report of its skipped rows; none when
// the series is to be left out (rows of foreign points only, or a name that is no key).
template <class Row>
std::optional<OwnedKeyExpr> series_key(const influx::SeriesReader<Row>& reader,
                                       const std::optional<OwnedKeyExpr>& strip_prefix, int runs) {
  auto& log = log::plugin();
  const std::string& name = reader.name();
  if (reader.foreign_rows() == reader.rows()) {
    report_skipped(name, std::nullopt, 0, reader.foreign_rows(), runs);
    return std::nullopt;
  }
  auto key = keyexpr_from_serie(strip_prefix, name);
  if (!key) {
    log.error("Error replying with serie '{}' : {}", name, key.error());
    return std::nullopt;
  }
  report_skipped(name, *key, reader.incomplete_rows(), reader.foreign_rows(), runs);
  log.debug("Replying {} values for {}", reader.rows(), *key);
  return std::move(*key);
}

// The complete rows of an answer, one at a time, statement result after statement result,
// each checked whole before its first row: series whose name is no key or that hold only
// foreign points are left out, and so are the rows of points still being written or foreign.
template <class Row>
class AnswerRows {
 public:
  // `statement` and `strip_prefix` must outlive the walk.
  AnswerRows(SettledAnswer<Row> answer, const std::string& statement,
             const std::optional<OwnedKeyExpr>& strip_prefix)
      : answer_(std::move(answer)),
        reader_(answer_.reader),
        statement_(statement),
        strip_prefix_(strip_prefix) {}

  // Reads the next row into `row`: true, false after the last one, or the failure of a
  // statement result that does not decode or that the server refused.
  Result<bool> next(Row& row) {
    for (;;) {
      if (key_) {
        auto more = reader_.next_row(row);
        if (!more) {
          return fail("Failed to parse result of InfluxDB query '{}': {}", statement_,
                      more.error());
        }
        if (*more) return true;
        key_.reset();
      }
      if (reader_.next_series()) {
        key_ = series_key(reader_, strip_prefix_, answer_.runs);
        if (key_) reply_key_.emplace(*key_);
        continue;
      }
      if (answer_.results.empty()) return false;
      auto reader = answer_.results.template read_next<Row>();
      if (!reader) {
        return std::unexpected(
            read_failed(statement_, statement_result_failure(std::move(reader.error()))));
      }
      reader_ = *reader;
    }
  }

  // The measurement and the key of the row read last.
  const std::string& name() const { return reader_.name(); }
  const OwnedKeyExpr& key() const { return *key_; }
  const KeyExpr& reply_key() const { return *reply_key_; }

 private:
  SettledAnswer<Row> answer_;
  influx::SeriesReader<Row> reader_;  // of the statement result being read
  const std::string& statement_;
  const std::optional<OwnedKeyExpr>& strip_prefix_;
  std::optional<OwnedKeyExpr> key_;  // of the current series; none between series
  std::optional<KeyExpr> reply_key_;
};

}  // namespace

Async<void> reply_rows(SettledAnswer<OrmixPoint> answer, std::string statement,
                       const std::optional<OwnedKeyExpr>& strip_prefix, Query& query) {
  auto& log = log::plugin();
  const keyexpr ke = query.selector().key_expr().borrow();
  AnswerRows<OrmixPoint> rows(std::move(answer), statement, strip_prefix);
  OrmixPoint row;  // reused for every row, so that its texts keep their storage
  RowTimestamps timestamps;
  for (;;) {
    auto more = rows.next(row);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto point = decode_point(rows.name(), row, timestamps);
    if (!point) co_return std::unexpected(std::move(point.error()));
    if (!*point) continue;
    auto& [value, timestamp] = **point;
    Sample sample{rows.reply_key(), std::move(value), SampleKind::Put, timestamp, SourceInfo{}};
    auto replied = co_await query.reply(std::move(sample)).res();
    if (!replied) {
      log.error("Error replying to query on {} with {}: {}", ke, rows.key(), replied.error());
    }
  }
  co_return Result<void>{};
}

Async<Entries> entries_of(SettledAnswer<EntryRow> answer, std::string statement,
                          const std::optional<OwnedKeyExpr>& strip_prefix) {
  AnswerRows<EntryRow> rows(std::move(answer), statement, strip_prefix);
  Entries entries;
  EntryRow row;  // reused for every row, so that its texts keep their storage
  RowTimestamps timestamps;
  for (;;) {
    auto more = rows.next(row);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto timestamp = timestamps.read(rows.name(), row.timestamp)) {
      entries.emplace_back(rows.key(), *timestamp);
    }
  }
  co_return entries;
}

Async<void> InfluxDbStorage::on_query(Query query) { return on_runtime(answer(std::move(query))); }

Async<Entries> InfluxDbStorage::get_all_entries() { return on_runtime(list_entries()); }

Async<void> InfluxDbStorage::answer(Query query) const {
  auto& log = log::plugin();
  const Selector& selector = query.selector();
  const keyexpr ke = selector.key_expr().borrow();

  // The measurements that may hold a matching key, relative to the prefix.
  std::string pattern;
  if (config_.strip_prefix) {
    const std::vector<keyexpr> relative = strip_prefix(ke, *config_.strip_prefix);
    if (relative.empty()) {
      log.warn("Received query on selector '{}', but the configured strip_prefix='{}' is not a "
               "prefix of this selector",
               selector.to_string(), fmt::format("Some({})", debug_string(*config_.strip_prefix)));
      co_return Result<void>{};
    }
    if (log.should_log(spdlog::level::debug)) {
      log.debug("Query on {} with strip_prefix={} => sub-keyexprs = {}", selector.to_string(),
                *config_.strip_prefix, debug_string(std::span<const keyexpr>(relative)));
    }
    pattern = path_exprs_to_influx_regex(relative);
  } else {
    pattern = path_exprs_to_influx_regex(std::span(&ke, 1));
  }

  // The time range, or the newest point only.
  auto clause = clauses_from_selector(selector);
  if (!clause) co_return std::unexpected(std::move(clause.error()));
  const std::string statement =
      points_query_statement(client_.retention_policy(), pattern, *clause);
  if (log.should_log(spdlog::level::debug)) {
    log.debug("Get {} with Influx query: {}", selector.to_string(), statement);
  }

  // Run the statement, again while its answer holds points still being written
  auto settled = co_await read_settled<OrmixPoint>(client_, statement);
  if (!settled) co_return std::unexpected(read_failed(statement, settled.error()));

  const std::size_t bytes = settled->results.body_size();
  co_return co_await on_compute_if_large(
      bytes, reply_rows(std::move(*settled), statement, config_.strip_prefix, query));
}

Async<Entries> InfluxDbStorage::list_entries() const {
  auto& log = log::plugin();
  const std::string statement = entries_query_statement(client_.retention_policy());
  log.debug("Get all entries with Influx query: {}", statement);

  // Read every point of every measurement, again while points are still being written
  auto settled = co_await read_settled<EntryRow>(client_, statement);
  if (!settled) co_return std::unexpected(read_failed(statement, settled.error()));

  const std::size_t bytes = settled->results.body_size();
  co_return co_await on_compute_if_large(
      bytes, entries_of(std::move(*settled), statement, config_.strip_prefix));
}

}  // namespace ormix::plugin
