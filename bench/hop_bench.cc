// Microseconds per hop of one operation onto the plug-in's runtime and back, from a host's
// event loop run by one thread, as each put and read of the storage makes: the hop alone, with
// an operation that does nothing there.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <benchmark/benchmark.h>

#include "plugin/runtime_hop.h"

namespace {

namespace net = boost::asio;

net::awaitable<ormix::Result<int>> nothing() { co_return 1; }

// The host's loop is run by this thread, which sleeps while the operation is on the runtime.
void BM_HopOntoTheRuntime(benchmark::State& state) {
  net::io_context host;
  for (auto _ : state) {
    host.restart();
    net::co_spawn(
        host, []() -> net::awaitable<void> { co_await ormix::plugin::on_runtime(nothing()); },
        net::detached);
    host.run();
  }
}
BENCHMARK(BM_HopOntoTheRuntime)->UseRealTime();

// For comparison: the same thread handing one function to another loop's thread and waiting
// for it to post back.
void BM_PostToAnotherThreadAndBack(benchmark::State& state) {
  net::io_context host;
  net::io_context other;
  auto work = net::make_work_guard(other);
  std::thread runner([&] { other.run(); });
  for (auto _ : state) {
    host.restart();
    auto guard = net::make_work_guard(host);
    net::post(other, [&] { net::post(host, [&] { guard.reset(); }); });
    host.run();
  }
  work.reset();
  runner.join();
}
BENCHMARK(BM_PostToAnotherThreadAndBack)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
