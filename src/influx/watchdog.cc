// The watchdog's checks, and the task that runs them once a second.
#include "influx/watchdog.h"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ormix::influx {
namespace {

namespace net = boost::asio;

constexpr auto kTick = std::chrono::seconds(1);

}  // namespace

void Watchdog::check(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  check_locked(now);
}

void Watchdog::check_locked(std::chrono::steady_clock::time_point now) {
  for (Watch* watch : watches_) {
    const std::uint64_t moved = watch->moved_.load(std::memory_order_relaxed);
    if (watch->paused_.load(std::memory_order_acquire) ||
        moved - watch->moved_at_checkpoint_ >= min_bytes_) {
      watch->checkpoint_ = now;
      watch->moved_at_checkpoint_ = moved;
    } else if (now - watch->checkpoint_ >= window_ && !watch->expired()) {
      watch->expired_.store(true, std::memory_order_release);
      ::shutdown(watch->fd_, SHUT_RDWR);
    }
  }
}

bool Watchdog::tick(int& idle_ticks) {
  std::lock_guard lock(mutex_);
  if (watches_.empty()) {
    if (++idle_ticks < 2) return true;
    running_ = false;
    return false;
  }
  idle_ticks = 0;
  check_locked(std::chrono::steady_clock::now());
  return true;
}

net::awaitable<void> Watchdog::run(std::weak_ptr<Watchdog> weak) {
  net::steady_timer timer(co_await net::this_coro::executor);
  int idle_ticks = 0;
  for (;;) {
    timer.expires_after(kTick);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    auto dog = weak.lock();
    if (!dog || !dog->tick(idle_ticks)) co_return;
  }
}

void Watchdog::add(Watch* watch) {
  std::lock_guard lock(mutex_);
  watches_.push_back(watch);
  if (running_) return;
  running_ = true;
  net::co_spawn(executor_, run(weak_from_this()), net::detached);
}

void Watchdog::remove(Watch* watch) {
  std::lock_guard lock(mutex_);
  std::erase(watches_, watch);
}

}  // namespace ormix::influx
