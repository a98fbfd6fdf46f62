// The storage: one database of the volume's server, the samples of the keys it serves, the
// queries it answers, and its closure policy.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "influx/client.h"
#include "model/config.h"
#include "model/plugin_api.h"
#include "model/timer.h"
#include "plugin/deletion_times.h"
#include "plugin/measurement_gate.h"
#include "plugin/measurement_spaces.h"
#include "plugin/pending_drops.h"
#include "plugin/properties.h"
#include "plugin/put_batch.h"

namespace ormix::plugin {

struct ReadScope;

// A storage on one InfluxDB database. Its operations run on the plug-in's runtime and may run
// concurrently. The only ones held back are those on one measurement: its deletes (and its
// deferred drop) run alone, while puts to it run side by side (see MeasurementGates). The
// deletion lookups and the writes of the puts in flight at once go to the server coalesced,
// one request for several puts (see PutBatches). The deletion time of a key it knows (see
// DeletionTimes) is not looked up: such a put sends only its write.
// Closing (close, else destruction) runs the drops of deleted measurements still to come, each
// at its due time, within the volume's `timeout`, then applies the closure policy, blocking the
// destroying thread meanwhile; it is safe from any thread but the runtime's own.
class InfluxDbStorage final : public Storage {
 public:
  // `admin_client` (the volume's account) drops data; `client` (the storage's own account, else
  // the volume's) reads and writes it. Both are bound to the storage's database. The storage
  // reads, deletes and drops only its own points (those with its `kind` tag) in the
  // measurements of the keys of its key expression. A `numeric_field` name (not
  // empty) is the float field that puts of numbers carry (put_point in point_model.h). The
  // storage knows the deletion times of `known_deletions` keys at most (0: it asks before
  // every put).
  InfluxDbStorage(StorageConfig config, influx::InfluxDbClient admin_client,
                  influx::InfluxDbClient client, OnClosure on_closure,
                  std::string numeric_field = {}, std::size_t known_deletions = kDeletionCacheKeys);
  ~InfluxDbStorage() override;

  Json get_admin_status() const override { return config_.to_json_value(); }
  Async<InsertionOutcome> on_sample(Sample sample) override;
  Async<void> on_query(Query query) override;
  Async<Entries> get_all_entries() override;
  Async<void> close() override;
  Async<std::optional<Timestamp>> deletion_time(KeyExpr key) override;
  Async<std::vector<OwnedKeyExpr>> purge_markers(KeyExpr key_expr) override;

  // The deletion time of the key stored in `measurement`: the timestamp of its newest
  // deletion marker, or none. Looked up with the lookups of the other puts in flight (never
  // from what the storage knows).
  Async<std::optional<Timestamp>> get_deletion_timestamp(const std::string& measurement) const;
  // Schedules the drop of `measurement`'s deletion markers (the drop of `ticket`, noted in the
  // pending drops) 5 s from now, unless a put or a newer delete arrives.
  boost::asio::awaitable<void> schedule_measurement_drop(const std::string& measurement,
                                                         PendingDrops::Ticket ticket);
  // The drops still to come, one per measurement.
  const PendingDrops& pending_drops() const { return *drops_; }

  // Claims the measurements of the storage's keys in its database at `url` (see
  // MeasurementSpaceClaim, which warns when another storage of the process holds some of them),
  // until the storage is destroyed.
  void claim_measurement_space(const std::string& url);

  const StorageConfig& config() const { return config_; }
  const influx::InfluxDbClient& client() const { return client_; }
  const influx::InfluxDbClient& admin_client() const { return admin_client_; }
  // Answers inflated, connections opened and answer bytes received so far by the storage's
  // reads, writes and drops, on every loop.
  std::uint64_t gzip_answers() const;
  std::size_t connections_opened() const;
  std::uint64_t bytes_received() const;
  OnClosure on_closure() const { return on_closure_; }

 private:
  Async<InsertionOutcome> store(Sample sample);
  // Deletes the points of `measurement` older than `ts` and writes its deletion marker; the
  // errors of on_sample for a delete of `key`.
  Async<void> delete_and_mark(const std::string& measurement, std::string_view key,
                              const Timestamp& ts) const;
  // Runs the drops still to come, each at its due time, until the volume's `timeout` has
  // passed, and warns naming the keys whose markers stay. Once only; on the runtime.
  Async<void> run_pending_drops();
  Async<std::vector<OwnedKeyExpr>> purge(KeyExpr key_expr);
  // The key stored in `measurement`, for messages.
  std::string key_of(std::string_view measurement) const;
  // What the storage reads (query_answer.h): views of its members.
  ReadScope read_scope() const;
  // Runs a read on the next read loop with that loop's client, or on the runtime with client_
  // when there is no read loop.
  template <class T, class Read>
  Async<T> on_read_loop(Read read) const;
  // Applies the closure policy, on the runtime.
  Async<void> apply_closure() const;

  // Declared in the reverse of the order of release: the claim on the measurements first, then
  // the views of the key expression, config, the administration client, the client, the puts'
  // steps, the pending drops, the gates and the deletion times (which the drops share) and the
  // timer last (which discards the drops not yet run).
  std::unique_ptr<Timer> timer_;
  std::shared_ptr<DeletionTimes> deletions_;
  std::shared_ptr<MeasurementGates> gates_;
  std::shared_ptr<PendingDrops> drops_;
  std::shared_ptr<PutBatches> puts_;
  influx::InfluxDbClient client_;
  // client_ on each read loop of the runtime (with a pool of its own there, in the group of
  // client_'s, so that the storage's connections stay within one bound), and the loop the next
  // read goes to.
  std::vector<influx::InfluxDbClient> read_clients_;
  mutable std::atomic<std::size_t> next_read_{0};
  influx::InfluxDbClient admin_client_;
  OnClosure on_closure_;
  std::atomic<bool> closed_{false};     // set once the closure policy ran or is running
  std::atomic<bool> drops_run_{false};  // set once closing ran the drops still to come
  std::string numeric_field_;
  StorageConfig config_;
  // The storage's key expression relative to its prefix (viewing config_'s text), and the
  // pattern of the measurements that hold its keys.
  std::vector<keyexpr> own_exprs_;
  std::string own_regex_;
  std::optional<MeasurementSpaceClaim> space_;
};

// Creates the storage described by `config` on the volume's server: reads its properties,
// picks (and when asked creates) its database, and builds its clients. `admin_client` and
// `credentials` are the volume's.
Async<std::unique_ptr<Storage>> create_storage(StorageConfig config,
                                               const influx::InfluxDbClient& admin_client,
                                               const std::optional<Credentials>& credentials);

// Runs `op` on the plug-in's runtime and completes on the awaiting coroutine's executor.
template <class T>
boost::asio::awaitable<Result<T>> on_runtime(boost::asio::awaitable<Result<T>> op);

}  // namespace ormix::plugin

#include "plugin/runtime_hop.h"
