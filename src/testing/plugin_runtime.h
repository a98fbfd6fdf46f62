// The plug-in's runtime for tests that link the plug-in library: header only, so that the
// test support library itself does not link the plug-in.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "model/log.h"
#include "plugin/runtime.h"

namespace ormix::testing {

// The plug-in's loggers (and spdlog's registry) are made before its runtime, so that they
// outlive its threads at exit: a storage's timer task may still log while the runtime shuts
// down.
[[maybe_unused]] inline const bool kPluginLoggersFirst = (log::plugin(), log::timer(), true);

// Runs `op` on the plug-in's runtime and waits for it.
template <class T>
T block(boost::asio::awaitable<T> op) {
  return plugin::Runtime::instance().block_on(std::move(op));
}

}  // namespace ormix::testing
