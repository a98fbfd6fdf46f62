// The pauses, messages and warnings of the reads that wait out points still being written.
#include "plugin/point_reads.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/log.h"

namespace ormix::plugin {
std::chrono::milliseconds ReadRuns::pause() const {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds kPauses[] = {5ms, 20ms, 50ms};
  static_assert(std::size(kPauses) == kReadRuns - 1);
  return kPauses[std::clamp(run_ - 1, 0, kReadRuns - 2)];
}

boost::asio::awaitable<void> ReadRuns::next() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause());
  // A cancelled wait only cuts the pause short.
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)error;
  ++run_;
}

void ReadRuns::note(const std::string& statement) const {
  if (run_ <= 1) return;
  log::plugin().debug(
      "Ran the Influx query '{}' {} times: its answer held points still being written", statement,
      run_);
}

void report_skipped(std::string_view name, const std::optional<OwnedKeyExpr>& key,
                    std::size_t incomplete, std::size_t foreign, int runs) {
  auto& log = log::plugin();
  if (foreign > 0) {
    log.warn("Skipped {} point(s) of measurement '{}' that have no `kind` tag: they are not this "
             "storage's",
             foreign, name);
  }
  if (incomplete > 0) {
    // Still incomplete after the last run: being written slowly, or another writer's point
    // with the storage's tag but not all of its fields, which will never complete.
    if (key) {
      log.warn("Skipped {} incomplete point(s) of {} after {} runs of the query: still being "
               "written, or not this storage's",
               incomplete, *key, runs);
    } else {
      log.warn("Skipped {} incomplete point(s) of measurement '{}' after {} runs of the query: "
               "still being written, or not this storage's",
               incomplete, name, runs);
    }
  }
  if (foreign + incomplete > 0) {
    log.debug(
        "Skipped {} row(s) of measurement '{}': {} still being written, {} not this storage's",
        foreign + incomplete, name, incomplete, foreign);
  }
}

}  // namespace ormix::plugin
