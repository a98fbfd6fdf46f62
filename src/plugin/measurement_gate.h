// The measurement gates of a storage: they keep the deletes of a measurement, and its deferred
// drop, from running on the server at the same time as puts to that measurement, while puts
// run side by side and other measurements are never held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ormix::plugin {

// The gates of one storage's measurements, one per measurement name while some operation holds
// or awaits it. An operation enters a gate shared (a put: several at once) or exclusive (a
// delete or a drop: alone). Entrance is first come, first served: a shared entrance waits
// behind an exclusive one that waits, and an exclusive one behind every entrance before it, so
// neither a stream of puts nor a stream of deletes keeps the other out for ever.
//
// Waiting suspends the awaiting coroutine, never a thread. Thread-safe. Made with
// std::make_shared; holds and waiting entrances share the ownership of the table, so a
// deferred drop may outlive the storage that scheduled it.
class MeasurementGates : public std::enable_shared_from_this<MeasurementGates> {
 public:
  enum class Mode : std::uint8_t { Shared, Exclusive };

  // The holding of one gate, given up when destroyed or reset.
  class Hold {
   public:
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { reset(); }

    // Gives up the gate now, letting in whoever waits next; then holds nothing.
    void reset() noexcept;

   private:
    friend class MeasurementGates;
    Hold(std::shared_ptr<MeasurementGates> gates, std::string measurement, Mode mode)
        : gates_(std::move(gates)), measurement_(std::move(measurement)), mode_(mode) {}

    std::shared_ptr<MeasurementGates> gates_;  // none once given up
    std::string measurement_;
    Mode mode_;
  };

  // Waits until the gate of `measurement` lets `mode` in, and returns the holding. Completes
  // with none, holding nothing, when the awaiting coroutine is cancelled while it waits (with
  // a terminal, partial or total cancellation).
  boost::asio::awaitable<std::optional<Hold>> enter(std::string measurement, Mode mode);

  // How many gates exist: those held or awaited.
  std::size_t size() const;
  // How many entrances wait at the gate of `measurement`.
  std::size_t waiting(std::string_view measurement) const;

 private:
  // The completion of a waiting entrance, with the executor it resumes on: true once it is
  // let in, false when its waiting was cancelled.
  struct Handler {
    boost::asio::any_completion_handler<void(bool)> handler;
    boost::asio::any_io_executor executor;
  };

  struct Waiter {
    std::uint64_t id;
    Mode mode;
    Handler handler;
  };

  struct Gate {
    std::size_t shared = 0;  // entrances holding it shared
    bool exclusive = false;  // whether one holds it exclusive
    std::deque<Waiter> waiting;
  };

  // Cancels the entrance `id` at `measurement` when it still waits.
  class CancelEntrance;

  // Takes the gate for `mode` at once when nothing holds or awaits it in the way. Locked.
  static bool try_take(Gate& gate, Mode mode);
  // Lets in the waiting entrances that the gate now admits, in order; returns their handlers.
  // Locked.
  static std::vector<Handler> admit_waiting(Gate& gate);
  // Removes the gate at `it` when nothing holds or awaits it. Locked.
  void erase_if_unused(std::map<std::string, Gate, std::less<>>::iterator it);

  // The initiation of a wait in `enter`.
  void wait(std::string measurement, Mode mode, Handler handler);
  void release(std::string_view measurement, Mode mode) noexcept;
  void cancel(std::string_view measurement, std::uint64_t id);
  // Completes each handler on its own executor, never inside the caller.
  static void complete(std::vector<Handler> handlers, bool entered);

  mutable std::mutex mutex_;
  std::map<std::string, Gate, std::less<>> gates_;
  std::uint64_t next_id_ = 0;
};

}  // namespace ormix::plugin
