// The bounded, generation-checked table of the deletion times a storage knows.
#include "plugin/deletion_times.h"

#include <algorithm>

#include "plugin/point_model.h"

namespace ormix::plugin {

// Keeps a list in order of use, with an index into it, under one mutex. A caller takes a ticket
// from find or forget, asks or deletes without the lock, then offers the result to learn, which
// compares the ticket with the generation of the last relevant change. The function here computes
// the marker to offer after a delete.
std::optional<DeletionTime> marker_after_delete(const DeletionTime& before, const Timestamp& ts) {
  auto written = Timestamp::parse(ts.to_string());
  if (!written) return std::nullopt;
  if (before && point_time(*before) > point_time(*written)) return before;
  return DeletionTime(*written);
}

DeletionTimes::Found DeletionTimes::find(std::string_view measurement) {
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return {std::nullopt, generation_};
  auto it = index_.find(measurement);
  if (it == index_.end()) return {std::nullopt, generation_};
  // Splicing relinks the node without invalidating iterators, so the index needs no update.
  entries_.splice(entries_.begin(), entries_, it->second);
  return {it->second->time, generation_};
}

DeletionTimes::Found DeletionTimes::forget(std::string_view measurement) {
  std::lock_guard lock(mutex_);
  // Advanced even at capacity 0, so each forget returns a fresh ticket.
  const Ticket ticket = ++generation_;
  if (capacity_ == 0) return {std::nullopt, ticket};
  Entry& entry = touch(measurement);
  Found before{std::move(entry.time), ticket};
  entry.time.reset();
  entry.changed = ticket;
  return before;
}

void DeletionTimes::learn(std::string_view measurement, Ticket ticket, const DeletionTime& time) {
  std::lock_guard lock(mutex_);
  if (capacity_ == 0 || !current(measurement, ticket)) return;
  touch(measurement).time = time;
}

void DeletionTimes::clear() {
  std::lock_guard lock(mutex_);
  floor_ = ++generation_;
  // The index goes first because its keys view strings owned by the entries.
  index_.clear();
  entries_.clear();
}

std::size_t DeletionTimes::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

DeletionTimes::Entry& DeletionTimes::touch(std::string_view measurement) {
  if (auto it = index_.find(measurement); it != index_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    return *it->second;
  }
  if (entries_.size() >= capacity_) {
    const Entry& last = entries_.back();
    // Keeps the evicted change in force: if "a" was forgotten at generation 1 and is pushed out,
    // the floor becomes 1 and an answer with ticket 0 stays refused.
    floor_ = std::max(floor_, last.changed);
    index_.erase(last.measurement);
    entries_.pop_back();
  }
  // Whatever changed of it was pushed out with its entry: taken as changed at the floor.
  entries_.push_front(Entry{std::string(measurement), std::nullopt, floor_});
  // The key must view the entry's own string, as the argument may not outlive the call.
  index_.emplace(entries_.front().measurement, entries_.begin());
  return entries_.front();
}

bool DeletionTimes::current(std::string_view measurement, Ticket ticket) const {
  // Equality passes, so a delete can record its outcome with the ticket of its own forget.
  if (auto it = index_.find(measurement); it != index_.end()) return it->second->changed <= ticket;
  return floor_ <= ticket;
}

}  // namespace ormix::plugin
