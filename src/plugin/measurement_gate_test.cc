// Tests of the measurement gates: who is let in, in which order, the independence of names,
// cancellation of a waiting entrance, and the table's lifetime.
#include "plugin/measurement_gate.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/eventually.h"

namespace ormix::plugin {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Mode = MeasurementGates::Mode;
constexpr Mode S = Mode::Shared;
constexpr Mode X = Mode::Exclusive;

using testing::eventually;

// An io_context run by `threads` threads for as long as it lives.
class Runner {
 public:
  explicit Runner(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runner() {
    guard_.reset();
    for (auto& thread : threads_) thread.join();
  }

  net::io_context io;

 private:
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(io);
  std::vector<std::thread> threads_;
};

// One operation at a gate: enters on construction, holds the gate until leave().
class Entrance {
 public:
  enum State { kWaiting, kIn, kLeft, kCancelled };

  Entrance(net::io_context& io, std::shared_ptr<MeasurementGates> gates, std::string name,
           Mode mode, net::cancellation_slot slot = {}) {
    net::co_spawn(
        io,
        [this, gates, name, mode]() -> net::awaitable<void> {
          auto hold = co_await gates->enter(name, mode);
          std::lock_guard lock(mutex_);
          if (hold) {
            hold_ = std::move(hold);
            state_ = kIn;
          } else {
            state_ = kCancelled;
          }
        },
        net::bind_cancellation_slot(slot, [](std::exception_ptr) {}));
  }

  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  bool in() const { return state() == kIn; }

  void leave() {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(state_, kIn);
    hold_.reset();
    state_ = kLeft;
  }

 private:
  mutable std::mutex mutex_;
  State state_ = kWaiting;
  std::optional<MeasurementGates::Hold> hold_;
};

TEST(MeasurementGatesTest, LetsInInArrivalOrderSharedTogetherExclusiveAlone) {
  struct Step {
    std::string name;
    Mode mode;
  };
  const struct {
    const char* name;
    std::vector<Step> arrivals;  // in order; each waits unless it is let in
    std::set<int> in;            // those let in at once
    // Then each entrance that is in leaves in the order given, and after each leave the set
    // of entrances in is as listed.
    std::vector<std::pair<int, std::set<int>>> leaves;
  } cases[] = {
      {"puts of one key share its gate",
       {{"a", S}, {"a", S}, {"a", S}},
       {0, 1, 2},
       {{1, {0, 2}}, {0, {2}}, {2, {}}}},
      {"a delete waits for the puts in flight, then runs alone",
       {{"a", S}, {"a", S}, {"a", X}},
       {0, 1},
       {{0, {1}}, {1, {2}}, {2, {}}}},
      {"a put waits while a delete runs", {{"a", X}, {"a", S}}, {0}, {{0, {1}}, {1, {}}}},
      {"deletes of one key run one at a time", {{"a", X}, {"a", X}}, {0}, {{0, {1}}, {1, {}}}},
      {"a waiting delete keeps later puts out",
       {{"a", S}, {"a", X}, {"a", S}},
       {0},
       {{0, {1}}, {1, {2}}, {2, {}}}},
      {"puts that waited behind a delete go in together, before a later delete",
       {{"a", X}, {"a", S}, {"a", S}, {"a", X}, {"a", S}},
       {0},
       {{0, {1, 2}}, {2, {1}}, {1, {3}}, {3, {4}}, {4, {}}}},
      {"other keys are never held",
       {{"a", X}, {"b", S}, {"c", X}, {"a", S}, {"b", S}, {"d", S}},
       {0, 1, 2, 4, 5},
       {{0, {1, 2, 3, 4, 5}}, {1, {2, 3, 4, 5}}, {2, {3, 4, 5}}, {3, {4, 5}}, {4, {5}}, {5, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner(2);
    auto gates = std::make_shared<MeasurementGates>();
    std::vector<std::unique_ptr<Entrance>> entrances;
    auto in_set = [&] {
      std::set<int> in;
      for (std::size_t i = 0; i < entrances.size(); ++i) {
        if (entrances[i]->in()) in.insert(static_cast<int>(i));
      }
      return in;
    };
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const std::string& name = c.arrivals[i].name;
      const std::size_t waiting = gates->waiting(name);
      entrances.push_back(std::make_unique<Entrance>(runner.io, gates, name, c.arrivals[i].mode));
      // Each arrives after the one before has been let in or queued.
      if (c.in.contains(static_cast<int>(i))) {
        EXPECT_TRUE(eventually([&] { return entrances[i]->in(); })) << "entrance " << i;
      } else {
        EXPECT_TRUE(eventually([&] { return gates->waiting(name) == waiting + 1; }))
            << "entrance " << i;
      }
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(in_set(), c.in);
    for (const auto& [leaving, expected] : c.leaves) {
      SCOPED_TRACE(::testing::Message() << "after entrance " << leaving << " left");
      entrances[leaving]->leave();
      EXPECT_TRUE(eventually([&] { return in_set() == expected; }));
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(in_set(), expected);
    }
    EXPECT_EQ(gates->size(), 0u) << "a gate stays in the table";
  }
}

// Emits `signal` on the thread of `runner`, where the entrances run, and waits until it has.
void emit_on(Runner& runner, net::cancellation_signal& signal) {
  std::promise<void> emitted;
  net::post(runner.io, [&] {
    signal.emit(net::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
}

// A cancelled exclusive entrance leaves the queue, and the shared ones behind it go in.
TEST(MeasurementGatesTest, ACancelledEntranceLeavesTheQueue) {
  Runner runner(1);  // cancellation is emitted on the entrances' own thread
  auto gates = std::make_shared<MeasurementGates>();
  net::cancellation_signal signal;
  Entrance put(runner.io, gates, "a", S);
  ASSERT_TRUE(eventually([&] { return put.in(); }));
  Entrance drop(runner.io, gates, "a", X, signal.slot());
  ASSERT_TRUE(eventually([&] { return gates->waiting("a") == 1; }));
  Entrance later_put(runner.io, gates, "a", S);
  ASSERT_TRUE(eventually([&] { return gates->waiting("a") == 2; }));
  EXPECT_EQ(drop.state(), Entrance::kWaiting);
  EXPECT_EQ(later_put.state(), Entrance::kWaiting);

  emit_on(runner, signal);
  EXPECT_TRUE(eventually([&] { return drop.state() == Entrance::kCancelled; }));
  EXPECT_TRUE(eventually([&] { return later_put.in(); }));
  put.leave();
  later_put.leave();
  EXPECT_EQ(gates->size(), 0u);
  // A cancellation after the entrance was let in changes nothing.
  Entrance last(runner.io, gates, "a", X, signal.slot());
  ASSERT_TRUE(eventually([&] { return last.in(); }));
  emit_on(runner, signal);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(last.in());
  last.leave();
  EXPECT_EQ(gates->size(), 0u);
}

// The owner may let go of the table while entrances hold and await it (a storage destroyed
// while its drop waits); the table goes with the last of them.
TEST(MeasurementGatesTest, TheTableOutlivesItsOwnerWhileEntrancesUseIt) {
  Runner runner(2);
  auto gates = std::make_shared<MeasurementGates>();
  const std::weak_ptr<MeasurementGates> watched = gates;
  Entrance put(runner.io, gates, "a", S);
  ASSERT_TRUE(eventually([&] { return put.in(); }));
  Entrance drop(runner.io, gates, "a", X);
  ASSERT_TRUE(eventually([&] { return gates->waiting("a") == 1; }));
  gates.reset();
  EXPECT_FALSE(watched.expired());
  put.leave();
  EXPECT_TRUE(eventually([&] { return drop.in(); }));
  drop.leave();
  EXPECT_TRUE(eventually([&] { return watched.expired(); })) << "the table is still held";
}

// Many puts and deletes on a few names from several threads: nobody is ever in beside an
// exclusive holder of the same name, and every entrance gets in.
TEST(MeasurementGatesTest, ConcurrentEntrancesKeepTheRule) {
  Runner runner(4);
  auto gates = std::make_shared<MeasurementGates>();
  constexpr int kNames = 3;
  constexpr int kTasks = 32;
  constexpr int kRounds = 200;
  std::atomic<int> shared_in[kNames] = {}, exclusive_in[kNames] = {};
  std::atomic<int> violations{0}, done{0};
  for (int t = 0; t < kTasks; ++t) {
    net::co_spawn(
        runner.io,
        [&, t]() -> net::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            const int n = (t + r) % kNames;
            const Mode mode = (t * 7 + r) % 5 == 0 ? X : S;
            auto hold = co_await gates->enter(std::to_string(n), mode);
            if (!hold) ++violations;
            auto& mine = mode == X ? exclusive_in[n] : shared_in[n];
            const int before = ++mine;
            if (mode == X ? (before != 1 || shared_in[n] != 0) : exclusive_in[n] != 0) ++violations;
            co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
            --mine;
          }
          ++done;
        },
        [](std::exception_ptr) {});
  }
  EXPECT_TRUE(eventually([&] { return done.load() == kTasks; })) << "an entrance never got in";
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(gates->size(), 0u);
}

}  // namespace
}  // namespace ormix::plugin
