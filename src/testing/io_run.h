// Running a coroutine to its end on an io_context of the test's own: header only, for the
// tests of the layers below the plug-in's runtime.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ormix::testing {

// Runs `io` until `op` completes, and returns its result; an exception escaping it fails the
// test. Work that goes on after it (the timers of a connection pool, which run while it keeps
// idle connections) waits for the next run, or is dropped with `io`.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  bool done = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&done](std::exception_ptr e) {
        EXPECT_FALSE(e) << "an exception escaped";
        done = true;
      });
  io.restart();
  while (!done && io.run_one() != 0) {
  }
  if (!out) throw std::runtime_error("the operation ended without a result");
  return std::move(*out);
}

}  // namespace ormix::testing
