// The plug-in's process-wide asynchronous runtime: an io_context with its own worker threads
// (one, or ORMIX_RUNTIME_THREADS), started on first use and stopped and joined at exit. All of
// the plug-in's I/O and timers run on it. One thread is the default because the plug-in's work
// is mostly waiting on the server: with several threads on one io_context, every completion
// hands the event loop over to another thread, and those wake-ups cost more than the work.
// Work that keeps a processor busy for long (decoding a large answer and replying its rows)
// goes to the compute pool instead, so that it neither holds up the I/O of other operations
// nor runs one query at a time.
#pragma once

#include <exception>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ormix::plugin {

class Runtime {
 public:
  // The runtime, started on first use. Thread-safe.
  static Runtime& instance();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t threads() const { return threads_.size(); }

  // The compute pool (2 to 4 threads after the processor count, or
  // ORMIX_RUNTIME_COMPUTE_THREADS), for long processor-bound steps of an operation. It does no
  // I/O of its own.
  boost::asio::any_io_executor compute_executor() { return compute_.get_executor(); }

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

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  boost::asio::thread_pool compute_;
};

}  // namespace ormix::plugin
