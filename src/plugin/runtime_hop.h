// Hopping onto the plug-in's runtime for the length of one operation.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "plugin/runtime.h"

namespace ormix::plugin {

// The result goes back to the awaiting coroutine's executor in one post, the runtime's last
// use of that executor, made through a copy that holds no work on it; and the awaiting side
// goes on only once that post has returned on the runtime's thread (the executor's scheduler
// may still wake one of its threads after queueing the result). So once an operation has
// completed, nothing on the runtime refers to the host's executor any more, and the host may
// destroy its execution context at once. (Completing through co_spawn's own handler would keep
// work on the host's executor on the runtime's thread until after the awaiting side had
// resumed.)
namespace detail {

// Runs `op` through `start`, which spawns it on the loop, with the completion above.
template <class T, class Start>
boost::asio::awaitable<Result<T>> hop(boost::asio::awaitable<Result<T>> op, Start start) {
  namespace net = boost::asio;
  auto posted = std::make_shared<std::atomic<bool>>(false);
  auto initiate = [posted, start](auto handler, net::awaitable<Result<T>> op) {
    auto done = [posted, handler = std::move(handler)](std::exception_ptr e,
                                                       Result<T> result) mutable {
      if (e) result = fail("Internal error in the InfluxDB storage");
      {
        auto host = net::prefer(net::get_associated_executor(handler),
                                net::execution::outstanding_work.untracked);
        net::post(host, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      }
      posted->store(true, std::memory_order_release);
    };
    start(std::move(op), std::move(done));
  };
  Result<T> result = co_await net::async_initiate<const net::use_awaitable_t<>, void(Result<T>)>(
      std::move(initiate), net::use_awaitable, std::move(op));
  while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
  co_return result;
}

}  // namespace detail

template <class T>
boost::asio::awaitable<Result<T>> on_runtime(boost::asio::awaitable<Result<T>> op) {
  namespace net = boost::asio;
  return detail::hop(std::move(op), [](net::awaitable<Result<T>> op, auto done) {
    // Started from the runtime's own thread (Runtime::submit), which spares both threads a
    // wait on the io_context's lock.
    Runtime::instance().submit([op = std::move(op), done = std::move(done)]() mutable {
      net::co_spawn(Runtime::instance().executor(), std::move(op), std::move(done));
    });
  });
}

// The same, for an operation to run on `loop` (a read loop), with the same guarantee.
template <class T>
boost::asio::awaitable<Result<T>> on_loop(boost::asio::awaitable<Result<T>> op,
                                          boost::asio::any_io_executor loop) {
  namespace net = boost::asio;
  return detail::hop(std::move(op), [loop](net::awaitable<Result<T>> op, auto done) {
    net::co_spawn(loop, std::move(op), std::move(done));
  });
}

}  // namespace ormix::plugin
