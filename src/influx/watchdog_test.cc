#include "influx/watchdog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace ormix::influx {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets: the exchange's end and the peer's, which sees the shutdown.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Whether the peer reads the end of the stream, without waiting.
  bool peer_sees_end() const {
    char byte;
    return ::recv(fds[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  int fds[2] = {-1, -1};
};

// One look of the watchdog at an exchange: its time after the exchange started, what the
// exchange did just before (bytes moved, pausing or resuming) and whether it has expired then.
struct Step {
  std::chrono::seconds at;
  std::size_t bytes;
  bool paused;
  bool expired;
};

// Exchanges that must move 100 bytes within every 10 s, looked at with explicit times: those
// that do go on for as long as they progress, and the others expire, their socket shut down,
// once a whole window passes without enough bytes.
TEST(WatchdogTest, ExchangesExpireAfterAWholeWindowWithoutProgress) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"silent: expires a window after it started", {{5s, 0, false, false}, {10s, 0, false, true}}},
      {"steady: enough bytes between looks",
       {{5s, 100, false, false},
        {10s, 100, false, false},
        {15s, 100, false, false},
        {20s, 100, false, false},
        {25s, 100, false, false}}},
      {"trickling: too few bytes within the window",
       {{3s, 30, false, false}, {6s, 30, false, false}, {10s, 30, false, true}}},
      {"progress starts the window afresh",
       {{5s, 100, false, false}, {14s, 0, false, false}, {15s, 0, false, true}}},
      {"paused: the window stands still, and starts afresh once resumed",
       {{10s, 0, true, false},
        {20s, 0, true, false},
        {30s, 0, true, false},
        {35s, 0, false, false},
        {40s, 0, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;  // never run: the test makes the watchdog's looks itself
    auto dog = std::make_shared<Watchdog>(io.get_executor(), 10s, 100);
    SocketPair sockets;
    Watchdog::Watch watch(*dog, sockets.fds[0]);
    const auto start = std::chrono::steady_clock::now();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      watch.moved(step.bytes);
      watch.pause(step.paused);
      dog->check(start + step.at);
      EXPECT_EQ(watch.expired(), step.expired);
      EXPECT_EQ(sockets.peer_sees_end(), step.expired);
    }
  }
}

// Each exchange has a window of its own; one that ends leaves the others watched.
TEST(WatchdogTest, ExchangesAreWatchedEachOnItsOwn) {
  boost::asio::io_context io;
  auto dog = std::make_shared<Watchdog>(io.get_executor(), 10s, 100);
  SocketPair quiet_sockets;
  SocketPair busy_sockets;
  Watchdog::Watch quiet(*dog, quiet_sockets.fds[0]);
  const auto start = std::chrono::steady_clock::now();
  {
    SocketPair ended_sockets;
    Watchdog::Watch ended(*dog, ended_sockets.fds[0]);
  }
  Watchdog::Watch busy(*dog, busy_sockets.fds[0]);
  busy.moved(100);
  dog->check(start + 5s);
  busy.moved(100);
  dog->check(start + 10s);
  EXPECT_TRUE(quiet.expired());
  EXPECT_TRUE(quiet_sockets.peer_sees_end());
  EXPECT_FALSE(busy.expired());
  EXPECT_FALSE(busy_sockets.peer_sees_end());
  EXPECT_EQ(quiet.window(), 10s);
}

}  // namespace
}  // namespace ormix::influx
