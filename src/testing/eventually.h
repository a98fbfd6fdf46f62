// Waiting with a deadline for what another thread or process does: the counters and logs of a
// peer (a server, a proxy, a thread of the plug-in) may change only after the operation that a
// test awaited has returned, and a machine under load may take seconds more than usual.
#pragma once

#include <chrono>
#include <thread>

namespace ormix::testing {

// Polls `done` every `every` until it holds or `patience` has passed; returns its last value.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds patience = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace ormix::testing
