// The emptiness check and the drop of a deleted measurement.
#include "plugin/measurement_drop.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "model/log.h"
#include "plugin/statements.h"
#include "plugin/stored_layout.h"

namespace ormix::plugin {
namespace {

// Whether the timer abandoned this run (its storage is gone): then nothing more is done.
boost::asio::awaitable<bool> abandoned() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

boost::asio::awaitable<DropOutcome> drop_markers_unless_put(const influx::InfluxDbClient& client,
                                                            const std::string& measurement,
                                                            DeletionTimes& deletions) {
  auto answer =
      co_await client.read_query(emptiness_check_statement(client.retention_policy(), measurement),
                                 influx::InfluxDbClient::kSmallAnswerLimit);
  // (Awaited into a variable: g++ 12 miscompiles co_await inside a condition.)
  const bool stop_after_check = co_await abandoned();
  if (stop_after_check) co_return DropOutcome::Abandoned;
  if (!answer) {
    log::plugin().warn("Failed to check if measurement '{}' is empty (can't drop it) : {}",
                       measurement, answer.error());
    co_return DropOutcome::Failed;
  }
  auto series = answer->decode_next<KindRow>();
  if (!series) {
    log::plugin().warn("Failed to check if measurement '{}' is empty (can't drop it) : {}",
                       measurement, series.error());
    co_return DropOutcome::Failed;
  }
  // A point still being written is a put too; points without `kind` are not the storage's.
  const bool put = std::ranges::any_of(*series, [](const influx::ResultSeries<KindRow>& s) {
    return !s.rows.empty() || s.incomplete > 0;
  });
  if (put) {
    log::plugin().debug("Measurement {} contains new values inserted after deletion; don't drop it",
                        measurement);
    co_return DropOutcome::Kept;
  }
  // Dropping the marker series rather than the measurement keeps a put that lands between
  // the check and the drop.
  deletions.forget(measurement);
  const std::string statement = drop_markers_statement(measurement);
  log::plugin().debug("Drop measurement {} after timeout with Influx query: {}", measurement,
                      influx::statement_diagnostic(statement));
  auto dropped = co_await client.run_query(statement);
  const bool stop_after_drop = co_await abandoned();
  if (stop_after_drop) co_return DropOutcome::Abandoned;
  if (!dropped) {
    log::plugin().warn("Failed to drop measurement '{}' from InfluxDb storage : {}", measurement,
                       dropped.error());
    co_return DropOutcome::Failed;
  }
  co_return DropOutcome::Dropped;
}

boost::asio::awaitable<void> TimedMeasurementDrop::run() { (void)co_await drop(); }

boost::asio::awaitable<DropOutcome> TimedMeasurementDrop::drop(bool closing) {
  // Puts to the measurement wait until the drop has decided, and one that was running when the
  // drop fell due has ended by the check, so the check sees it.
  auto gate = co_await gates_->enter(measurement_, MeasurementGates::Mode::Exclusive);
  if (!gate) co_return DropOutcome::Abandoned;
  // The newest delete's marker must refuse older puts for its own whole delay
  if (!pending_->claim(measurement_, ticket_, closing)) {
    log::plugin().debug("Measurement {} is dropped later: by a newer delete's drop, or by the "
                        "storage's closing",
                        measurement_);
    co_return DropOutcome::SteppedAside;
  }
  co_return co_await drop_markers_unless_put(client_, measurement_, *deletions_);
}

}  // namespace ormix::plugin
