/*
 * Checks how exceptions that leave a request's coroutine turn into ConnectionFailed errors,
 * without any network connection. A table test feeds ready-made exceptions straight to
 * connection_failed_from and compares the resulting text. A second test runs a small coroutine
 * under guarded on an io_context, once returning a value and once throwing, and reads both
 * outcomes through futures.
 */
#include "influx/http.h"

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

namespace ormix::influx {
namespace {

namespace net = boost::asio;
using boost::system::system_error;

// Each exception that may escape a request and the ConnectionFailed error it becomes.
TEST(ConnectionFailedFromTest, ExceptionsBecomeConnectionFailed) {
  const struct {
    const char* name;
    std::exception_ptr exception;
    // The whole to_string() text, prefix included. The refused-connection row builds its text from
    // the error code, since the system's wording differs between platforms.
    std::string display;
  } cases[] = {
      {"cancellation",
       std::make_exception_ptr(system_error(net::error::operation_aborted, "async_read")),
       "connection error: request cancelled"},
      {"time-out", std::make_exception_ptr(system_error(boost::beast::error::timeout)),
       "connection error: timed out after 60 s"},
      {"other system error: its code's message, not the operation",
       std::make_exception_ptr(system_error(net::error::connection_refused, "connect")),
       "connection error: " + system_error(net::error::connection_refused).code().message()},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()),
       "connection error: std::bad_alloc"},
      {"any other exception", std::make_exception_ptr(std::runtime_error("broken invariant")),
       "connection error: broken invariant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Rethrowing keeps the exception's dynamic type, so the function under test can tell a
      // system_error from others through a std::exception reference.
      std::rethrow_exception(c.exception);
    } catch (const std::exception& e) {
      const InfluxDbError error = connection_failed_from(e);
      EXPECT_EQ(error.kind(), InfluxDbError::Kind::ConnectionFailed);
      EXPECT_EQ(error.to_string(), c.display);
    }
  }
}

// Suspends once through the executor before it throws or gives 7, so the exception arises in a
// resumed coroutine and reaches guarded through its co_await.
net::awaitable<InfluxResult<int>> throws_after_a_hop(bool do_throw) {
  co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
  if (do_throw) throw std::runtime_error("escaped");
  co_return 7;
}

// guarded passes a result through and turns an escaping exception into its error.
TEST(ConnectionFailedFromTest, GuardedCatchesWhatEscapesACoroutine) {
  net::io_context io;
  auto passed = net::co_spawn(io, guarded(throws_after_a_hop(false)), net::use_future);
  auto caught = net::co_spawn(io, guarded(throws_after_a_hop(true)), net::use_future);
  // Runs both coroutines to completion on this thread, so the get() calls below find their futures
  // ready; calling get() before it would block forever.
  io.run();
  auto ok = passed.get();
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, 7);
  auto failed = caught.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "connection error: escaped");
}

}  // namespace
}  // namespace ormix::influx
