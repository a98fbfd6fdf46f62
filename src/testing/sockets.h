// The TCP connections that this process holds to a port, counted by state from /proc: how
// tests see what a connection pool keeps open, apart from the pool's own counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace ormix::testing {

// This process's TCP sockets whose peer is on `port` (of any address), by state.
struct SocketCount {
  std::size_t established = 0;
  std::size_t close_wait = 0;  // the peer has closed, this end not yet
  std::size_t other = 0;       // connecting, closing, ...

  std::size_t total() const { return established + close_wait + other; }
};

// Counts the sockets of this process (those listed in /proc/self/fd) that /proc/net/tcp and
// /proc/net/tcp6 show connected to `port`. A server in this process (the scripted fake one)
// is not counted: its sockets have `port` on their own end, not their peer's.
SocketCount sockets_to(std::uint16_t port);

// Counts sockets_to(port).total() on a thread of its own about every millisecond, from its
// construction until stop(), and keeps the largest count seen: the connections that a burst of
// requests holds open at once.
class SocketPeak {
 public:
  explicit SocketPeak(std::uint16_t port);
  ~SocketPeak();
  SocketPeak(const SocketPeak&) = delete;
  SocketPeak& operator=(const SocketPeak&) = delete;

  // Stops counting (at once when called again) and returns the largest count seen.
  std::size_t stop();

 private:
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

}  // namespace ormix::testing
