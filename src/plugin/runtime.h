// The plug-in's process-wide asynchronous runtime: an io_context with its own worker threads
// (one, or ORMIX_RUNTIME_THREADS), started on first use and stopped and joined at exit. All of
// the plug-in's I/O and timers but the queries' run on it. One thread is the default because
// the plug-in's work is mostly waiting on the server: with several threads on one io_context,
// every completion hands the event loop over to another thread, and those wake-ups cost more
// than the work. Work that keeps a processor busy for long (decoding a large answer and
// replying its rows) goes to the compute pool instead, so that it neither holds up the I/O of
// other operations nor runs one query at a time. Queries run on read loops: io_contexts of one
// thread each (1 to 4 after the processor count, or ORMIX_RUNTIME_READ_THREADS), each with
// connections of its own (within one bound per storage, influx::HttpPool's), so that the
// answers of several queries are read and replied side by side, each on one thread, without
// handing work between threads.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "influx/body.h"
#include "model/error.h"

namespace ormix::plugin {

// The most threads that ORMIX_RUNTIME_THREADS or ORMIX_RUNTIME_COMPUTE_THREADS may ask for.
inline constexpr std::size_t kMaxRuntimeThreads = 64;

// A thread count read from a setting, and what was wrong with the setting, if anything.
struct ThreadCount {
  std::size_t count;
  std::optional<std::string> warning;
};

// The thread count that the environment variable `name` sets when its text is `value` (null
// when unset): the whole text a decimal number from 1 to kMaxRuntimeThreads. A larger number
// (however large) or 0 is clamped into that range, and text that is not a number gives
// `fallback`, both with a warning naming the variable; unset or empty text gives `fallback`
// without one.
ThreadCount read_thread_count(std::string_view name, const char* value, std::size_t fallback);

// Starts a thread for a body.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Threads that were started, and why the next one could not be, if one could not.
struct StartedThreads {
  std::vector<std::thread> threads;
  std::optional<std::string> failure;
};

// Starts up to `count` threads running `body`, with `start` (std::thread's constructor by
// default). Stops at the first thread that cannot be started, logs a warning naming `what`,
// and returns the threads that started: possibly fewer than `count`, possibly none. Never
// throws.
StartedThreads start_threads(std::size_t count, const std::function<void()>& body,
                             std::string_view what, const ThreadStarter& start = {});

class Runtime {
 public:
  // The runtime, started on first use. Thread-safe.
  static Runtime& instance();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // The event-loop threads that run (fewer than asked for when the system refused some).
  std::size_t threads() const { return threads_.size(); }

  // Succeeds when at least one event-loop thread runs; otherwise nothing could run on the
  // runtime, and fails saying so.
  Result<void> check_running() const;

  // The compute pool (2 to 4 threads after the processor count, or
  // ORMIX_RUNTIME_COMPUTE_THREADS), for long processor-bound steps of an operation. It does no
  // I/O of its own. When none of its threads could be started, this is the event loop's
  // executor.
  boost::asio::any_io_executor compute_executor() {
    if (compute_threads_.empty()) return io_.get_executor();
    return compute_.get_executor();
  }

  // The read loops that run (none when the system refused their threads: queries then run on
  // the event loop), and the executor of the `i`th.
  std::size_t read_loops() const { return read_loops_.size(); }
  boost::asio::any_io_executor read_executor(std::size_t i) {
    return read_loops_.at(i)->io.get_executor();
  }

  // Runs `start` on one of the event loop's threads, soon after, in the order of submission.
  // Thread-safe. A caller on another thread wakes the loop through a descriptor of the
  // runtime's own, never holding the io_context's lock while it does: posting to the io_context
  // from outside makes the loop thread, woken at once, wait on that lock. `start` should not
  // throw (what it throws is dropped); `submit` throws std::bad_alloc when memory runs out.
  void submit(std::move_only_function<void()> start);

  // Runs `op` on the runtime and blocks the calling thread until it completes, so it is safe
  // from any thread that is not one of the runtime's own (the host's executor threads
  // included). `T` must be default-constructible; an exception escaping `op` terminates.
  template <class T>
  T block_on(boost::asio::awaitable<T> op) {
    std::promise<T> done;
    std::future<T> result = done.get_future();
    boost::asio::co_spawn(
        io_,
        [&done, op = std::move(op)]() mutable -> boost::asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            done.set_value();
          } else {
            T value = co_await std::move(op);
            done.set_value(std::move(value));
          }
        },
        [](std::exception_ptr e) {
          if (e) std::terminate();  // operations return errors as values; reaching here is a bug
        });
    return result.get();
  }

 private:
  Runtime();
  explicit Runtime(std::size_t workers);

  // Takes the submitted functions as they come and runs them, until the runtime stops.
  boost::asio::awaitable<void> run_submitted();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // The functions submitted and not yet taken, and the event descriptor that wakes the loop
  // when the first of them comes (none when it could not be made: they are posted then).
  std::mutex submitted_mutex_;
  std::vector<std::move_only_function<void()>> submitted_;  // guarded by submitted_mutex_
  std::optional<boost::asio::posix::stream_descriptor> wake_;
  boost::asio::io_context compute_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> compute_work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> compute_threads_;
  // A read loop: an io_context run by one thread of its own.
  struct ReadLoop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<ReadLoop>> read_loops_;
  std::string start_failure_;  // why no event-loop thread started, when none did
};

// Takes the chunks of one streamed answer in the order they come, one at a time, with a step:
// a chunk of `compute_bytes` or more on the runtime's compute pool while the caller receives
// the next one, a smaller one at once on the caller's own executor. Taking stops at the first
// chunk whose step fails or gives false. For one answer, from one coroutine; what the step uses
// must outlive finish().
class ComputeHandOff {
 public:
  // Takes one chunk: true to go on, false to stop taking.
  using Step = std::move_only_function<boost::asio::awaitable<Result<bool>>(influx::Body)>;

  // `executor` is the caller's: the step taking a large chunk reports back there.
  ComputeHandOff(boost::asio::any_io_executor executor, std::size_t compute_bytes, Step step);
  ~ComputeHandOff();
  ComputeHandOff(const ComputeHandOff&) = delete;
  ComputeHandOff& operator=(const ComputeHandOff&) = delete;

  // Takes `chunk` once the chunk before it is taken: true to receive the next one; false, and
  // `chunk` not taken, when taking had stopped, or when `chunk`, taken here, stops it.
  boost::asio::awaitable<bool> take(influx::Body chunk);
  // Waits for the chunk being taken, even when the caller is cancelled (its step may still use
  // what the caller owns), then gives why taking stopped: the failure of a step, or its false;
  // none when every chunk was taken. Once, at the end of the answer.
  boost::asio::awaitable<std::optional<Result<bool>>> finish();

 private:
  // Waits for the chunk being taken on the compute pool, if any; even when cancelled.
  boost::asio::awaitable<void> settle();

  // The channel on which a step on the compute pool reports, shared with that step's
  // completion, which runs on the caller's executor and may still be leaving it when the
  // caller, woken up, goes on.
  struct Done;
  std::shared_ptr<Done> done_;
  std::size_t compute_bytes_;
  Step step_;
  bool pending_ = false;              // a chunk is being taken on the compute pool
  std::optional<Result<bool>> stop_;  // why taking stopped: a failure or false
};

}  // namespace ormix::plugin
