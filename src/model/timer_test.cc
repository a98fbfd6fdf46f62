// Tests of the timer service: order and timing of runs (relative, with wide margins),
// back-pressure of the event channel, and destruction.
#include "model/timer.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/eventually.h"

namespace ormix {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kPatience = 10s;

// What the actions did, in order, with the time each note was taken. Thread-safe.
class Journal {
 public:
  struct Entry {
    std::string name;
    Clock::time_point at;
  };

  void note(std::string name) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(name), Clock::now()});
    changed_.notify_all();
  }

  // Waits until at least `count` notes were taken (or kPatience has passed), and returns them.
  std::vector<Entry> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return entries_.size() >= count; });
    return entries_;
  }

  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : entries_) names.push_back(entry.name);
    return names;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

using testing::eventually;

// An io_context run by a few threads for as long as the Runner lives.
class Runner {
 public:
  explicit Runner(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  net::any_io_executor executor() { return io_.get_executor(); }

  // Runs timer.add_async(event) on this context and waits until it completes.
  void add(Timer& timer, TimedEvent event) {
    net::co_spawn(io_, timer.add_async(std::move(event)), net::use_future).get();
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// Sleeps for `duration` on the running coroutine's executor; false when cancelled.
net::awaitable<bool> nap(Clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  co_return !ec;
}

// Notes its name when it starts, then stays busy for `busy`.
class Note : public Timed {
 public:
  Note(Journal& journal, std::string name, Clock::duration busy = {})
      : journal_(journal), name_(std::move(name)), busy_(busy) {}

  net::awaitable<void> run() override {
    journal_.note(name_);
    if (busy_ > Clock::duration::zero()) co_await nap(busy_);
  }

 private:
  Journal& journal_;
  std::string name_;
  Clock::duration busy_;
};

// Notes "gate" and then runs until opened (or abandoned).
class Gate : public Timed {
 public:
  explicit Gate(Journal& journal) : journal_(journal) {}

  net::awaitable<void> run() override {
    journal_.note("gate");
    while (!open_.load()) {
      // (g++ 12 miscompiles a co_await inside this if's condition: keep it a statement.)
      const bool slept = co_await nap(2ms);
      if (!slept) co_return;
    }
  }

  void open() { open_.store(true); }

 private:
  Journal& journal_;
  std::atomic<bool> open_{false};
};

// Notes "started", waits an hour in one of three ways, and notes "finished" after the wait.
class LongWait : public Timed {
 public:
  enum Mode {
    kChecksCancellation,  // takes the wait's result as a value and checks for cancellation
    kThrowsAtWait,        // waits with use_awaitable, which throws when aborted
    kWaitsAgain,          // ignores the aborted wait and starts another one
  };

  LongWait(Journal& journal, Mode mode) : journal_(journal), mode_(mode) {}

  net::awaitable<void> run() override {
    journal_.note("started");
    net::steady_timer timer(co_await net::this_coro::executor, 1h);
    switch (mode_) {
      case kChecksCancellation: {
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        const auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none) {
          journal_.note("stopped");
          co_return;
        }
        break;
      }
      case kThrowsAtWait: co_await timer.async_wait(net::use_awaitable); break;
      case kWaitsAgain:
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        timer.expires_after(1h);
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        break;
    }
    journal_.note("finished");
  }

 private:
  Journal& journal_;
  Mode mode_;
};

TEST(TimerTest, RunsAnEventThatIsDueAlready) {
  Journal journal;
  Runner runner(2);
  Timer timer(runner.executor());
  runner.add(timer, TimedEvent::once(Clock::now() - 1s, std::make_shared<Note>(journal, "due")));
  journal.wait_for(1);
  EXPECT_THAT(journal.names(), ElementsAre("due"));
}

// Each event is added while the timer sleeps for a later one, so every add must shorten the
// sleep.
TEST(TimerTest, RunsEventsInWhenOrderEachAtItsOwnTime) {
  Journal journal;
  Runner runner(2);
  Timer timer(runner.executor());
  const auto base = Clock::now() + 200ms;
  const Clock::time_point when[] = {base, base + 300ms, base + 600ms};
  for (int i = 2; i >= 0; --i) {
    runner.add(timer,
               TimedEvent::once(when[i], std::make_shared<Note>(journal, std::to_string(i))));
  }
  const auto entries = journal.wait_for(3);
  EXPECT_THAT(journal.names(), ElementsAre("0", "1", "2"));
  ASSERT_EQ(entries.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_GE(entries[i].at, when[i]) << "event " << i;
  EXPECT_LT(entries[0].at, when[2]) << "the earliest event waited for the latest";
}

TEST(TimerTest, DestroyingRunsNoPendingEvent) {
  Journal journal;
  Runner runner(2);
  auto timer = std::make_unique<Timer>(runner.executor());
  std::vector<std::weak_ptr<Timed>> watched;
  const auto base = Clock::now() + 100ms;
  for (int i = 0; i < 3; ++i) {
    auto action = std::make_shared<Note>(journal, std::to_string(i));
    watched.push_back(action);
    runner.add(*timer, TimedEvent::once(base + i * 50ms, std::move(action)));
  }
  timer.reset();
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : watched) {
      if (!w.expired()) return false;
    }
    return true;
  })) << "the task still holds its events";
  std::this_thread::sleep_until(base + 300ms);
  EXPECT_THAT(journal.names(), IsEmpty());
}

TEST(TimerTest, DestroyingAbandonsTheRunningActionAndRunsNothingAfterIt) {
  const struct {
    const char* name;
    LongWait::Mode mode;
    std::vector<std::string> notes;
  } cases[] = {
      {"action checks for cancellation", LongWait::kChecksCancellation, {"started", "stopped"}},
      {"action throws at its wait", LongWait::kThrowsAtWait, {"started"}},
      {"action waits again", LongWait::kWaitsAgain, {"started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    Runner runner(4);
    auto timer = std::make_unique<Timer>(runner.executor());
    auto action = std::make_shared<LongWait>(journal, c.mode);
    const std::weak_ptr<Timed> watched = action;
    runner.add(*timer, TimedEvent::once(Clock::now(), std::move(action)));
    const auto next_due = Clock::now() + 100ms;
    runner.add(*timer, TimedEvent::once(next_due, std::make_shared<Note>(journal, "next")));
    journal.wait_for(1);

    timer.reset();
    EXPECT_TRUE(eventually([&] { return watched.expired(); })) << "the action is still held";
    std::this_thread::sleep_until(next_due + 200ms);
    EXPECT_EQ(journal.names(), c.notes);
  }
}

// While an action runs, one event waits in the channel: the first add completes at once, the
// second only once the task has taken the first (or the timer is gone). This holds as well
// when the task slept until the running action fell due.
TEST(TimerTest, SecondAddWaitsWhileTheChannelIsFull) {
  const struct {
    const char* name;
    Clock::duration gate_due_in;
    bool destroy;
    std::vector<std::string> notes;
  } cases[] = {
      {"the running action ends", {}, false, {"gate", "first", "second"}},
      {"the timer is destroyed", {}, true, {"gate"}},
      {"the running action was slept for, and ends", 100ms, false, {"gate", "first", "second"}},
      {"the running action was slept for, and the timer is destroyed", 100ms, true, {"gate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    Runner runner(2);
    Runner callers(1);
    auto timer = std::make_unique<Timer>(runner.executor());
    auto gate = std::make_shared<Gate>(journal);
    runner.add(*timer, TimedEvent::once(Clock::now() + c.gate_due_in, gate));
    journal.wait_for(1);

    std::atomic<int> added{0};
    net::co_spawn(
        callers.executor(),
        [&, timer = timer.get()]() -> net::awaitable<void> {
          co_await timer->add_async(
              TimedEvent::once(Clock::now(), std::make_shared<Note>(journal, "first")));
          added = 1;
          co_await timer->add_async(
              TimedEvent::once(Clock::now(), std::make_shared<Note>(journal, "second")));
          added = 2;
        },
        net::detached);
    EXPECT_TRUE(eventually([&] { return added.load() >= 1; })) << "the first add waits";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(added.load(), 1) << "the second add completed while the channel was full";

    if (c.destroy) {
      timer.reset();
    } else {
      gate->open();
    }
    EXPECT_TRUE(eventually([&] { return added.load() == 2; })) << "the second add never ends";
    journal.wait_for(c.notes.size());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(journal.names(), c.notes);
  }
}

TEST(TimerTest, DestroyingOnAThreadOfItsOwnExecutorDoesNotDeadlock) {
  const struct {
    const char* name;
    bool action_running;
    std::vector<std::string> notes;
  } cases[] = {
      {"while sleeping for an event", false, {}},
      {"while an action waits", true, {"started", "stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    net::io_context io;
    auto timer = std::make_unique<Timer>(io.get_executor());
    // The task's pending work keeps run() going; it returns once the task has ended.
    std::promise<void> ran_out;
    std::thread thread([&] {
      io.run();
      ran_out.set_value();
    });

    std::shared_ptr<Timed> action;
    if (c.action_running) {
      action = std::make_shared<LongWait>(journal, LongWait::kChecksCancellation);
    } else {
      action = std::make_shared<Note>(journal, "pending");
    }
    const auto when = c.action_running ? Clock::now() : Clock::now() + 1h;
    net::co_spawn(io, timer->add_async(TimedEvent::once(when, std::move(action))), net::use_future)
        .get();
    if (c.action_running) journal.wait_for(1);

    net::post(io, [&] { timer.reset(); });
    const bool ended = ran_out.get_future().wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the executor's thread is stuck";
    if (!ended) io.stop();
    thread.join();
    EXPECT_EQ(timer, nullptr);
    EXPECT_EQ(journal.names(), c.notes);
  }
}

}  // namespace
}  // namespace ormix
