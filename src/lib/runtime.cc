// Start and stop of the plug-in's runtime.
#include "lib/runtime.h"

#include <algorithm>
#include <cstdlib>

#include "model/log.h"

namespace ormix::plugin {
namespace {

std::size_t worker_count() {
  if (const char* n = std::getenv("ORMIX_RUNTIME_THREADS"); n && std::atoi(n) > 0) {
    return static_cast<std::size_t>(std::atoi(n));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 2, 4);
}

}  // namespace

Runtime& Runtime::instance() {
  // The loggers (and spdlog's registry behind them) are made first, so that they are destroyed
  // after the runtime: its workers may still log while they are joined.
  static const bool loggers_made = (log::plugin(), log::timer(), true);
  (void)loggers_made;
  // Destroyed at exit (the library is never unmapped), which stops and joins the workers.
  static Runtime runtime;
  return runtime;
}

Runtime::Runtime() : work_(io_.get_executor()) {
  const std::size_t n = worker_count();
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler that throws must not take the process down; keep serving.
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace ormix::plugin
