// The list of the drops to come, one per measurement.
#include "plugin/pending_drops.h"

#include <algorithm>

namespace ormix::plugin {

PendingDrops::Ticket PendingDrops::note(std::string_view measurement, Clock::time_point due) {
  std::lock_guard lock(mutex_);
  // Tickets start at 1 and one counter serves all measurements, so a ticket isn't reused when its
  // measurement is deleted again.
  const Ticket ticket = ++next_;
  // Replacing the entry is what retires the earlier drop: once tickets 1 and 2 are noted for one
  // measurement, only 2 is stored, and set_due or claim with 1 changes nothing.
  entries_.insert_or_assign(std::string(measurement), Entry{ticket, due});
  return ticket;
}

void PendingDrops::set_due(std::string_view measurement, Ticket ticket, Clock::time_point due) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(measurement));
  if (found != entries_.end() && found->second.ticket == ticket) found->second.due = due;
}

bool PendingDrops::claim(std::string_view measurement, Ticket ticket, bool closing) {
  std::lock_guard lock(mutex_);
  // Refusing before the lookup leaves the entry in place for the closing's own claim.
  if (closing_ && !closing) return false;
  auto found = entries_.find(std::string(measurement));
  if (found == entries_.end() || found->second.ticket != ticket) return false;
  // Erased under the same lock as the check, so a second claim of this ticket gets false.
  entries_.erase(found);
  return true;
}

void PendingDrops::begin_closing() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

bool PendingDrops::contains(std::string_view measurement) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(std::string(measurement));
}

std::vector<PendingDrops::Pending> PendingDrops::list() const {
  std::vector<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    pending.reserve(entries_.size());
    for (const auto& [measurement, entry] : entries_) {
      pending.push_back(Pending{measurement, entry.ticket, entry.due});
    }
  }
  // Sorts the copy after the lock is released; equal due times come in no set order.
  std::ranges::sort(pending, {}, &Pending::due);
  return pending;
}

std::size_t PendingDrops::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ormix::plugin
