// Start and stop of the plug-in's runtime, and the reading of its thread counts.
#include "plugin/runtime.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <simdjson.h>

#include "model/log.h"

namespace ormix::plugin {
namespace {

// A thread count from the environment variable `name`, else `fallback`; a warning about the
// variable's text is logged.
std::size_t thread_count(const char* name, std::size_t fallback) {
  ThreadCount count = read_thread_count(name, std::getenv(name), fallback);
  if (count.warning) log::plugin().warn("{}", *count.warning);
  return count.count;
}

std::size_t worker_count() { return thread_count("ORMIX_RUNTIME_THREADS", 1); }

std::size_t read_loop_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return thread_count("ORMIX_RUNTIME_READ_THREADS", std::clamp<std::size_t>(cores / 2, 1, 4));
}

std::size_t compute_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return thread_count("ORMIX_RUNTIME_COMPUTE_THREADS", std::clamp<std::size_t>(cores, 2, 4));
}

// Runs `io` until it is stopped. A handler that throws must not take the process down: the
// thread goes on serving.
void serve(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

ThreadCount read_thread_count(std::string_view name, const char* value, std::size_t fallback) {
  if (value == nullptr || *value == '\0') return {fallback, std::nullopt};
  std::string_view text(value);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (end != text.data() + text.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return {fallback,
            fmt::format("{}=\"{}\" is not a number of threads; using {}", name, text, fallback)};
  }
  if (ec == std::errc::result_out_of_range || n > kMaxRuntimeThreads) {
    return {kMaxRuntimeThreads, fmt::format("{}={} is more than the {} threads allowed; using {}",
                                            name, text, kMaxRuntimeThreads, kMaxRuntimeThreads)};
  }
  if (n == 0) return {1, fmt::format("{}=0 asks for no thread; using 1", name)};
  return {static_cast<std::size_t>(n), std::nullopt};
}

StartedThreads start_threads(std::size_t count, const std::function<void()>& body,
                             std::string_view what, const ThreadStarter& start) {
  StartedThreads started;
  try {
    started.threads.reserve(count);
  } catch (const std::exception& e) {
    started.failure = e.what();
  }
  while (!started.failure && started.threads.size() < count) {
    try {
      started.threads.push_back(start ? start(body) : std::thread(body));
    } catch (const std::exception& e) {
      started.failure = e.what();
    }
  }
  if (started.failure) {
    log::plugin().warn("Could only start {} of the {} {} threads: {}", started.threads.size(),
                       count, what, *started.failure);
  }
  return started;
}

Runtime& Runtime::instance() {
  // The loggers (and spdlog's registry behind them) are made first, so that they are destroyed
  // after the runtime: its workers may still log while they are joined.
  static const bool loggers_made = (log::plugin(), log::timer(), true);
  (void)loggers_made;
  // So are simdjson's implementations, made on their first use (which picks the one for this
  // processor): an operation still running at exit, such as a deferred drop that its storage
  // abandoned, may still check or decode an answer with them.
  static const bool simdjson_chosen = simdjson::validate_utf8("", 0);
  (void)simdjson_chosen;
  // Destroyed at exit (the library is never unmapped), which stops and joins the workers.
  static Runtime runtime;
  return runtime;
}

Runtime::Runtime() : Runtime(worker_count()) {}

// The io_context learns how many threads run it: with one, it skips handing work between
// threads.
Runtime::Runtime(std::size_t workers)
    : io_(static_cast<int>(workers)),
      work_(io_.get_executor()),
      compute_work_(compute_.get_executor()) {
  if (const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); fd >= 0) {
    wake_.emplace(io_, fd);
    boost::asio::co_spawn(io_, run_submitted(), boost::asio::detached);
  }
  StartedThreads loop = start_threads(
      workers, [this] { serve(io_); }, "event-loop");
  threads_ = std::move(loop.threads);
  if (threads_.empty()) start_failure_ = loop.failure.value_or("no thread was asked for");
  compute_threads_ = start_threads(
                         compute_count(), [this] { serve(compute_); }, "compute")
                         .threads;
  for (std::size_t i = 0, n = read_loop_count(); i < n; ++i) {
    auto loop = std::make_unique<ReadLoop>();
    ReadLoop& ready = *loop;
    StartedThreads started = start_threads(
        1, [&ready] { serve(ready.io); }, "read-loop");
    if (started.threads.empty()) break;
    loop->thread = std::move(started.threads.front());
    read_loops_.push_back(std::move(loop));
  }
  if (compute_threads_.empty()) {
    log::plugin().warn("Large answers are decoded on the event loop, for want of compute threads");
  }
}

void Runtime::submit(std::move_only_function<void()> start) {
  if (!wake_) {
    boost::asio::post(io_, std::move(start));
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(submitted_mutex_);
    first = submitted_.empty();
    submitted_.push_back(std::move(start));
  }
  // The loop takes every function submitted by the time it wakes: only the first of a batch
  // needs to wake it.
  if (first) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_->native_handle(), &one, sizeof one);
  }
}

boost::asio::awaitable<void> Runtime::run_submitted() {
  std::vector<std::move_only_function<void()>> batch;
  for (;;) {
    // Reading the count resets it before the functions are taken, so none submitted from now
    // on is missed.
    std::uint64_t count = 0;
    auto [ec, n] =
        co_await wake_->async_read_some(boost::asio::buffer(&count, sizeof count),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) {
      co_return;
    }
    {
      std::lock_guard lock(submitted_mutex_);
      batch.swap(submitted_);
    }
    for (auto& start : batch) {
      try {
        start();
      } catch (...) {
      }
    }
    batch.clear();
  }
}

Result<void> Runtime::check_running() const {
  if (!threads_.empty()) return {};
  return fail("The InfluxDb backend's runtime could not start a thread: {}", start_failure_);
}

Runtime::~Runtime() {
  compute_work_.reset();
  compute_.stop();
  for (auto& t : compute_threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& loop : read_loops_) {
    loop->work.reset();
    loop->io.stop();
    if (loop->thread.joinable()) loop->thread.join();
  }
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

struct ComputeHandOff::Done {
  explicit Done(boost::asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Result<bool>)>
      channel;
};

ComputeHandOff::ComputeHandOff(boost::asio::any_io_executor executor, std::size_t compute_bytes,
                               Step step)
    : done_(std::make_shared<Done>(std::move(executor))),
      compute_bytes_(compute_bytes),
      step_(std::move(step)) {}

ComputeHandOff::~ComputeHandOff() = default;

boost::asio::awaitable<bool> ComputeHandOff::take(influx::Body chunk) {
  co_await settle();
  if (stop_) co_return false;
  if (chunk.size() < compute_bytes_) {
    auto taken = co_await step_(std::move(chunk));
    if (!taken || !*taken) stop_ = std::move(taken);
    co_return !stop_;
  }
  pending_ = true;
  // The step reports on the caller's executor, so that the last hold on the channel, which
  // may be the completion's, goes on the caller's side, never on a compute thread after the
  // caller and its executor are gone.
  boost::asio::co_spawn(
      Runtime::instance().compute_executor(), step_(std::move(chunk)),
      boost::asio::bind_executor(
          done_->channel.get_executor(), [done = done_](std::exception_ptr e, Result<bool> taken) {
            if (e) taken = fail("Internal error in the InfluxDB storage");
            done->channel.try_send(boost::system::error_code{}, std::move(taken));
          }));
  co_return true;
}

boost::asio::awaitable<std::optional<Result<bool>>> ComputeHandOff::finish() {
  co_await settle();
  co_return std::move(stop_);
}

boost::asio::awaitable<void> ComputeHandOff::settle() {
  if (!pending_) co_return;
  pending_ = false;
  // Not cancelled with the caller: the step on the compute pool uses what the caller owns
  auto [ec, taken] = co_await done_->channel.async_receive(boost::asio::bind_cancellation_slot(
      boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (ec) taken = fail("Internal error in the InfluxDB storage");
  if (!taken || !*taken) stop_ = std::move(taken);
}

}  // namespace ormix::plugin
