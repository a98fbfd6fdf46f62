// The measurement spaces of the storages of this process: which keys each storage keeps in
// which database of which server, so that creation can warn when two storages would keep keys
// in the same measurements.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/keyexpr.h"

namespace ormix::plugin {

// The claim of one storage on the measurements of its keys in one database: made when the
// storage is created, given up when it is destroyed. Making one warns when a storage of this
// process that holds a claim on the same server URL and database has keys that may map to the
// same measurements (their key expressions relative to their prefixes intersect): both would
// then read, delete and drop each other's points, which carry the same `kind` tag. Retention
// policies do not part them: deletes and drops apply to every policy. Thread-safe: claims are
// kept in one registry of the process, under a lock.
class MeasurementSpaceClaim {
 public:
  // Claims the measurements of `relative` (the storage's key expression relative to its
  // prefix) in database `db` at `url`, for the storage named `storage`.
  MeasurementSpaceClaim(std::string url, std::string db, std::string storage,
                        std::span<const keyexpr> relative);
  ~MeasurementSpaceClaim();
  MeasurementSpaceClaim(const MeasurementSpaceClaim&) = delete;
  MeasurementSpaceClaim& operator=(const MeasurementSpaceClaim&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace ormix::plugin
