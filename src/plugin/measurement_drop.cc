// The emptiness check and the drop of a deleted measurement.
#include "plugin/measurement_drop.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "model/log.h"
#include "plugin/point_model.h"
#include "plugin/statements.h"

namespace ormix::plugin {
namespace {

// Whether the timer abandoned this run (its storage is gone): then nothing more is done.
boost::asio::awaitable<bool> abandoned() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

boost::asio::awaitable<void> TimedMeasurementDrop::run() {
  // Puts to the measurement wait until the drop has decided, and one that was running when the
  // drop fell due has ended by the check, so the check sees it.
  auto gate = co_await gates_->enter(measurement_, MeasurementGates::Mode::Exclusive);
  if (!gate) co_return;
  auto answer = co_await client_.read_query(
      emptiness_check_statement(client_.retention_policy(), measurement_),
      influx::InfluxDbClient::kSmallAnswerLimit);
  // (Awaited into a variable: g++ 12 miscompiles co_await inside a condition.)
  const bool stop_after_check = co_await abandoned();
  if (stop_after_check) co_return;
  if (!answer) {
    log::plugin().warn("Failed to check if measurement '{}' is empty (can't drop it) : {}",
                       measurement_, answer.error());
    co_return;
  }
  auto series = answer->decode_next<KindRow>();
  if (!series) {
    log::plugin().warn("Failed to check if measurement '{}' is empty (can't drop it) : {}",
                       measurement_, series.error());
    co_return;
  }
  // A point still being written is a put too; points without `kind` are not the storage's.
  const bool put = std::ranges::any_of(*series, [](const influx::ResultSeries<KindRow>& s) {
    return !s.rows.empty() || s.incomplete > 0;
  });
  if (put) {
    log::plugin().debug("Measurement {} contains new values inserted after deletion; don't drop it",
                        measurement_);
    co_return;
  }
  // Dropping the marker series rather than the measurement keeps a put that lands between
  // the check and the drop.
  deletions_->forget(measurement_);
  const std::string statement = drop_markers_statement(measurement_);
  log::plugin().debug("Drop measurement {} after timeout with Influx query: {}", measurement_,
                      influx::statement_diagnostic(statement));
  auto dropped = co_await client_.run_query(statement);
  const bool stop_after_drop = co_await abandoned();
  if (stop_after_drop) co_return;
  if (!dropped) {
    log::plugin().warn("Failed to drop measurement '{}' from InfluxDb storage : {}", measurement_,
                       dropped.error());
  }
}

}  // namespace ormix::plugin
