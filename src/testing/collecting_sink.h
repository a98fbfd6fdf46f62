// The querier's end of a reply channel for tests: keeps what the storage sends.
#pragma once

#include <algorithm>
#include <compare>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/plugin_api.h"

namespace ormix::testing {

// What a querier sees of one reply at the least: its key and its payload.
struct KeyPayload {
  std::string key;
  std::string payload;
  auto operator<=>(const KeyPayload&) const = default;
};

inline KeyPayload key_payload_of(const Sample& sample) {
  return {std::string(sample.key_expr.as_str()),
          std::string(sample.value.payload.contiguous().as_string_view())};
}

// A reply channel that keeps `record(sample)` of every sample it takes, in order. send() may be
// called from any thread (the storages send from their runtime's threads).
template <class T = KeyPayload, T (*record)(const Sample&) = &key_payload_of>
class CollectingSink final : public ReplySink {
 public:
  boost::asio::awaitable<Result<void>> send(Sample sample) override {
    T reply = record(sample);
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
    co_return Result<void>{};
  }
  std::vector<T> replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  // The replies in the order of T's operator<.
  std::vector<T> sorted() const {
    auto out = replies();
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> replies_;
};

}  // namespace ormix::testing
