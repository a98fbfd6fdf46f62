// Watchdog: the progress window of the exchanges in flight through one connection pool
// (HttpPool's window and kMinProgressBytes, in influx/http.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ormix::influx {

// The progress of the exchanges in flight through one pool. Each exchange registers its socket
// (a Watch) and counts the bytes it moves; a task that wakes once a second while any exchange
// is registered moves an exchange's checkpoint on whenever `min_bytes` more have moved since
// the last one, and shuts the socket of an exchange whose checkpoint is a whole window old
// down, so that its pending step fails at once. A timer per step would cost two system calls
// on every request (arming it and cancelling it); this costs one relaxed atomic addition per
// step, and the limit holds to the second.
//
// Thread-safe: exchanges on any threads may register and count at once.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  // A watchdog whose exchanges must each move `min_bytes` within every `window`, its task
  // running on `executor` (whose execution context must outlive it). Owned by a shared_ptr.
  Watchdog(boost::asio::any_io_executor executor, std::chrono::milliseconds window,
           std::uint64_t min_bytes)
      : executor_(std::move(executor)), window_(window), min_bytes_(min_bytes) {}

  // The window of the exchanges.
  std::chrono::milliseconds window() const { return window_; }

  // The registration of one exchange, for its whole length; its window starts when it is made.
  // The socket must stay open until the registration is dropped.
  class Watch {
   public:
    Watch(Watchdog& dog, int fd) : dog_(dog), fd_(fd) { dog_.add(this); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { dog_.remove(this); }

    // Counts `n` more bytes sent or received.
    void moved(std::size_t n) { moved_.fetch_add(n, std::memory_order_relaxed); }

    // Whether the window ran out (and the socket was shut down).
    bool expired() const { return expired_.load(std::memory_order_acquire); }

    // Stops the window while set (the answer waits on its reader, not on the server); it
    // starts afresh when cleared.
    void pause(bool paused) { paused_.store(paused, std::memory_order_release); }

    // The window of the exchange.
    std::chrono::milliseconds window() const { return dog_.window(); }

   private:
    friend class Watchdog;
    Watchdog& dog_;
    const int fd_;
    std::atomic<std::uint64_t> moved_{0};
    std::atomic<bool> expired_{false};
    std::atomic<bool> paused_{false};
    // The last checkpoint and the bytes moved by then; guarded by dog_.mutex_.
    std::chrono::steady_clock::time_point checkpoint_ = std::chrono::steady_clock::now();
    std::uint64_t moved_at_checkpoint_ = 0;
  };

  // Looks at each exchange as of `now`: one that is paused or moved `min_bytes` since its
  // checkpoint has its checkpoint moved to `now`; one whose checkpoint is a whole window old
  // expires, its socket shut down. The task calls it once a second with the clock's time.
  void check(std::chrono::steady_clock::time_point now);

 private:
  void add(Watch* watch);
  void remove(Watch* watch);
  // check() with `mutex_` held.
  void check_locked(std::chrono::steady_clock::time_point now);
  // One tick of the task: check(), or, once nothing was registered for two ticks in a row,
  // false, when the task ends.
  bool tick(int& idle_ticks);
  // The task: tick() once a second while the watchdog lives.
  static boost::asio::awaitable<void> run(std::weak_ptr<Watchdog> weak);

  boost::asio::any_io_executor executor_;
  const std::chrono::milliseconds window_;
  const std::uint64_t min_bytes_;
  std::mutex mutex_;
  std::vector<Watch*> watches_;  // guarded by mutex_
  bool running_ = false;         // guarded by mutex_: whether the task runs
};

}  // namespace ormix::influx
