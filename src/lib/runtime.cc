// Start and stop of the plug-in's runtime.
#include "lib/runtime.h"

#include <algorithm>
#include <cstdlib>

#include <simdjson.h>

#include "model/log.h"

namespace ormix::plugin {
namespace {

// A thread count from the environment variable `name`, else `fallback`.
std::size_t thread_count(const char* name, std::size_t fallback) {
  if (const char* n = std::getenv(name); n && std::atoi(n) > 0) {
    return static_cast<std::size_t>(std::atoi(n));
  }
  return fallback;
}

std::size_t worker_count() { return thread_count("ORMIX_RUNTIME_THREADS", 1); }

std::size_t compute_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return thread_count("ORMIX_RUNTIME_COMPUTE_THREADS", std::clamp<std::size_t>(cores, 2, 4));
}

}  // namespace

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
    : io_(static_cast<int>(workers)), work_(io_.get_executor()), compute_(compute_count()) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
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
  compute_.stop();
  compute_.join();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace ormix::plugin
