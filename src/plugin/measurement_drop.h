// The deferred drop of a deleted key's measurement: five seconds after a delete, the
// deletion markers go unless a put has arrived since, or a newer delete of the key has come
// whose own drop comes later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "influx/client.h"
#include "model/timer.h"
#include "plugin/deletion_times.h"
#include "plugin/measurement_gate.h"
#include "plugin/pending_drops.h"

namespace ormix::plugin {

// What a drop of a measurement's deletion markers did.
enum class DropOutcome : std::uint8_t {
  Dropped,       // the markers are gone (or the server was asked to drop them and said yes)
  Kept,          // a put has arrived since the delete: the markers stay
  SteppedAside,  // a newer delete of the key came, whose own drop comes later
  Failed,        // the check or the drop failed (logged): the markers stay
  Abandoned,     // the storage went away meanwhile
};

// With the gate of `measurement` held exclusive: checks the measurement for puts, and when
// there are none, forgets its deletion time in `deletions` and drops its deletion-marker
// series (which removes a measurement that held only its marker). Failures are logged at
// warning level.
boost::asio::awaitable<DropOutcome> drop_markers_unless_put(const influx::InfluxDbClient& client,
                                                            const std::string& measurement,
                                                            DeletionTimes& deletions);

// A timed action owning copies of what it needs (the storage's administration client, the
// measurement name, the ticket of its delete, and a share of the storage's measurement gates,
// deletion times and pending drops); it holds no reference to its storage. Failures are
// logged, never returned.
class TimedMeasurementDrop final : public Timed {
 public:
  TimedMeasurementDrop(influx::InfluxDbClient client, std::string measurement,
                       std::shared_ptr<MeasurementGates> gates,
                       std::shared_ptr<DeletionTimes> deletions,
                       std::shared_ptr<PendingDrops> pending, PendingDrops::Ticket ticket)
      : client_(std::move(client)),
        measurement_(std::move(measurement)),
        gates_(std::move(gates)),
        deletions_(std::move(deletions)),
        pending_(std::move(pending)),
        ticket_(ticket) {}

  boost::asio::awaitable<void> run() override;

  // Holds the measurement's gate exclusive from the check to the drop, so no put or delete of
  // it runs meanwhile; abandoned while it waits for the gate, it does nothing. Steps aside when
  // its delete is no longer the measurement's newest (PendingDrops), and otherwise runs at most
  // once, whoever calls it: drop_markers_unless_put. With `closing`, run by the storage's
  // closing (see PendingDrops::claim).
  boost::asio::awaitable<DropOutcome> drop(bool closing = false);

 private:
  influx::InfluxDbClient client_;
  std::string measurement_;
  std::shared_ptr<MeasurementGates> gates_;
  std::shared_ptr<DeletionTimes> deletions_;
  std::shared_ptr<PendingDrops> pending_;
  PendingDrops::Ticket ticket_;
};

}  // namespace ormix::plugin
