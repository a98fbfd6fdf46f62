// What a storage knows of its keys' deletion markers: for each measurement it has seen, the
// timestamp of its newest deletion marker, or that it has none, so that a put to it need not ask
// the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/timestamp.h"

namespace ormix::plugin {

// The newest deletion marker of a measurement: its timestamp, or none when it has no marker.
using DeletionTime = std::optional<Timestamp>;

// The newest marker once a delete at `ts` has written its own, when `before` was the newest, as
// a lookup would give it: the marker at the later point time (nanoseconds), a marker at the
// same point time replacing the one there (whatever its timestamp's id); the timestamp of the
// delete's marker as read back from the text it is written with, which keeps nanoseconds only.
// None (unknown) when that text does not read back.
std::optional<DeletionTime> marker_after_delete(const DeletionTime& before, const Timestamp& ts);

// The deletion times of at most `capacity` measurements, the least recently used forgotten first
// (a forgotten one is asked of the server again). Every change of what is known of a measurement
// (forget, clear) takes a new generation; an answer of the server is learnt only when nothing of
// its measurement changed since the ticket taken before it was asked, so an answer that was
// overtaken by a delete or a drop never overwrites what is known since. Measurements forgotten
// by forget stay listed as unknown (within the bound) with the generation of their change, so
// that an old answer is refused for them alone; a listing pushed out by the bound raises the
// generation below which the answers for unlisted measurements are refused. A capacity of 0
// knows nothing: every put asks. Thread-safe.
class DeletionTimes {
 public:
  using Ticket = std::uint64_t;

  // What find and forget report: the deletion time when known (none: unknown), and the ticket
  // to learn an answer, or the outcome of a delete, with.
  struct Found {
    std::optional<DeletionTime> time;
    Ticket ticket;
  };

  explicit DeletionTimes(std::size_t capacity) : capacity_(capacity) {}
  DeletionTimes(const DeletionTimes&) = delete;
  DeletionTimes& operator=(const DeletionTimes&) = delete;

  // What is known of `measurement`, marking it most recently used.
  Found find(std::string_view measurement);
  // Makes `measurement` unknown (before a delete or a drop of its markers changes them) and
  // returns what was known, with the ticket of this change.
  Found forget(std::string_view measurement);
  // Keeps `time` as the deletion time of `measurement` unless something of it changed after
  // `ticket` was taken.
  void learn(std::string_view measurement, Ticket ticket, const DeletionTime& time);
  // Forgets everything (after the storage's series are dropped).
  void clear();

  // Measurements listed, known or unknown; at most the capacity.
  std::size_t size() const;

 private:
  struct Entry {
    std::string measurement;
    std::optional<DeletionTime> time;  // none: unknown
    Ticket changed = 0;                // the generation of its last forget
  };
  using Entries = std::list<Entry>;

  // The entry of `measurement`, made most recently used, or a new one (unknown) listed first,
  // pushing out the least recently used beyond the capacity. Locked; capacity above 0.
  Entry& touch(std::string_view measurement);
  // Whether an answer with `ticket` may still be learnt for `measurement`. Locked.
  bool current(std::string_view measurement, Ticket ticket) const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Entries entries_;                                                // most recently used first
  std::unordered_map<std::string_view, Entries::iterator> index_;  // views of the entries' names
  Ticket generation_ = 0;
  Ticket floor_ = 0;  // answers taken before it are refused for unlisted measurements
};

}  // namespace ormix::plugin
