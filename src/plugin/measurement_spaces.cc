// The registry of the storages' measurement spaces.
#include "plugin/measurement_spaces.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "model/log.h"

namespace ormix::plugin {
namespace {

// Keeps a process-wide table of which key expressions each live storage maps into which database,
// and warns when two of them can meet in one measurement. A claim's constructor compares the new
// space with those registered, adds it under a fresh id and then logs the clashes; the destructor
// removes that id. An overlap only warns: the claim is registered all the same.
struct Space {
  std::string url;
  std::string db;
  std::string storage;
  std::vector<std::string> relative;  // key expressions, valid
};

// Whether some key of `a` and some key of `b` name the same measurement.
bool overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // One intersecting pair is enough, and an empty list overlaps nothing. Parsing is skipped
  // because the strings were copied from `keyexpr` values.
  return std::ranges::any_of(a, [&](const std::string& x) {
    return std::ranges::any_of(b, [&](const std::string& y) {
      return keyexpr::from_str_unchecked(x).intersects(keyexpr::from_str_unchecked(y));
    });
  });
}

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Space> spaces;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: storages may outlive statics
  return *instance;
}

}  // namespace

MeasurementSpaceClaim::MeasurementSpaceClaim(std::string url, std::string db, std::string storage,
                                             std::span<const keyexpr> relative) {
  Space space{std::move(url), std::move(db), std::move(storage), {}};
  for (keyexpr k : relative) space.relative.emplace_back(k.as_str());
  std::vector<std::string> sharing;
  Registry& r = registry();
  {
    const std::lock_guard lock(r.mutex);
    for (const auto& [id, other] : r.spaces) {
      // URL and database are compared as exact text.
      if (other.url == space.url && other.db == space.db && overlap(other.relative, space.relative))
        sharing.push_back(other.storage);
    }
    // Comparing and adding under one lock means that of two storages created at once, the later
    // sees the earlier.
    id_ = r.next_id++;
    r.spaces.emplace(id_, space);
  }
  // Logged after unlocking, from copied names, so the other storage may be gone by now.
  for (const std::string& other : sharing) {
    log::plugin().warn(
        "Storages `{}` and `{}` both keep their points in database '{}' at {}, and some of their "
        "keys map to the same measurements (after strip_prefix): each would read, delete and drop "
        "the other's points. Keep the measurement names of storages sharing a database apart "
        "(key expressions or prefixes that map to different names), or give each a database of "
        "its own",
        other, space.storage, space.db, space.url);
  }
}

MeasurementSpaceClaim::~MeasurementSpaceClaim() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.spaces.erase(id_);
}

}  // namespace ormix::plugin
