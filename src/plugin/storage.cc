// Storage creation, sample ingestion and closure.
#include "plugin/storage.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "model/log.h"
#include "plugin/databases.h"
#include "plugin/measurement_drop.h"
#include "plugin/point_model.h"
#include "plugin/query_answer.h"
#include "plugin/retention.h"
#include "plugin/runtime.h"
#include "plugin/statements.h"
#include "plugin/stored_layout.h"
#include "plugin/translate.h"

namespace ormix::plugin {
namespace {

// How long a deletion marker stays to refuse older puts. store and schedule_measurement_drop count
// it from the moment of the delete, purge from the marker's own timestamp.
constexpr auto kDropDelay = std::chrono::seconds(5);
// The keys named at most in the warning of a close that leaves markers behind.
constexpr std::size_t kKeysNamed = 20;

// "ormix_db_" and the 32 lowercase hexadecimal digits of a new random UUID.
std::string generated_db_name() {
  // Each of the 16 bytes gives two digits, high half first: 0xAF becomes "af". The generator is
  // thread_local because it keeps state that threads must not share unguarded.
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local boost::uuids::random_generator generate;
  const boost::uuids::uuid id = generate();
  std::string name = "ormix_db_";
  for (std::uint8_t byte : id) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0xF];
  }
  return name;
}

// The whole creation, run on the plug-in's runtime.
Async<std::unique_ptr<Storage>> create_storage_on_runtime(StorageConfig config,
                                                          influx::InfluxDbClient volume_admin,
                                                          std::optional<Credentials> credentials) {
  // The parameters are taken by value because the coroutine runs on after create_storage has
  // returned; its frame owns them until the end.
  warn_unknown_storage_properties(config.volume_properties, config.name);
  auto props = parse_storage_properties(config.volume_properties, config.name);
  if (!props) co_return forward_error(props);
  const std::string db = props->db ? *props->db : generated_db_name();

  const std::string& url = volume_admin.server_url();
  // The storage's one pool, without an account yet. Its reads, writes and drops all go through
  // it or the pools of its read loops, made from it (InfluxDbStorage's constructor), so that all
  // of the storage's connections stay within one influx::HttpPool::kMaxConnections.
  const influx::InfluxDbClient unaccounted =
      influx::InfluxDbClient(Runtime::instance().executor(), url, db, volume_admin.tls_files(),
                             volume_admin.timeout())
          .with_compression(volume_admin.compression());
  influx::InfluxDbClient client = unaccounted;
  // The storage's own account, else the volume's: a storage without an account of its own
  // reads and writes as the volume does.
  std::optional<std::string> user;
  // `user` is set only for an account of the storage's own. create_db receives it below, and it
  // stays empty when the storage works with the volume's account.
  if (props->credentials) {
    client = client.with_credentials(props->credentials->first, props->credentials->second);
    user = props->credentials->first;
  } else if (credentials) {
    client = client.with_credentials(credentials->first, credentials->second);
  }

  // Asked with the account that the storage will use, so a database which that account cannot see
  // counts as missing here.
  auto exists = co_await is_db_existing(client, db);
  if (!exists) co_return forward_error(exists);
  if (!*exists) {
    if (!props->create_db) {
      co_return fail("Database '{}' doesn't exist in InfluxDb: set `create_db` to true in the "
                     "storage's properties to have it created, or create it on the server (an "
                     "account without privileges on a database does not see it)",
                     db);
    }
    // Created through the volume's client, since the storage's own account may lack the right to
    // create databases.
    auto created = co_await create_db(volume_admin, db, user);
    if (!created) co_return forward_error(created);
  }
  // Comes after the database step because a retention policy belongs to an existing database. From
  // here on `client` names the policy, and the admin client copies it from there.
  if (props->retention) {
    auto ready = co_await ensure_retention_policy(volume_admin, client, *props->retention);
    if (!ready) co_return forward_error(ready);
    client = client.with_retention_policy(props->retention->name);
  }
  // Records a generated name in the properties, so that the storage's configuration tells which
  // database holds its data.
  if (!props->db) config.volume_properties["db"] = db;

  // Starts again from the client without an account, so that administrative statements run with
  // the volume's credentials even when `client` has the storage's own.
  influx::InfluxDbClient admin_client = unaccounted;
  if (credentials)
    admin_client = admin_client.with_credentials(credentials->first, credentials->second);
  admin_client = admin_client.with_retention_policy(client.retention_policy());
  // Always looking up deletions is expressed as room for 0 known deletion times; the constructor
  // reads that 0 again to choose the bounds of the put batches.
  auto storage = std::make_unique<InfluxDbStorage>(
      std::move(config), std::move(admin_client), std::move(client), props->on_closure,
      props->numeric_field.value_or(""),
      props->deletion_lookup == DeletionLookup::Always ? 0 : props->deletion_cache_keys);
  // Has to follow the construction, because the claim is made of the database, name and key
  // expressions that the constructor sets up.
  storage->claim_measurement_space(url);
  co_return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace

Async<std::unique_ptr<Storage>> create_storage(StorageConfig config,
                                               const influx::InfluxDbClient& admin_client,
                                               const std::optional<Credentials>& credentials) {
  // Not a coroutine itself: the referenced client and credentials are copied into the inner
  // coroutine's parameters during this call, so the caller may let go of them as soon as it
  // returns.
  return on_runtime(create_storage_on_runtime(std::move(config), admin_client, credentials));
}

// Members are initialized in the order of their declaration, not of this list. puts_ reads
// `client` and client_ moves from it, so puts_ has to be declared ahead of client_.
InfluxDbStorage::InfluxDbStorage(StorageConfig config, influx::InfluxDbClient admin_client,
                                 influx::InfluxDbClient client, OnClosure on_closure,
                                 std::string numeric_field, std::size_t known_deletions)
    : timer_(std::make_unique<Timer>(Runtime::instance().executor())),
      deletions_(std::make_shared<DeletionTimes>(known_deletions)),
      gates_(std::make_shared<MeasurementGates>()),
      drops_(std::make_shared<PendingDrops>()),
      puts_(std::make_shared<PutBatches>(
          Runtime::instance().executor(), client,
          known_deletions == 0 ? kPutBoundsLookingUpEveryPut : PutBounds{})),
      client_(std::move(client)),
      admin_client_(std::move(admin_client)),
      on_closure_(on_closure),
      numeric_field_(std::move(numeric_field)),
      config_(std::move(config)) {
  // Reads config_, not the parameter, which has been moved from by now. Stripping a prefix can
  // give several expressions; without a prefix there is exactly the storage's own one.
  if (config_.strip_prefix) {
    own_exprs_ = strip_prefix(config_.key_expr.borrow(), *config_.strip_prefix);
  } else {
    own_exprs_.push_back(config_.key_expr.borrow());
  }
  own_regex_ = path_exprs_to_influx_regex(own_exprs_);
  Runtime& runtime = Runtime::instance();
  // One client for each read loop, bound to that loop's executor. on_read_loop relies on index i
  // meaning the same loop in both places.
  for (std::size_t i = 0; i < runtime.read_loops(); ++i) {
    read_clients_.push_back(client_.on_executor(runtime.read_executor(i)));
  }
}

std::uint64_t InfluxDbStorage::gzip_answers() const {
  // The read clients run on pools of their own, so their counts are added. admin_client_ is not,
  // as it is made on the same pool as client_.
  std::uint64_t answers = client_.gzip_answers();
  for (const auto& client : read_clients_) answers += client.gzip_answers();
  return answers;
}

std::size_t InfluxDbStorage::connections_opened() const {
  std::size_t opened = client_.connections_opened();
  for (const auto& client : read_clients_) opened += client.connections_opened();
  return opened;
}

std::uint64_t InfluxDbStorage::bytes_received() const {
  std::uint64_t received = client_.bytes_received();
  for (const auto& client : read_clients_) received += client.bytes_received();
  return received;
}

void InfluxDbStorage::claim_measurement_space(const std::string& url) {
  space_.emplace(url, client_.database(), config_.name, own_exprs_);
}

InfluxDbStorage::~InfluxDbStorage() {
  log::plugin().debug("Closing InfluxDB storage");
  // With DoNothing the first operand decides and closed_ is left alone; drops_run_ then tells
  // whether close has already run the drops. Otherwise the exchange lets just one of close and the
  // destructor apply the closure.
  if (on_closure_ == OnClosure::DoNothing || closed_.exchange(true)) {
    // Kept, the data must not keep the markers of its deleted keys for good
    if (on_closure_ == OnClosure::DoNothing && !drops_run_.exchange(true)) {
      (void)Runtime::instance().block_on(run_pending_drops());
    }
    log::plugin().debug("Close InfluxDB storage, keeping database {} as it is", client_.database());
    return;
  }
  drops_->begin_closing();  // the data goes, the markers with it
  // Blocks the destroying thread until the closure has ended. A destructor cannot return the
  // failure, so it is logged.
  auto closed = Runtime::instance().block_on(apply_closure());
  if (!closed) log::plugin().error("{}", closed.error().message());
}

Async<void> InfluxDbStorage::close() {
  if (on_closure_ == OnClosure::DoNothing) {
    if (!drops_run_.exchange(true)) co_await on_runtime(run_pending_drops());
    co_return Result<void>{};
  }
  // Set before the work starts, so the closure runs at most once, and a second call returns
  // success at once.
  if (closed_.exchange(true)) co_return Result<void>{};
  drops_->begin_closing();  // the data goes, the markers with it
  auto closed = co_await on_runtime(apply_closure());
  // Dropped or not, the markers are no longer what the storage knows of them.
  deletions_->clear();
  co_return closed;
}

// Works through the pending drops one after another, waiting for each to fall due, within a bound
// taken from the request timeout. Drops that cannot be done in time are named in a warning, and
// the result is still a success: leftover markers do not fail a close.
Async<void> InfluxDbStorage::run_pending_drops() {
  using namespace boost::asio::experimental::awaitable_operators;
  using Clock = PendingDrops::Clock;
  drops_->begin_closing();
  const std::vector<PendingDrops::Pending> pending = drops_->list();
  if (pending.empty()) co_return Result<void>{};
  // One deadline for the whole list, not one for each drop. With a timeout of 3 s, a drop due in 2
  // s is waited for and one due in 4 s is left behind.
  const Clock::time_point deadline = Clock::now() + admin_client_.timeout();
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> left;
  for (const PendingDrops::Pending& drop : pending) {
    if (drop.due > deadline) {
      left.push_back(key_of(drop.measurement));
      continue;
    }
    // Each marker refuses older puts for its whole delay, also at the end
    boost::asio::steady_timer due(executor, drop.due);
    // Completes at once when the due time has passed. as_tuple turns an error into a value, so a
    // cancelled wait does not throw.
    co_await due.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    TimedMeasurementDrop run(admin_client_, drop.measurement, gates_, deletions_, drops_,
                             drop.ticket);
    // A drop due within the bound still gets the time of its requests, though it runs past it
    boost::asio::steady_timer limit(executor, deadline + admin_client_.timeout());
    // Whichever side ends first cancels the other; index 0 means that the drop finished before the
    // limit. With a timeout of 3 s, the limit lies 6 s after the start.
    auto done = co_await (run.drop(true) ||
                          limit.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // Only Failed, Abandoned and the limit count as left behind. Any other outcome means that the
    // drop ran to its own decision.
    const bool ran = done.index() == 0 && (std::get<0>(done) != DropOutcome::Failed &&
                                           std::get<0>(done) != DropOutcome::Abandoned);
    if (!ran) left.push_back(key_of(drop.measurement));
  }
  if (!left.empty()) {
    // With 25 keys left, 20 are named and the text ends in "and 5 more".
    const std::size_t named = std::min(left.size(), kKeysNamed);
    log::plugin().warn(
        "Closing InfluxDB storage before the deletion markers of {} deleted key(s) could be "
        "dropped; they stay in database {} (ormix-storage purge-markers removes them): {}{}",
        left.size(), client_.database(), fmt::join(std::span(left).first(named), ", "),
        left.size() > named ? fmt::format(" and {} more", left.size() - named) : "");
  }
  co_return Result<void>{};
}

std::string InfluxDbStorage::key_of(std::string_view measurement) const {
  // Falls back to the measurement's own name when it does not convert to a key, so the warning
  // still names something to look for.
  auto key = keyexpr_from_serie(config_.strip_prefix, measurement);
  return key ? std::string(key->as_str()) : std::string(measurement);
}

// Both callers return earlier for DoNothing, so the else branch stands for dropping the series.
// Dropping a database runs with the volume's account; dropping series needs no more than the
// storage's own client and touches only the measurements and points it selects.
Async<void> InfluxDbStorage::apply_closure() const {
  if (on_closure_ == OnClosure::DropDb) {
    const std::string& name = admin_client_.database();
    log::plugin().debug("Close InfluxDB storage, dropping database {}", name);
    auto dropped = co_await admin_client_.run_query(drop_database_statement(name));
    if (!dropped)
      co_return fail("Failed to drop InfluxDb database '{}' : {}", name, dropped.error());
  } else {
    const std::string& name = client_.database();
    log::plugin().debug("Close InfluxDB storage, dropping all series from database {}", name);
    auto dropped = co_await client_.run_query(drop_own_series_statement(own_regex_));
    if (!dropped) {
      co_return fail("Failed to drop all series from InfluxDb database '{}' : {}", name,
                     dropped.error());
    }
  }
  co_return Result<void>{};
}

Async<InsertionOutcome> InfluxDbStorage::on_sample(Sample sample) {
  return on_runtime(store(std::move(sample)));
}

// A put goes through the gate, the deletion lookup and the batch writer. A delete goes through the
// gate, removes the points, writes a marker and then schedules that marker's removal. Each early
// return gives the gate up with the frame.
Async<InsertionOutcome> InfluxDbStorage::store(Sample sample) {
  auto measurement = measurement_name(sample.key_expr.as_str(), config_.strip_prefix);
  if (!measurement) co_return forward_error(measurement);
  // Taken before the wait for the gate, so a sample without a timestamp is dated by its arrival
  // and not by when its turn came.
  const Timestamp ts = sample.timestamp ? *sample.timestamp : reception_timestamp();

  // InfluxDB 1.6 may lose a point written to a series while a delete of that series runs, so
  // the puts to a measurement and its deletes never overlap here. A put's deletion lookup is
  // inside the gate too: a lookup and a write with a delete between them would miss it.
  const bool is_delete = sample.kind == SampleKind::Delete;
  // Puts share the gate and run side by side; a delete has the measurement to itself.
  auto gate = co_await gates_->enter(
      *measurement, is_delete ? MeasurementGates::Mode::Exclusive : MeasurementGates::Mode::Shared);
  if (!gate)
    co_return fail("Abandoned while waiting to store a Sample for {}", sample.key_expr.as_str());

  if (!is_delete) {
    // What the storage knows is exact: every change of the markers that the storage makes runs
    // in the gate exclusive, and updates or forgets what it knows first.
    auto known = deletions_->find(*measurement);
    // There are two levels of absence: no known.time means that nothing is known and the server
    // must be asked, while a known.time holding no timestamp means that there is no deletion
    // marker.
    if (!known.time) {
      auto looked_up = co_await get_deletion_timestamp(*measurement);
      if (!looked_up) co_return forward_error(looked_up);
      // Must come before the next line, which moves the looked-up time away. The ticket is the one
      // that find gave before the lookup.
      deletions_->learn(*measurement, known.ticket, *looked_up);
      known.time = std::move(*looked_up);
    }
    const DeletionTime& deleted_at = *known.time;
    // Strictly older only: with a deletion at time T, a put at T - 1 is outdated and a put at T is
    // written.
    if (deleted_at && ts < *deleted_at) {
      log::plugin().debug(
          "Received a Sample for {} with timestamp older than its deletion; ignore it",
          sample.key_expr.as_str());
      co_return InsertionOutcome::Outdated;
    }
    // Moves the measurement's name into the point, so nothing after this in the branch may use it;
    // the branch returns on each path.
    influx::WritePoint point = put_point(std::move(*measurement), ts, sample.value, numeric_field_);
    // The level is checked first because building the diagnostic text costs work on every put.
    if (log::plugin().should_log(spdlog::level::debug)) {
      log::plugin().debug("Put {} with Influx query: {}", sample.key_expr.as_str(),
                          point.diagnostic());
    }
    auto written = co_await puts_->write(point);
    if (!written) {
      co_return fail("Failed to put Value for {} in InfluxDb storage : {}",
                     sample.key_expr.as_str(), written.error());
    }
    co_return InsertionOutcome::Inserted;
  }

  // Unknown until the marker is written: a delete that fails may have written it or not.
  auto before = deletions_->forget(*measurement);
  auto marked = co_await delete_and_mark(*measurement, sample.key_expr.as_str(), ts);
  if (!marked) co_return forward_error(marked);
  // Known again only if it was known before the delete. Otherwise it stays forgotten, and the next
  // put looks it up.
  if (before.time) {
    if (auto newest = marker_after_delete(*before.time, ts))
      deletions_->learn(*measurement, before.ticket, *newest);
  }
  // Still in the gate, which the earlier deletes' drops wait for: from here on they step aside
  // for this one's, so that its marker refuses older puts for its own whole delay.
  const PendingDrops::Ticket ticket =
      drops_->note(*measurement, PendingDrops::Clock::now() + kDropDelay);
  // Given up first: the timer may be running this measurement's drop, which waits for it.
  gate->reset();
  co_await schedule_measurement_drop(*measurement, ticket);
  co_return InsertionOutcome::Deleted;
}

// Two requests, in this order: the delete covers older markers as well as puts, and then the new
// marker is written at the sample's time. If the delete fails, no marker is written. The caller
// holds the gate exclusively throughout.
Async<void> InfluxDbStorage::delete_and_mark(const std::string& measurement, std::string_view key,
                                             const Timestamp& ts) const {
  const u128 t = point_time(ts);
  const std::string statement = delete_before_statement(measurement, t);
  if (log::plugin().should_log(spdlog::level::debug)) {
    log::plugin().debug("Delete {} with Influx query: {}", key,
                        influx::statement_diagnostic(statement));
  }
  auto deleted = co_await client_.run_query(statement);
  if (!deleted) {
    co_return fail("Failed to delete points for measurement '{}' from InfluxDb storage : {}",
                   measurement, deleted.error());
  }
  log::plugin().debug("Mark measurement {} as deleted at time {}", measurement, to_decimal(t));
  auto marked = co_await client_.write_point(deletion_marker(measurement, ts));
  if (!marked) co_return fail("Failed to mark measurement {} as deleted : {}", key, marked.error());
  co_return Result<void>{};
}

ReadScope InfluxDbStorage::read_scope() const {
  return ReadScope{config_.strip_prefix, config_.key_expr, own_exprs_, own_regex_};
}

template <class T, class Read>
Async<T> InfluxDbStorage::on_read_loop(Read read) const {
  // Without read loops, reads share the main client and the plug-in's runtime.
  if (read_clients_.empty()) return on_runtime(read(client_));
  // Takes the loops in turn: with three loops, counts 0, 1, 2, 3 go to 0, 1, 2, 0. Relaxed order
  // is enough, as the counter guards no other data.
  const std::size_t i = next_read_.fetch_add(1, std::memory_order_relaxed) % read_clients_.size();
  return on_loop(read(read_clients_[i]), Runtime::instance().read_executor(i));
}

Async<void> InfluxDbStorage::on_query(Query query) {
  // Capturing `query` by reference works because on_read_loop is no coroutine: it calls the
  // lambda, which moves the query out, before it returns.
  return on_read_loop<void>([this, &query](const influx::InfluxDbClient& client) {
    return answer_query(std::move(query), client, read_scope());
  });
}

Async<Entries> InfluxDbStorage::get_all_entries() {
  return on_read_loop<Entries>(
      [this](const influx::InfluxDbClient& client) { return list_entries(client, read_scope()); });
}

// Goes through puts_ and does not consult deletions_, so a caller that wants the known time has to
// look there first.
Async<std::optional<Timestamp>> InfluxDbStorage::get_deletion_timestamp(
    const std::string& measurement) const {
  return puts_->deletion_time(measurement);
}

boost::asio::awaitable<void> InfluxDbStorage::schedule_measurement_drop(
    const std::string& measurement, PendingDrops::Ticket ticket) {
  // The delay is counted anew from here, a little later than the time given to note. set_due
  // stores this value, so that a close waits for the same moment as the timer.
  const auto when = std::chrono::steady_clock::now() + kDropDelay;
  drops_->set_due(measurement, ticket, when);
  co_await timer_->add_async(
      TimedEvent::once(when, std::make_shared<TimedMeasurementDrop>(
                                 admin_client_, measurement, gates_, deletions_, drops_, ticket)));
}

Async<std::optional<Timestamp>> InfluxDbStorage::deletion_time(KeyExpr key) {
  auto measurement = measurement_name(key.as_str(), config_.strip_prefix);
  if (!measurement) co_return forward_error(measurement);
  // Awaited here rather than returned, because the lookup takes the name by reference and it lives
  // in this frame.
  co_return co_await on_runtime(get_deletion_timestamp(*measurement));
}

Async<std::vector<OwnedKeyExpr>> InfluxDbStorage::purge_markers(KeyExpr key_expr) {
  return on_runtime(purge(std::move(key_expr)));
}

// Lists the newest marker of each matching measurement in one query, then checks and drops them
// one by one, each under its own gate. Measurements may change between the listing and the gate,
// so the decisive checks are made again inside it.
Async<std::vector<OwnedKeyExpr>> InfluxDbStorage::purge(KeyExpr key_expr) {
  const keyexpr ke = key_expr.borrow();
  std::string pattern;
  if (config_.strip_prefix) {
    const std::vector<keyexpr> relative = strip_prefix(ke, *config_.strip_prefix);
    // Nothing is left under the prefix, so no key of this storage can match and the server is not
    // asked.
    if (relative.empty()) co_return std::vector<OwnedKeyExpr>{};
    pattern = own_pattern(read_scope(), relative);
  } else {
    pattern = own_pattern(read_scope(), std::span(&ke, 1));
  }
  const std::string statement = newest_markers_statement(client_.retention_policy(), pattern);
  log::plugin().debug("Purge the deletion markers of {} with Influx query: {}", ke, statement);
  auto answer = co_await client_.read_query(statement);
  if (!answer) {
    co_return fail("Failed to list the deletion markers of {} in InfluxDb storage : {}", ke,
                   answer.error());
  }
  auto series = answer->decode_next<TimestampRow>();
  if (!series) {
    co_return fail("Failed to list the deletion markers of {} in InfluxDb storage : {}", ke,
                   series.error());
  }

  // Markers within their delay still refuse older puts: only older ones go
  const u128 now = point_time(reception_timestamp());
  const u128 delay = static_cast<u128>(std::chrono::nanoseconds(kDropDelay).count());
  std::vector<OwnedKeyExpr> purged;
  for (const influx::ResultSeries<TimestampRow>& s : *series) {
    if (s.rows.empty()) continue;
    auto key = keyexpr_from_serie(config_.strip_prefix, s.name);
    // The pattern alone does not decide: the key must lie within the storage's key expression and
    // also match the one asked for.
    if (!key || !config_.key_expr.borrow().includes(key->borrow()) ||
        !ke.intersects(key->borrow())) {
      continue;  // another storage's key in the same database
    }
    auto marked_at = decode_row_timestamp(s.name, s.rows.front().timestamp);
    // A marker from second 100 is skipped at second 104, as 105 > 104, and goes from second 105
    // on. One whose timestamp cannot be read is left in place.
    if (!marked_at || point_time(*marked_at) + delay > now) continue;
    auto gate = co_await gates_->enter(s.name, MeasurementGates::Mode::Exclusive);
    if (!gate) co_return fail("Abandoned while purging the deletion markers of {}", ke);
    // Checked after entering the gate, because store notes its drop while still holding it: a
    // delete that got in first is visible here.
    if (drops_->contains(s.name)) continue;  // deleted since: its own drop comes
    auto dropped = co_await drop_markers_unless_put(admin_client_, s.name, *deletions_);
    // Ends the whole purge; the markers dropped so far stay dropped, and the message gives their
    // number.
    if (dropped == DropOutcome::Failed) {
      co_return fail("Failed to purge the deletion markers of {} in InfluxDb storage (see the "
                     "warning above); {} key(s) purged before",
                     key->as_str(), purged.size());
    }
    // Other outcomes leave the key out of the result, so it lists only the keys whose markers were
    // dropped.
    if (dropped == DropOutcome::Dropped) purged.push_back(std::move(*key));
  }
  co_return purged;
}

}  // namespace ormix::plugin
