// Hopping onto the plug-in's runtime for the length of one operation.
#pragma once

#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime.h"

namespace ormix::plugin {

template <class T>
boost::asio::awaitable<Result<T>> on_runtime(boost::asio::awaitable<Result<T>> op) {
  auto [e, result] = co_await boost::asio::co_spawn(
      Runtime::instance().executor(), std::move(op),
      boost::asio::as_tuple(boost::asio::use_awaitable));
  if (e) co_return fail("Internal error in the InfluxDB storage");
  co_return std::move(result);
}

}  // namespace ormix::plugin
