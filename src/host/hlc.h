// The host's hybrid logical clock: the timestamps that the host attaches to the samples it
// routes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "model/timestamp.h"

namespace ormix::host {

// A clock whose timestamps carry the wall clock's NTP64 time and the clock's own ID, and grow
// strictly within the clock: when the wall clock reads no later than the last timestamp
// given, the next one is the last time plus one unit (2^-32 s). Thread-safe.
class HybridClock {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // A clock with a random non-zero ID on the system's wall clock.
  HybridClock();
  // A clock with `id`, reading `wall_clock` (the system clock when empty).
  HybridClock(ID id, WallClock wall_clock);

  HybridClock(const HybridClock&) = delete;
  HybridClock& operator=(const HybridClock&) = delete;

  // A timestamp later than every one this clock gave before.
  Timestamp new_timestamp();

  const ID& id() const { return id_; }

 private:
  ID id_;
  WallClock wall_clock_;
  std::atomic<std::uint64_t> last_{0};
};

// A random non-zero ID.
ID random_id();

}  // namespace ormix::host
