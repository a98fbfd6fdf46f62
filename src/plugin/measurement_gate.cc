// The measurement gates: a table of per-name gates under one mutex, whose waiting entrances are
// completion handlers resumed on their own executors.
#include "plugin/measurement_gate.h"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ormix::plugin {

namespace net = boost::asio;

// Installed in the cancellation slot of a waiting entrance. It owns what it needs, so it stays
// harmless after the entrance was let in.
class MeasurementGates::CancelEntrance {
 public:
  CancelEntrance(std::shared_ptr<MeasurementGates> gates, std::string measurement, std::uint64_t id)
      : gates_(std::move(gates)), measurement_(std::move(measurement)), id_(id) {}

  // A signal that carries none of the three types leaves the entrance in its queue.
  void operator()(net::cancellation_type type) {
    constexpr auto kHonoured = net::cancellation_type::terminal | net::cancellation_type::partial |
                               net::cancellation_type::total;
    if ((type & kHonoured) != net::cancellation_type::none) gates_->cancel(measurement_, id_);
  }

 private:
  std::shared_ptr<MeasurementGates> gates_;
  std::string measurement_;
  std::uint64_t id_;
};

MeasurementGates::Hold& MeasurementGates::Hold::operator=(Hold&& other) noexcept {
  // Assigning a hold to itself must not release it. Otherwise the current gate is given up first,
  // while its name and mode are still there for release to use.
  if (this != &other) {
    reset();
    gates_ = std::move(other.gates_);
    measurement_ = std::move(other.measurement_);
    mode_ = other.mode_;
  }
  return *this;
}

// Emptying gates_ makes a second reset, or one on a moved-from hold, do nothing, so an entrance is
// given back once. The share goes only after release, which still runs on the gates.
void MeasurementGates::Hold::reset() noexcept {
  if (!gates_) return;
  gates_->release(measurement_, mode_);
  gates_.reset();
}

net::awaitable<std::optional<MeasurementGates::Hold>> MeasurementGates::enter(
    std::string measurement, Mode mode) {
  {
    std::lock_guard lock(mutex_);
    // A name without a gate gets a fresh one, which try_take grants in either mode; a refusal
    // therefore means that others hold the gate or wait at it.
    auto [it, added] = gates_.try_emplace(measurement);
    if (try_take(it->second, mode))
      co_return Hold(shared_from_this(), std::move(measurement), mode);
  }
  // The name is copied into the wait because the hold made after it needs it again.
  const bool entered = co_await net::async_initiate<const net::use_awaitable_t<>&, void(bool)>(
      [](auto handler, std::shared_ptr<MeasurementGates> self, std::string measurement, Mode mode) {
        // Read before the handler is moved from in the next statement.
        net::any_io_executor executor = net::get_associated_executor(handler);
        self->wait(std::move(measurement), mode, Handler{std::move(handler), std::move(executor)});
      },
      net::use_awaitable, shared_from_this(), measurement, mode);
  if (!entered) co_return std::nullopt;
  co_return Hold(shared_from_this(), std::move(measurement), mode);
}

std::size_t MeasurementGates::size() const {
  std::lock_guard lock(mutex_);
  return gates_.size();
}

std::size_t MeasurementGates::waiting(std::string_view measurement) const {
  std::lock_guard lock(mutex_);
  // Looks up without adding, so that asking about a name leaves no unused gate behind.
  auto it = gates_.find(measurement);
  return it == gates_.end() ? 0 : it->second.waiting.size();
}

// Newcomers never overtake the queue: with two shared holds and an exclusive entrance waiting, a
// further shared one is refused too, so a stream of puts cannot hold off a drop forever.
bool MeasurementGates::try_take(Gate& gate, Mode mode) {
  if (!gate.waiting.empty() || gate.exclusive) return false;
  if (mode == Mode::Shared) {
    ++gate.shared;
    return true;
  }
  if (gate.shared > 0) return false;
  gate.exclusive = true;
  return true;
}

// Admits from the head until an entrance does not fit, updating the gate for each one. On a free
// gate, the queue shared, shared, exclusive, shared lets in the first two and stops at the
// exclusive one; the last shared one stays behind it.
std::vector<MeasurementGates::Handler> MeasurementGates::admit_waiting(Gate& gate) {
  std::vector<Handler> admitted;
  while (!gate.waiting.empty() && !gate.exclusive) {
    Waiter& next = gate.waiting.front();
    if (next.mode == Mode::Exclusive) {
      if (gate.shared > 0) break;
      gate.exclusive = true;
    } else {
      ++gate.shared;
    }
    admitted.push_back(std::move(next.handler));
    gate.waiting.pop_front();
  }
  return admitted;
}

void MeasurementGates::erase_if_unused(std::map<std::string, Gate, std::less<>>::iterator it) {
  const Gate& gate = it->second;
  if (gate.shared == 0 && !gate.exclusive && gate.waiting.empty()) gates_.erase(it);
}

void MeasurementGates::wait(std::string measurement, Mode mode, Handler handler) {
  std::vector<Handler> admitted;
  {
    std::lock_guard lock(mutex_);
    // The mutex was free since enter looked, so the gate may have been erased meanwhile and is
    // made again if needed.
    auto [it, added] = gates_.try_emplace(measurement);
    Gate& gate = it->second;
    // Given up since the first look: then it may admit this entrance now.
    if (try_take(gate, mode)) {
      admitted.push_back(std::move(handler));
    } else {
      const std::uint64_t id = next_id_++;
      // The slot is taken while the handler is still here, as queueing moves it away. A
      // cancellation that fires at once blocks on the mutex until the entrance is queued, so it
      // finds the id.
      auto slot = handler.handler.get_cancellation_slot();
      if (slot.is_connected()) {
        slot.template emplace<CancelEntrance>(shared_from_this(), std::move(measurement), id);
      }
      gate.waiting.push_back(Waiter{id, mode, std::move(handler)});
    }
  }
  complete(std::move(admitted), true);
}

void MeasurementGates::release(std::string_view measurement, Mode mode) noexcept {
  std::vector<Handler> admitted;
  {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(measurement);
    if (it == gates_.end()) return;
    Gate& gate = it->second;
    if (mode == Mode::Shared) {
      --gate.shared;
    } else {
      gate.exclusive = false;
    }
    admitted = admit_waiting(gate);
    // Comes after admission: a gate that has just let someone in counts as used and stays.
    erase_if_unused(it);
  }
  // Handlers are completed once the mutex is free.
  complete(std::move(admitted), true);
}

void MeasurementGates::cancel(std::string_view measurement, std::uint64_t id) {
  std::vector<Handler> cancelled, admitted;
  {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(measurement);
    if (it == gates_.end()) return;
    auto& waiting = it->second.waiting;
    auto waiter = std::ranges::find(waiting, id, &Waiter::id);
    if (waiter == waiting.end()) return;  // let in already
    cancelled.push_back(std::move(waiter->handler));
    waiting.erase(waiter);
    // An exclusive entrance that leaves the head of the queue may let shared ones in.
    admitted = admit_waiting(it->second);
    erase_if_unused(it);
  }
  // False makes enter return no hold, which TimedMeasurementDrop::drop reports as Abandoned.
  complete(std::move(cancelled), false);
  complete(std::move(admitted), true);
}

void MeasurementGates::complete(std::vector<Handler> handlers, bool entered) {
  for (auto& [handler, executor] : handlers) {
    // Posting keeps the entrant from running inside the call that released or cancelled, which may
    // be on another thread.
    net::post(executor, [handler = std::move(handler), entered]() mutable {
      // On the entrance's own executor, where its cancellation is emitted.
      handler.get_cancellation_slot().clear();
      // Invoked after the slot is cleared, because the resumed coroutine may install its next
      // operation's cancellation there.
      std::move(handler)(entered);
    });
  }
}

}  // namespace ormix::plugin
