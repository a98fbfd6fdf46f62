// The contract between the plug-in and its host: the Volume and Storage interfaces, the
// outcome of a stored sample, and the signature of the exported create_volume.
//
// Operations that complete later return a lazy operation (an Asio awaitable) that the host
// drives on its own executor; each completes exactly once with its result or an OError.
// Nothing is thrown across this boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/config.h"
#include "model/error.h"
#include "model/keyexpr.h"
#include "model/query.h"
#include "model/sample.h"
#include "model/timestamp.h"

namespace ormix {

// The success result of Storage::on_sample.
enum class InsertionOutcome : std::uint8_t { Outdated = 0, Inserted = 1, Deleted = 3 };

// An operation that completes later with a T or an OError.
template <class T>
using Async = boost::asio::awaitable<Result<T>>;

// One (key, timestamp) pair per stored point.
using Entries = std::vector<std::pair<OwnedKeyExpr, Timestamp>>;

// A storage: keeps the samples of the keys it serves and answers queries on them. Destroying
// it applies its closure policy, blocking the destroying thread for that one request; it is
// safe from any thread. Operations may run concurrently.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual Json get_admin_status() const = 0;
  virtual Async<InsertionOutcome> on_sample(Sample sample) = 0;
  virtual Async<void> on_query(Query query) = 0;
  virtual Async<Entries> get_all_entries() = 0;
  // Applies the closure policy now and yields its failure (a drop that the server refuses),
  // which destruction can only log; destroying the storage afterwards applies it no more. For
  // a host that wants to know: one that never calls it leaves the policy to destruction. Call
  // it once, when no other operation is in flight. By default, nothing to apply.
  virtual Async<void> close() { co_return Result<void>{}; }
  // The timestamp of the newest delete that stands on `key` in the storage (its deletion
  // marker), or none, as a put to `key` would find it. By default, none.
  virtual Async<std::optional<Timestamp>> deletion_time(KeyExpr key) {
    (void)key;
    co_return std::optional<Timestamp>{};
  }
  // Removes what deletes left behind in the storage's keys that `key_expr` intersects: the
  // deletion markers older than the drop delay in the keys that hold no put, such as those of
  // a process that closed or crashed before their drop. Yields those keys. By default, none.
  virtual Async<std::vector<OwnedKeyExpr>> purge_markers(KeyExpr key_expr) {
    (void)key_expr;
    co_return std::vector<OwnedKeyExpr>{};
  }
};

// A volume: one backend server, the factory of storages on it. Destroying it only releases it;
// its storages do not depend on it.
class Volume {
 public:
  virtual ~Volume() = default;
  virtual Json get_admin_status() const = 0;
  // The host holds exclusive access to the volume until the operation completes.
  virtual Async<std::unique_ptr<Storage>> create_storage(StorageConfig config) = 0;
  virtual std::optional<Interceptor> incoming_data_interceptor() const = 0;
  virtual std::optional<Interceptor> outbound_data_interceptor() const = 0;
};

// The library's one exported function: creates a volume from its configuration, blocking the
// calling thread while it talks to the server.
using CreateVolumeFn = Result<std::unique_ptr<Volume>> (*)(VolumeConfig config);
inline constexpr const char* kCreateVolumeSymbol = "create_volume";

// The library also states its version text (the volumes' "version" property) in an ELF note,
// which the host reads from the loaded library without calling it or reaching a server (and
// `readelf -n` shows): the owner kVersionNoteOwner, the type kVersionNoteType, and the text with
// a terminating NUL as its description.
inline constexpr char kVersionNoteOwner[] = "Ormix";
inline constexpr std::uint32_t kVersionNoteType = 1;

}  // namespace ormix
