// The deferred drop of a deleted key's measurement: five seconds after a delete, the
// deletion markers go unless a put has arrived since.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "influx/client.h"
#include "model/timer.h"
#include "plugin/deletion_times.h"
#include "plugin/measurement_gate.h"

namespace ormix::plugin {

// A timed action owning copies of what it needs (the storage's administration client, the
// measurement name, and a share of the storage's measurement gates and deletion times); it
// holds no reference to its storage. Failures are logged, never returned.
class TimedMeasurementDrop final : public Timed {
 public:
  TimedMeasurementDrop(influx::InfluxDbClient client, std::string measurement,
                       std::shared_ptr<MeasurementGates> gates,
                       std::shared_ptr<DeletionTimes> deletions)
      : client_(std::move(client)),
        measurement_(std::move(measurement)),
        gates_(std::move(gates)),
        deletions_(std::move(deletions)) {}

  // Checks the measurement for puts; when there are none, drops its deletion-marker series
  // (which removes a measurement that held only its marker). Holds the measurement's gate
  // exclusive from the check to the drop, so no put to it runs meanwhile; abandoned while it
  // waits for the gate, it does nothing. The measurement's deletion time is forgotten before
  // the drop is sent, so the next put asks the server.
  boost::asio::awaitable<void> run() override;

 private:
  influx::InfluxDbClient client_;
  std::string measurement_;
  std::shared_ptr<MeasurementGates> gates_;
  std::shared_ptr<DeletionTimes> deletions_;
};

}  // namespace ormix::plugin
