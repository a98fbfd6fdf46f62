// Running a coroutine to its end on an io_context of the test's own: header only, for the
// tests of the layers below the plug-in's runtime.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ormix::testing {

// Runs `op` on `io` until it completes, and returns its result; an exception escaping it fails
// the test.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) { EXPECT_FALSE(e) << "an exception escaped"; });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace ormix::testing
