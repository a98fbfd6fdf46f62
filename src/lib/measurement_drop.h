// The deferred drop of a deleted key's measurement: five seconds after a delete, the
// deletion markers go unless a put has arrived since.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "influx/client.h"
#include "model/timer.h"

namespace ormix::plugin {

// A timed action owning copies of what it needs (the storage's administration client and the
// measurement name); it holds no reference to its storage. Failures are logged, never
// returned.
class TimedMeasurementDrop final : public Timed {
 public:
  TimedMeasurementDrop(influx::InfluxDbClient client, std::string measurement)
      : client_(std::move(client)), measurement_(std::move(measurement)) {}

  // Checks the measurement for puts; when there are none, drops its deletion-marker series
  // (which removes a measurement that held only its marker).
  boost::asio::awaitable<void> run() override;

 private:
  influx::InfluxDbClient client_;
  std::string measurement_;
};

}  // namespace ormix::plugin
