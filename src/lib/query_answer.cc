// Answering queries from the storage's database, and listing the storage's entries.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/point_model.h"
#include "lib/runtime.h"
#include "lib/storage.h"
#include "lib/translate.h"
#include "model/log.h"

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

}  // namespace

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
      log.warn(
          "Received query on selector '{}', but the configured strip_prefix='{}' is not a "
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
  const std::string statement = fmt::format("SELECT * FROM {} {}", pattern, *clause);
  if (log.should_log(spdlog::level::debug)) {
    log.debug("Get {} with Influx query: {}", selector.to_string(), statement);
  }

  // Run the statement
  auto results = co_await client_.read_query(statement);
  if (!results) {
    co_return fail("Failed to query InfluxDb with '{}' : {}", statement, results.error());
  }

  co_return co_await on_compute_if_large(results->body_size(),
                                         reply_rows(std::move(*results), statement, query));
}

Async<void> InfluxDbStorage::reply_rows(influx::StatementResults results, std::string statement,
                                        Query& query) const {
  auto& log = log::plugin();
  const keyexpr ke = query.selector().key_expr().borrow();

  // Reply the rows of each statement result one after another, once all of it decoded
  OrmixPoint row;  // reused for every row, so that its texts keep their storage
  RowTimestamps timestamps;
  while (!results.empty()) {
    auto reader = results.read_next<OrmixPoint>();
    if (!reader) {
      co_return fail("Failed to parse result of InfluxDB query '{}': {}", statement,
                     reader.error());
    }
    while (reader->next_series()) {
      const std::string& name = reader->name();
      auto key = keyexpr_from_serie(config_.strip_prefix, name);
      if (!key) {
        log.error("Error replying with serie '{}' : {}", name, key.error());
        continue;
      }
      log.debug("Replying {} values for {}", reader->rows(), *key);
      const KeyExpr reply_key(*key);
      for (;;) {
        auto more = reader->next_row(row);
        if (!more) {
          co_return fail("Failed to parse result of InfluxDB query '{}': {}", statement,
                         more.error());
        }
        if (!*more) break;
        auto point = decode_point(name, row, timestamps);
        if (!point) co_return std::unexpected(std::move(point.error()));
        if (!*point) continue;
        auto& [value, timestamp] = **point;
        Sample sample{reply_key, std::move(value), SampleKind::Put, timestamp, SourceInfo{}};
        auto replied = co_await query.reply(std::move(sample)).res();
        if (!replied) {
          log.error("Error replying to query on {} with {}: {}", ke, *key, replied.error());
        }
      }
    }
  }
  co_return Result<void>{};
}

Async<Entries> InfluxDbStorage::list_entries() const {
  auto& log = log::plugin();
  const std::string statement = "SELECT * FROM " + INFLUX_REGEX_ALL();
  log.debug("Get all entries with Influx query: {}", statement);

  // Read every point of every measurement
  auto results = co_await client_.read_query(statement);
  if (!results) {
    co_return fail("Failed to query InfluxDb with '{}' : {}", statement, results.error());
  }

  co_return co_await on_compute_if_large(results->body_size(),
                                         entries_of(std::move(*results), statement));
}

Async<Entries> InfluxDbStorage::entries_of(influx::StatementResults results,
                                           std::string statement) const {
  auto& log = log::plugin();

  // One pair per point whose key and timestamp read back, once its whole statement result
  // decoded
  Entries entries;
  EntryRow row;  // reused for every row, so that its texts keep their storage
  RowTimestamps timestamps;
  while (!results.empty()) {
    auto reader = results.read_next<EntryRow>();
    if (!reader) {
      co_return fail("Failed to parse result of InfluxDB query '{}': {}", statement,
                     reader.error());
    }
    while (reader->next_series()) {
      const std::string& name = reader->name();
      auto key = keyexpr_from_serie(config_.strip_prefix, name);
      if (!key) {
        log.error("Error replying with serie '{}' : {}", name, key.error());
        continue;
      }
      log.debug("Replying {} values for {}", reader->rows(), *key);
      for (;;) {
        auto more = reader->next_row(row);
        if (!more) {
          co_return fail("Failed to parse result of InfluxDB query '{}': {}", statement,
                         more.error());
        }
        if (!*more) break;
        if (auto timestamp = timestamps.read(name, row.timestamp)) {
          entries.emplace_back(*key, *timestamp);
        }
      }
    }
  }
  co_return entries;
}

}  // namespace ormix::plugin
