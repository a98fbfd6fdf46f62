// The hybrid logical clock.
#include "host/hlc.h"

#include <random>

namespace ormix::host {

ID random_id() {
  std::random_device device;
  std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32) ^ device());
  for (;;) {
    u128 value = (static_cast<u128>(engine()) << 64) | engine();
    // from_u128 refuses a value that cannot be an ID, such as zero; another is then drawn.
    if (auto id = ID::from_u128(value)) return *id;
  }
}

HybridClock::HybridClock() : HybridClock(random_id(), {}) {}

HybridClock::HybridClock(ID id, WallClock wall_clock)
    : id_(id), wall_clock_(std::move(wall_clock)) {
  if (!wall_clock_) wall_clock_ = [] { return std::chrono::system_clock::now(); };
}

Timestamp HybridClock::new_timestamp() {
  // Only the time of the reception timestamp is used: clock_ moves it past the last one given, and
  // id_ becomes the ID.
  return Timestamp(clock_.next(reception_timestamp_at(wall_clock_()).time()), id_);
}

}  // namespace ormix::host
