// The deferred drops a storage's deletes have scheduled and that have not run yet. Each
// delete's marker must keep refusing older puts for the whole drop delay after it, so only the
// newest delete's drop of a measurement may run: an earlier one, however late it runs, steps
// aside for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ormix::plugin {

// For each measurement with a drop to come, the ticket of its newest delete's drop and when it
// falls due. Thread-safe.
class PendingDrops {
 public:
  using Ticket = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  struct Pending {
    std::string measurement;
    Ticket ticket = 0;
    Clock::time_point due;
  };

  PendingDrops() = default;
  PendingDrops(const PendingDrops&) = delete;
  PendingDrops& operator=(const PendingDrops&) = delete;

  // Notes a delete of `measurement` whose drop falls due at `due`, and returns the ticket of
  // that drop: from now on, the drops of the earlier deletes of `measurement` step aside.
  // Called by the delete before it changes the markers, inside its measurement's gate.
  Ticket note(std::string_view measurement, Clock::time_point due);
  // Sets when the drop of `ticket` falls due, if it is still its measurement's newest.
  void set_due(std::string_view measurement, Ticket ticket, Clock::time_point due);
  // Whether the drop of `ticket` may run now: it is still the newest of `measurement`, and the
  // storage is not closing unless `closing` (the closing runs the drops to come itself, and
  // the timer's step aside). When it may, it is taken off the list, so that it runs once.
  bool claim(std::string_view measurement, Ticket ticket, bool closing = false);
  // From now on only the closing's claims are taken.
  void begin_closing();
  // Whether a drop of `measurement` is to come.
  bool contains(std::string_view measurement) const;
  // The drops to come, the soonest due first.
  std::vector<Pending> list() const;
  std::size_t size() const;

 private:
  struct Entry {
    Ticket ticket;
    Clock::time_point due;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Ticket next_ = 0;
  bool closing_ = false;
};

}  // namespace ormix::plugin
