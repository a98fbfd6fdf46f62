// The hybrid logical clock.
#include "host/hlc.h"

#include <random>

namespace ormix::host {

ID random_id() {
  std::random_device device;
  std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32) ^ device());
  for (;;) {
    u128 value = (static_cast<u128>(engine()) << 64) | engine();
    if (auto id = ID::from_u128(value)) return *id;
  }
}

HybridClock::HybridClock() : HybridClock(random_id(), {}) {}

HybridClock::HybridClock(ID id, WallClock wall_clock)
    : id_(id), wall_clock_(std::move(wall_clock)) {
  if (!wall_clock_) wall_clock_ = [] { return std::chrono::system_clock::now(); };
}

namespace {

// The first NTP64 time of the nanosecond after that of `t`; past the last second NTP64 holds,
// the time a nanosecond's worth of units (rounded up) after `t`.
std::uint64_t next_nanosecond(std::uint64_t t) {
  constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
  const u128 nanos = to_nanos(NTP64(t)) + 1;
  auto next = NTP64::from_duration(static_cast<std::uint64_t>(nanos / kNanosPerSec),
                                   static_cast<std::uint32_t>(nanos % kNanosPerSec));
  return next ? next->as_u64() : t + 5;
}

}  // namespace

Timestamp HybridClock::new_timestamp() {
  std::uint64_t now = reception_timestamp_at(wall_clock_()).time().as_u64();
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = to_nanos(NTP64(now)) > to_nanos(NTP64(last)) ? now : next_nanosecond(last);
  } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return Timestamp(NTP64(next), id_);
}

}  // namespace ormix::host
