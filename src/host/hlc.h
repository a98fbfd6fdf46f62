// The host's hybrid logical clock: the timestamps that the host attaches to the samples it
// routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "model/timestamp.h"

namespace ormix::host {

// A clock whose timestamps carry the wall clock's NTP64 time and the clock's own ID, and grow
// strictly within the clock by whole nanoseconds, the resolution at which a storage keeps them
// (to_nanos, NanosecondClock): when the wall clock reads no later nanosecond than the last
// timestamp given, the next one is the NTP64 of the nanosecond after the last one's. So no two
// timestamps of one clock share a nanosecond. Thread-safe.
class HybridClock {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // A clock with a random non-zero ID on the system's wall clock.
  HybridClock();
  // A clock with `id`, reading `wall_clock` (the system clock when empty).
  HybridClock(ID id, WallClock wall_clock);

  HybridClock(const HybridClock&) = delete;
  HybridClock& operator=(const HybridClock&) = delete;

  // A timestamp at least one nanosecond later than every one this clock gave before.
  Timestamp new_timestamp();

  const ID& id() const { return id_; }

 private:
  ID id_;
  WallClock wall_clock_;
  NanosecondClock clock_;
};

// A random non-zero ID.
ID random_id();

}  // namespace ormix::host
