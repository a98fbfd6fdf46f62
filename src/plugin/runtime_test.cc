// The runtime's thread counts, the start of its threads when the system refuses some, the
// functions submitted to it, and the hop of an operation onto it and back.
#include "plugin/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "model/log.h"
#include "plugin/runtime_hop.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

TEST(ReadThreadCountTest, TakesWholeNumbersAndClampsTheRest) {
  const struct {
    const char* name;
    const char* value;  // null: unset
    std::size_t count;
    const char* warning;  // "" for none
  } cases[] = {
      {"unset", nullptr, 3, ""},
      {"empty", "", 3, ""},
      {"one", "1", 1, ""},
      {"the most", "64", 64, ""},
      {"one too many", "65", 64, "ORMIX_X=65 is more than the 64 threads allowed; using 64"},
      {"many", "5000", 64, "ORMIX_X=5000 is more than the 64 threads allowed; using 64"},
      {"past 32 bits", "99999999999", 64,
       "ORMIX_X=99999999999 is more than the 64 threads allowed; using 64"},
      {"past 64 bits", "99999999999999999999999", 64,
       "ORMIX_X=99999999999999999999999 is more than the 64 threads allowed; using 64"},
      {"zero", "0", 1, "ORMIX_X=0 asks for no thread; using 1"},
      {"negative", "-4", 3, "ORMIX_X=\"-4\" is not a number of threads; using 3"},
      {"plus sign", "+4", 3, "ORMIX_X=\"+4\" is not a number of threads; using 3"},
      {"trailing text", "4x", 3, "ORMIX_X=\"4x\" is not a number of threads; using 3"},
      {"blank", " 4", 3, "ORMIX_X=\" 4\" is not a number of threads; using 3"},
      {"fraction", "2.5", 3, "ORMIX_X=\"2.5\" is not a number of threads; using 3"},
      {"word", "many", 3, "ORMIX_X=\"many\" is not a number of threads; using 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadCount count = read_thread_count("ORMIX_X", c.value, 3);
    EXPECT_EQ(count.count, c.count);
    EXPECT_EQ(count.warning.value_or(""), c.warning);
  }
}

// Runs threads that wait until released, counting those that ran.
struct Gate {
  std::latch open{1};
  std::atomic<int> ran{0};
  std::function<void()> body() {
    return [this] {
      open.wait();
      ++ran;
    };
  }
};

TEST(StartThreadsTest, KeepsTheThreadsThatStartedWhenOneCannotStart) {
  testing::LogCapture log(log::plugin());
  Gate gate;
  int calls = 0;
  ThreadStarter third_fails = [&calls](std::function<void()> body) {
    if (++calls == 3)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  StartedThreads started = start_threads(5, gate.body(), "test", third_fails);
  EXPECT_EQ(calls, 3) << "no thread is tried after the first failure";
  ASSERT_EQ(started.threads.size(), 2u);
  ASSERT_TRUE(started.failure);
  EXPECT_TRUE(log.contains("Could only start 2 of the 5 test threads: ")) << *started.failure;

  // The started threads run and join
  gate.open.count_down();
  for (auto& t : started.threads) t.join();
  EXPECT_EQ(gate.ran, 2);
}

TEST(StartThreadsTest, MayStartNone) {
  ThreadStarter refuses = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  StartedThreads started = start_threads(
      4, [] {}, "test", refuses);
  EXPECT_TRUE(started.threads.empty());
  EXPECT_TRUE(started.failure);

  StartedThreads all = start_threads(
      3, [] {}, "test");
  EXPECT_EQ(all.threads.size(), 3u);
  EXPECT_FALSE(all.failure);
  for (auto& t : all.threads) t.join();
}

// Functions submitted from several threads at once all run, each once, on the runtime's
// event-loop threads, those of one thread in their order.
TEST(RuntimeSubmitTest, RunsEveryFunctionOnTheEventLoopInOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  Runtime& runtime = Runtime::instance();
  std::latch done(kThreads * kEach);
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kThreads);
  std::set<std::thread::id> ran_on;
  std::set<std::thread::id> submitted_from;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      {
        std::lock_guard lock(mutex);
        submitted_from.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < kEach; ++i) {
        runtime.submit([&, t, i] {
          {
            std::lock_guard lock(mutex);
            seen[t].push_back(i);
            ran_on.insert(std::this_thread::get_id());
          }
          done.count_down();
        });
      }
    });
  }
  for (auto& s : submitters) s.join();
  done.wait();
  std::vector<int> in_order(kEach);
  std::iota(in_order.begin(), in_order.end(), 0);
  std::lock_guard lock(mutex);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], in_order) << "thread " << t;
  EXPECT_LE(ran_on.size(), runtime.threads());
  for (const auto& id : ran_on) EXPECT_FALSE(submitted_from.contains(id));
}

// An operation handed to the runtime runs on its event loop, or on the read loop it is given,
// and its result comes back to the awaiting coroutine on that coroutine's own executor, which
// may then be destroyed at once.
TEST(OnRuntimeTest, RunsOnTheRuntimeAndCompletesOnTheCallersExecutor) {
  Runtime& runtime = Runtime::instance();
  ASSERT_GE(runtime.read_loops(), 1u);
  // -1: the event loop; else the read loop of that index
  for (int loop = -1; loop < static_cast<int>(runtime.read_loops()); ++loop) {
    SCOPED_TRACE(loop);
    std::set<std::thread::id> op_threads;
    for (int round = 0; round < 200; ++round) {
      auto host = std::make_unique<boost::asio::io_context>();
      std::thread::id host_thread;
      std::thread::id op_thread;
      std::thread::id resumed_on;
      auto op = [&]() -> boost::asio::awaitable<Result<int>> {
        op_thread = std::this_thread::get_id();
        co_return round;
      };
      auto caller = [&]() -> boost::asio::awaitable<Result<int>> {
        host_thread = std::this_thread::get_id();
        auto result = loop < 0 ? co_await on_runtime(op())
                               : co_await on_loop(op(), runtime.read_executor(loop));
        resumed_on = std::this_thread::get_id();
        co_return result;
      };
      auto result = boost::asio::co_spawn(*host, caller(), boost::asio::use_future);
      host->run();
      host.reset();
      auto value = result.get();
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, round);
      EXPECT_EQ(resumed_on, host_thread);
      EXPECT_NE(op_thread, host_thread);
      op_threads.insert(op_thread);
    }
    // A read loop is one thread of its own
    if (loop >= 0) {
      EXPECT_EQ(op_threads.size(), 1u);
    }
  }
}

// Chunks handed over in turn: small ones taken at once on the caller's thread, large ones on
// the compute pool while the caller goes on, never two at a time and always in order; taking
// stops at the first chunk whose step gives false or fails (or throws, on the pool), and the
// chunks after it are refused untaken.
TEST(ComputeHandOffTest, TakesChunksInOrderOneAtATime) {
  enum class Outcome { Go, Stop, Fail, Throw };
  struct Chunk {
    std::size_t bytes;  // 64 and more: large
    Outcome outcome;
  };
  const struct {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<bool> takes;  // what take() gives for each chunk
    std::size_t taken;        // chunks whose step ran: the first ones
    const char* finished;     // "" none, "stopped" for false, else the failure's message
  } cases[] = {
      {"small chunks", {{8, Outcome::Go}, {8, Outcome::Go}}, {true, true}, 2, ""},
      {"large chunks among small ones",
       {{64, Outcome::Go}, {500, Outcome::Go}, {8, Outcome::Go}, {64, Outcome::Go}},
       {true, true, true, true},
       4,
       ""},
      {"a small chunk stops",
       {{8, Outcome::Go}, {8, Outcome::Stop}, {8, Outcome::Go}},
       {true, false, false},
       2,
       "stopped"},
      {"a large chunk stops: the next one is refused",
       {{64, Outcome::Go}, {64, Outcome::Stop}, {8, Outcome::Go}, {64, Outcome::Go}},
       {true, true, false, false},
       2,
       "stopped"},
      {"a large chunk fails",
       {{64, Outcome::Fail}, {8, Outcome::Go}},
       {true, false},
       1,
       "failed 0"},
      {"a small chunk fails", {{8, Outcome::Go}, {8, Outcome::Fail}}, {true, false}, 2, "failed 1"},
      {"the last chunk large and failing",
       {{8, Outcome::Go}, {64, Outcome::Fail}},
       {true, true},
       2,
       "failed 1"},
      {"a large chunk throws",
       {{64, Outcome::Throw}, {8, Outcome::Go}},
       {true, false},
       1,
       "Internal error in the InfluxDB storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::size_t> taken;  // the index of each chunk whose step ran, in order
    std::vector<bool> on_caller;     // whether it ran on the caller's thread
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::thread::id caller;
    auto step = [&](influx::Body chunk) -> boost::asio::awaitable<Result<bool>> {
      const std::size_t i = std::stoul(std::string(chunk.view().substr(0, chunk.view().find(':'))));
      most_running = std::max(most_running.load(), ++running);
      // Long enough for the caller to hand over the next chunk meanwhile
      if (c.chunks[i].bytes >= 64) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      {
        std::lock_guard lock(mutex);
        taken.push_back(i);
        on_caller.push_back(std::this_thread::get_id() == caller);
      }
      --running;
      switch (c.chunks[i].outcome) {
        case Outcome::Go: co_return true;
        case Outcome::Stop: co_return false;
        case Outcome::Fail: co_return fail("failed {}", i);
        case Outcome::Throw: throw std::runtime_error("thrown");
      }
      co_return true;
    };
    std::vector<bool> takes;
    std::optional<Result<bool>> finished;
    boost::asio::io_context host;
    auto reader = [&]() -> boost::asio::awaitable<void> {
      caller = std::this_thread::get_id();
      ComputeHandOff chunks(co_await boost::asio::this_coro::executor, 64, step);
      for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        std::string text = std::to_string(i) + ":";
        text.resize(c.chunks[i].bytes, 'x');
        takes.push_back(co_await chunks.take(influx::Body(text)));
      }
      finished = co_await chunks.finish();
    };
    auto done = boost::asio::co_spawn(host, reader(), boost::asio::use_future);
    host.run();
    done.get();

    EXPECT_EQ(takes, c.takes);
    std::vector<std::size_t> first(c.taken);
    std::iota(first.begin(), first.end(), std::size_t{0});
    EXPECT_EQ(taken, first);
    for (std::size_t k = 0; k < taken.size(); ++k) {
      EXPECT_EQ(on_caller[k], c.chunks[taken[k]].bytes < 64) << "chunk " << taken[k];
    }
    EXPECT_EQ(most_running.load(), 1);
    const std::string expected = c.finished;
    if (expected.empty()) {
      EXPECT_FALSE(finished.has_value());
    } else if (expected == "stopped") {
      ASSERT_TRUE(finished.has_value());
      ASSERT_TRUE(finished->has_value());
      EXPECT_FALSE(**finished);
    } else {
      ASSERT_TRUE(finished.has_value());
      ASSERT_FALSE(finished->has_value());
      EXPECT_EQ(finished->error().message(), expected);
    }
  }
}

// A caller that goes, with its executor, as soon as the compute pool has taken its last chunk
// leaves nothing of the hand-off behind for a compute thread to release (the sanitizers see
// one that does).
TEST(ComputeHandOffTest, ACallerMayGoWithItsExecutorOnceTheLastChunkIsTaken) {
  auto step = [](influx::Body) -> boost::asio::awaitable<Result<bool>> { co_return true; };
  for (int round = 0; round < 2000; ++round) {
    std::optional<Result<bool>> finished{false};
    {
      boost::asio::io_context host;
      auto reader = [&]() -> boost::asio::awaitable<void> {
        ComputeHandOff chunks(co_await boost::asio::this_coro::executor, 1, step);
        co_await chunks.take(influx::Body(std::string("large")));
        finished = co_await chunks.finish();
      };
      boost::asio::co_spawn(host, reader(), boost::asio::detached);
      host.run();
    }
    ASSERT_FALSE(finished.has_value()) << "round " << round;
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's mapped bytes, from /proc.
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// With little address space left, the system refuses thread stacks part-way: the threads that
// started are kept and joined, and nothing terminates. (In a child process, which sets the
// limit for itself alone; sanitizers need more address space than this leaves.)
TEST(StartThreadsTest, SurvivesTheSystemRefusingThreads) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for a few thread stacks, not for 64
    pthread_attr_t attributes;
    std::size_t stack_bytes = 0;
    if (pthread_getattr_default_np(&attributes) != 0 ||
        pthread_attr_getstacksize(&attributes, &stack_bytes) != 0) {
      _exit(10);
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = mapped_bytes() + 6 * stack_bytes + (8 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    Gate gate;
    StartedThreads started = start_threads(64, gate.body(), "test");
    gate.open.count_down();
    for (auto& t : started.threads) t.join();
    if (!started.failure) _exit(11);
    if (started.threads.empty() || started.threads.size() >= 64) _exit(12);
    if (gate.ran != static_cast<int>(started.threads.size())) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace ormix::plugin
