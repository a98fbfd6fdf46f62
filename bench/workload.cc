// The workloads, their data sets, and the operations of both modes.
#include "bench/workload.h"

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/raw_client.h"
#include "influx/client.h"
#include "influx/http.h"
#include "model/query.h"
#include "model/u128.h"
#include "plugin/point_model.h"
#include "plugin/statements.h"
#include "plugin/translate.h"

namespace ormix::bench {
namespace {

namespace net = boost::asio;

constexpr std::string_view kPrefix = "bench";
constexpr std::string_view kLineType = "text/plain; charset=utf-8";
// Data sets start at 2024-01-01T00:00:00Z, one point per millisecond.
constexpr std::uint64_t kDataStartSecs = 1704067200;
// How far back Warm::PastShard writes the keys: beyond a shard group of the default 7 days.
constexpr std::uint64_t kPastShardSecs = 8 * 24 * 3600;
// Lines per write of a data set: large batches keep a data set of a million points cheap to
// write (InfluxDB takes bodies of up to 25 MB).
constexpr std::size_t kBatchLines = 50000;

// The name of `value` in a table of values and names ("?" when absent), and the value named
// `text` (none when absent).
template <class Table, class T>
std::string_view name_in(const Table& table, T value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return "?";
}
// The result type comes from the table's pairs, so the same code serves workloads and modes.
template <class Table>
auto value_in(const Table& table, std::string_view text)
    -> std::optional<typename Table::value_type::first_type> {
  for (const auto& [value, name] : table) {
    if (name == text) return value;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<Workload, std::string_view>, 7> kNames{{
    {Workload::Put, "put"},
    {Workload::PutOne, "put1"},
    {Workload::Delete, "delete"},
    {Workload::Latest, "latest"},
    {Workload::Range, "range"},
    {Workload::List, "list"},
    {Workload::Import, "import"},
}};

// The time of the `i`th point of a data set.
Timestamp data_timestamp(std::size_t i, const ID& id) {
  // Point 2500 falls 2 seconds and 500 * 1000000 ns after the start, that is at 2.5 s. The
  // nanoseconds stay at or below 999000000, less than a second, and the result is used without a
  // check.
  auto time = NTP64::from_duration(kDataStartSecs + i / 1000,
                                   static_cast<std::uint32_t>(i % 1000) * 1000000);
  return Timestamp(*time, id);
}

// The target (path and query string) of a request to "/query" or "/write".
std::string target_of(const BenchSettings& s, std::string_view path,
                      std::initializer_list<influx::UrlParam> params) {
  std::vector<influx::UrlParam> list(params);
  auto url = influx::build_request_url(s.url, path, list);
  // Only the target is kept, since RawConnection has the host and port already. A URL that cannot
  // be built gives an empty target.
  return url ? url->target : std::string();
}

// The line that the plug-in writes for a put, built here without its point model.
std::string raw_put_line(std::string_view measurement, const Timestamp& ts,
                         std::string_view payload) {
  // Nothing is escaped here: the measurements are plain names such as "k0" and the payload is a
  // run of 'x'. Other texts would need the escaping of the line protocol. The time goes in twice,
  // as the full timestamp text and as the point's own time in nanoseconds.
  return fmt::format(
      "{},kind=PUT "
      "timestamp=\"{}\",encoding_prefix=0i,encoding_suffix=\"\",base64=false,value=\"{}\" {}",
      measurement, ts.to_string(), payload, to_decimal(to_nanos(ts.time())));
}

// The line of a deletion marker.
std::string raw_marker_line(std::string_view measurement, const Timestamp& ts) {
  return fmt::format("{},kind=DEL timestamp=\"{}\" {}", measurement, ts.to_string(),
                     to_decimal(to_nanos(ts.time())));
}

// Takes each reply of a query, counting them.
class CountingSink final : public ReplySink {
 public:
  net::awaitable<Result<void>> send(Sample) override {
    ++count_;
    co_return Result<void>{};
  }
  std::size_t count() const { return count_.load(); }

 private:
  // Atomic, so that the count holds even when replies arrive on several host threads.
  std::atomic<std::size_t> count_{0};
};

// What the operations of one run share. Lives until the run's last operation is over.
struct RunState {
  const BenchSettings* settings = nullptr;
  host::HybridClock* clock = nullptr;
  std::string db;
  std::vector<std::string> keys;          // bench/<measurement> for each key
  std::vector<std::string> measurements;  // the measurement of each key
  ZBuf payload;
  std::string payload_text;
  std::shared_ptr<Storage> storage;  // plug-in mode
  std::optional<Selector> selector;  // plug-in queries
  // Baseline mode
  std::vector<std::unique_ptr<RawConnection>> connections;  // one per worker
  std::vector<std::string> lookup_targets;                  // per key
  std::vector<std::string> delete_targets;                  // per key, less the time
  std::string write_target;
  std::string query_target;
  std::atomic<std::size_t> next_point{0};  // the writes of many points take the keys in turn
};

// The failure of a request of the baseline.
OError answer_error(std::string_view what, const RawAnswer& answer) {
  if (answer.error) return err("{}: {}", what, *answer.error);
  // Cuts the body to its first 200 bytes, as an answer may be very long.
  return err("{}: status {}: {}", what, answer.status, answer.body.substr(0, 200));
}

Result<OpOutcome> failed_answer(std::string_view what, const RawAnswer& answer) {
  return std::unexpected(answer_error(what, answer));
}

// Plug-in operations

// The timestamp of a warm-up point: now, or a shard group back.
Timestamp warm_timestamp(host::HybridClock& clock, Warm warm) {
  Timestamp ts = clock.new_timestamp();
  if (warm != Warm::PastShard) return ts;
  return Timestamp(NTP64(ts.time().as_u64() - (kPastShardSecs << 32)), ts.id());
}

net::awaitable<Result<OpOutcome>> plugin_sample(std::shared_ptr<RunState> s, std::size_t index,
                                                SampleKind kind, Warm warm = Warm::No) {
  Sample sample{KeyExpr(OwnedKeyExpr::from_str_unchecked(s->keys[index % s->keys.size()])),
                Value(s->payload), kind, warm_timestamp(*s->clock, warm), SourceInfo{}};
  auto outcome = co_await s->storage->on_sample(std::move(sample));
  if (!outcome) co_return forward_error(outcome);
  const auto expected =
      kind == SampleKind::Put ? InsertionOutcome::Inserted : InsertionOutcome::Deleted;
  if (*outcome != expected) co_return fail("unexpected outcome {}", static_cast<int>(*outcome));
  co_return OpOutcome{};
}

net::awaitable<Result<OpOutcome>> plugin_query(std::shared_ptr<RunState> s) {
  auto sink = std::make_shared<CountingSink>();
  auto answered = co_await s->storage->on_query(Query(*s->selector, sink));
  if (!answered) co_return forward_error(answered);
  co_return OpOutcome{sink->count(), 0};
}

net::awaitable<Result<OpOutcome>> plugin_list(std::shared_ptr<RunState> s) {
  auto entries = co_await s->storage->get_all_entries();
  if (!entries) co_return forward_error(entries);
  co_return OpOutcome{entries->size(), 0};
}

// The warm-up of a storage: each key put once through it (at the time of `warm`), so that it
// knows the keys' deletion times before the run, as one that has run for a while. Counts the
// workers still running in `pending` and keeps the first failure.
struct WarmUp {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> pending{0};
  std::mutex mutex;
  std::optional<std::string> error;
  std::promise<void> done;
};

net::awaitable<void> warm_worker(std::shared_ptr<RunState> s, std::shared_ptr<WarmUp> u) {
  for (std::size_t i = u->next++; i < s->keys.size(); i = u->next++) {
    auto put = co_await plugin_sample(s, i, SampleKind::Put, s->settings->warm);
    if (!put) {
      std::lock_guard lock(u->mutex);
      if (!u->error) u->error = put.error().to_string();
      break;
    }
  }
  if (--u->pending == 0) u->done.set_value();
}

// Puts every key of the run once through its storage, `in_flight` at a time; blocks until done.
Result<void> warm_storage(net::io_context& io, std::shared_ptr<RunState> s, std::size_t in_flight) {
  auto u = std::make_shared<WarmUp>();
  u->pending = in_flight;
  auto done = u->done.get_future();
  for (std::size_t i = 0; i < in_flight; ++i) net::co_spawn(io, warm_worker(s, u), net::detached);
  done.wait();
  if (u->error) return fail("warming the storage up: {}", *u->error);
  return {};
}

// Baseline operations

net::awaitable<Result<OpOutcome>> raw_put(std::shared_ptr<RunState> s, std::size_t index,
                                          std::size_t worker) {
  // A connection carries one request at a time, so two operations of the same worker must not
  // overlap, and `worker` has to be below the concurrency given to prepare().
  RawConnection& connection = *s->connections[worker];
  const std::size_t k = index % s->keys.size();
  const Timestamp ts = s->clock->new_timestamp();
  auto lookup = co_await connection.send(false, s->lookup_targets[k]);
  // Only the success of the lookup matters here; its body is not read, and the write follows
  // whatever it lists.
  if (!lookup.ok()) co_return failed_answer("lookup", lookup);
  auto written = co_await connection.send(true, s->write_target, kLineType,
                                          raw_put_line(s->measurements[k], ts, s->payload_text));
  if (!written.ok()) co_return failed_answer("write", written);
  co_return OpOutcome{};
}

// The server's limit: a write of `points` put lines (the keys in turn), no lookup.
net::awaitable<Result<OpOutcome>> raw_write_points(std::shared_ptr<RunState> s, std::size_t worker,
                                                   std::size_t points) {
  RawConnection& connection = *s->connections[worker];
  const std::size_t first = s->next_point.fetch_add(points);
  std::string lines;
  for (std::size_t p = 0; p < points; ++p) {
    const std::size_t k = (first + p) % s->keys.size();
    if (!lines.empty()) lines += '\n';
    lines += raw_put_line(s->measurements[k], s->clock->new_timestamp(), s->payload_text);
  }
  auto written = co_await connection.send(true, s->write_target, kLineType, std::move(lines));
  if (!written.ok()) co_return failed_answer("write", written);
  co_return OpOutcome{.ops = points};
}

net::awaitable<Result<OpOutcome>> raw_delete(std::shared_ptr<RunState> s, std::size_t index,
                                             std::size_t worker) {
  RawConnection& connection = *s->connections[worker];
  const std::size_t k = index % s->keys.size();
  const Timestamp ts = s->clock->new_timestamp();
  // The prepared target ends where the time belongs, so the digits are simply appended. The marker
  // below is written with the same timestamp, and only once the deletion has succeeded.
  auto deleted =
      co_await connection.send(true, s->delete_targets[k] + to_decimal(to_nanos(ts.time())));
  if (!deleted.ok()) co_return failed_answer("delete", deleted);
  auto marked = co_await connection.send(true, s->write_target, kLineType,
                                         raw_marker_line(s->measurements[k], ts));
  if (!marked.ok()) co_return failed_answer("marker", marked);
  co_return OpOutcome{};
}

net::awaitable<Result<OpOutcome>> raw_fetch(std::shared_ptr<RunState> s, std::size_t worker) {
  auto answer = co_await s->connections[worker]->send(false, s->query_target);
  if (!answer.ok()) co_return failed_answer("query", answer);
  // The rows are not counted, as the body is not parsed; its size is reported instead.
  co_return OpOutcome{0, answer.body.size()};
}

}  // namespace

std::string_view to_str(Workload w) { return name_in(kNames, w); }

std::optional<Workload> workload_from_str(std::string_view text) { return value_in(kNames, text); }

constexpr std::array<std::pair<Mode, std::string_view>, kModes> kModeNames{{
    {Mode::Plugin, "plugin"},
    {Mode::Raw, "raw"},
    {Mode::Write1, "write1"},
    {Mode::Write64, "write64"},
    {Mode::Limit, "limit"},
}};

std::string_view to_str(Mode m) { return name_in(kModeNames, m); }

std::optional<Mode> mode_from_str(std::string_view text) { return value_in(kModeNames, text); }

constexpr std::array<std::pair<Warm, std::string_view>, 3> kWarmNames{{
    {Warm::No, "no"},
    {Warm::Yes, "yes"},
    {Warm::PastShard, "past-shard"},
}};

std::string_view to_str(Warm w) { return name_in(kWarmNames, w); }

std::optional<Warm> warm_from_str(std::string_view text) { return value_in(kWarmNames, text); }

bool runs(Mode mode, Workload w) {
  if (w == Workload::Import) return false;
  return mode == Mode::Plugin || mode == Mode::Raw || w == Workload::Put || w == Workload::PutOne;
}

// One data set of the query workloads, in a database of its own.
struct Bench::DataSet {
  Workload workload;
  std::string db;
  std::size_t rows = 0;   // rows that each query delivers
  // Stays empty for List, which asks the storage for its entries without a query.
  std::string selector;   // the plug-in's selector, "<key expression>[?<parameters>]"
  std::string statement;  // the SELECT the plug-in sends for it
};

Bench::Bench(BenchSettings settings) : settings_(std::move(settings)) {
  // The guards come before the threads, because run() returns at once on a context that has no
  // work.
  host_work_.emplace(host_io_.get_executor());
  raw_work_.emplace(raw_io_.get_executor());
  // At least one thread, or wait() on host_io_ would block for ever.
  const std::size_t n = settings_.host_threads == 0 ? 1 : settings_.host_threads;
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { host_io_.run(); });
  threads_.emplace_back([this] { raw_io_.run(); });
}

Bench::~Bench() {
  // Forgets the data sets without dropping their databases; drop_data() does that and has to be
  // called before.
  data_.clear();
  // The volume goes while the host threads still run, so that work it leaves to them on closing
  // can be carried out. Only then are the contexts stopped and the threads joined; a std::thread
  // destroyed unjoined would end the program.
  volume_.reset();
  host_work_.reset();
  raw_work_.reset();
  host_io_.stop();
  raw_io_.stop();
  for (auto& t : threads_) t.join();
}

Result<std::unique_ptr<Bench>> Bench::start(BenchSettings settings) {
  std::unique_ptr<Bench> bench(new Bench(std::move(settings)));

  // The baseline writes the plug-in's lines without its point model: check that they agree
  const Timestamp ts = bench->clock_.new_timestamp();
  const std::string payload(bench->settings_.payload, 'x');
  auto line = plugin::put_point("k1", ts, Value(ZBuf::from_string(payload))).line();
  if (!line || *line != raw_put_line("k1", ts, payload)) {
    return fail("the baseline's put line differs from the plug-in's: {}", line ? *line : "");
  }
  auto marker = plugin::deletion_marker("k1", ts).line();
  if (!marker || *marker != raw_marker_line("k1", ts)) {
    return fail("the baseline's deletion marker differs from the plug-in's");
  }

  // Load the plug-in and create its volume
  auto plugin = host::Plugin::load(bench->settings_.plugin_path);
  if (!plugin) return forward_error(plugin);
  bench->plugin_ = *plugin;
  VolumeConfig volume;
  volume.name = "influxdb";
  volume.properties = Json{{"url", bench->settings_.url}};
  if (bench->settings_.compression) volume.properties["compression"] = true;
  auto created = bench->plugin_->create_volume(volume);
  if (!created) return forward_error(created);
  bench->volume_ = std::move(*created);
  return bench;
}

// Runs `op` on `io` and blocks the calling thread until it is over. Must not be called from a
// thread that runs `io`: with the single thread of raw_io_ the operation could not go on, and the
// wait would not end. T has to be a Result, so that an exception can be turned into an error.
template <class T>
T Bench::wait(net::io_context& io, net::awaitable<T> op) {
  std::promise<T> done;
  auto result = done.get_future();
  // The promise can be captured by reference because get() below keeps this frame alive until the
  // value is set.
  net::co_spawn(io, std::move(op), [&done](std::exception_ptr e, T value) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        value = std::unexpected(err("the operation raised: {}", ex.what()));
      } catch (...) {
        value = std::unexpected(err("the operation raised"));
      }
    }
    done.set_value(std::move(value));
  });
  return result.get();
}

Result<void> Bench::raw_statement(const std::string& statement) {
  auto connection =
      std::make_shared<RawConnection>(raw_io_.get_executor(), settings_.host, settings_.port);
  auto target = target_of(settings_, "/query", {{"q", statement}});
  // The connection and the target are parameters, not captures, so the coroutine's own frame keeps
  // them until it ends.
  auto run = [](std::shared_ptr<RawConnection> c, std::string t) -> net::awaitable<Result<void>> {
    auto answer = co_await c->send(true, std::move(t));
    // InfluxDB can answer 200 to a statement that failed and give the failure in the body, so the
    // status alone is not enough.
    if (!answer.ok() || answer.body.find("\"error\"") != std::string::npos) {
      co_return std::unexpected(answer_error("statement", answer));
    }
    co_return Result<void>{};
  };
  return wait(raw_io_, run(connection, std::move(target)));
}

Result<void> Bench::raw_write(const std::string& db, const std::string& lines) {
  auto connection =
      std::make_shared<RawConnection>(raw_io_.get_executor(), settings_.host, settings_.port);
  // The lines carry their times in nanoseconds, which the precision has to match.
  auto target = target_of(settings_, "/write", {{"db", db}, {"precision", "ns"}});
  auto run = [](std::shared_ptr<RawConnection> c, std::string t,
                std::string body) -> net::awaitable<Result<void>> {
    auto answer = co_await c->send(true, std::move(t), kLineType, std::move(body));
    if (!answer.ok()) co_return std::unexpected(answer_error("write", answer));
    co_return Result<void>{};
  };
  return wait(raw_io_, run(connection, std::move(target), lines));
}

Result<void> Bench::warm_up(const std::string& db, const std::vector<std::string>& measurements) {
  const std::string payload(settings_.payload, 'x');
  std::string lines;
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    if (!lines.empty()) lines += '\n';
    lines += raw_put_line(measurements[i], warm_timestamp(clock_, settings_.warm), payload);
    if ((i + 1) % kBatchLines == 0 || i + 1 == measurements.size()) {
      auto written = raw_write(db, lines);
      if (!written) return written;
      lines.clear();
    }
  }
  return {};
}

Result<std::unique_ptr<Storage>> Bench::make_storage(const std::string& db, bool create,
                                                     bool drop) {
  StorageConfig config{.name = "bench",
                       .key_expr = OwnedKeyExpr::from_str_unchecked(std::string(kPrefix) + "/**")};
  config.strip_prefix = OwnedKeyExpr::from_str_unchecked(std::string(kPrefix));
  config.volume_id = "influxdb";
  // Write runs pass true for both and so own their database. Query runs pass false for both,
  // because the data set's database exists already and later runs read it again.
  config.volume_properties =
      Json{{"db", db}, {"create_db", create}, {"on_closure", drop ? "drop_db" : "do_nothing"}};
  if (!settings_.deletion_lookup.empty())
    config.volume_properties["deletion_lookup"] = settings_.deletion_lookup;
  return wait(host_io_, volume_->create_storage(std::move(config)));
}

Result<const Bench::DataSet*> Bench::data_set(Workload w) {
  for (const auto& d : data_) {
    if (d->workload == w) return d.get();
  }
  auto d = std::make_unique<DataSet>();
  d->workload = w;
  d->db = fmt::format("{}_{}", settings_.db_prefix, to_str(w));
  auto created = raw_statement(plugin::create_database_statement(d->db));
  if (!created) return forward_error(created);

  // The points: K keys of one point each, or N points of one key, or N points over up to 100
  // keys; then the selector and the statement that the plug-in sends for it
  const std::string payload(settings_.payload, 'x');
  const Value value(ZBuf::from_string(payload));
  const ID id = clock_.id();
  std::size_t points = w == Workload::Latest ? settings_.keys : settings_.rows;
  const std::size_t measurements =
      std::max<std::size_t>(1, std::min<std::size_t>(settings_.keys, 100));
  auto measurement_of = [&](std::size_t i) -> std::string {
    if (w == Workload::Latest) return fmt::format("k{}", i);
    if (w == Workload::Range) return "r";
    return fmt::format("m{}", i % measurements);
  };
  std::string lines;
  for (std::size_t i = 0; i < points; ++i) {
    auto line = plugin::put_point(measurement_of(i), data_timestamp(i, id), value).line();
    if (!line) return std::unexpected(err("{}", line.error()));
    if (!lines.empty()) lines += '\n';
    lines += *line;
    if ((i + 1) % kBatchLines == 0 || i + 1 == points) {
      auto written = raw_write(d->db, lines);
      if (!written) return forward_error(written);
      lines.clear();
    }
  }
  d->rows = points;
  auto prefix = keyexpr::from_str_unchecked(kPrefix);
  if (w == Workload::List) {
    d->statement = plugin::entries_query_statement("", plugin::INFLUX_REGEX_ALL());
  } else {
    d->selector =
        w == Workload::Latest
            ? std::string(kPrefix) + "/**"
            : fmt::format("{}/r?_time=[2024-01-01T00:00:00Z..2024-01-02T00:00:00Z]", kPrefix);
    auto selector = Selector::parse(d->selector);
    if (!selector) return forward_error(selector);
    auto relative = strip_prefix(selector->key_expr().borrow(), prefix);
    auto clause = plugin::clauses_from_selector(*selector);
    if (!clause) return forward_error(clause);
    d->statement =
        plugin::points_query_statement("", plugin::path_exprs_to_influx_regex(relative), *clause);
  }
  data_.push_back(std::move(d));
  return data_.back().get();
}

Result<PreparedRun> Bench::prepare(Workload w, Mode mode, std::size_t concurrency,
                                   std::size_t points) {
  if (w == Workload::Import) return fail("import runs the tool, not an operation");
  if (!runs(mode, w)) return fail("{} runs only the put workloads", to_str(mode));
  auto s = std::make_shared<RunState>();
  s->settings = &settings_;
  s->clock = &clock_;
  s->payload_text.assign(settings_.payload, 'x');
  s->payload = ZBuf::from_string(s->payload_text);
  PreparedRun run;
  const bool writes = w == Workload::Put || w == Workload::PutOne || w == Workload::Delete;

  // The database: a new one for writes, the data set's for queries
  const DataSet* data = nullptr;
  if (writes) {
    s->db = fmt::format("{}_run{}", settings_.db_prefix, ++runs_);
    const std::size_t keys = w == Workload::PutOne ? 1 : std::max<std::size_t>(settings_.keys, 1);
    for (std::size_t k = 0; k < keys; ++k) {
      s->measurements.push_back(fmt::format("k{}", k));
      s->keys.push_back(fmt::format("{}/k{}", kPrefix, k));
    }
    // A warm database: made here, holding a point of each key before the run
    if (settings_.warm != Warm::No && w != Workload::Delete) {
      auto created = raw_statement(plugin::create_database_statement(s->db));
      if (!created) return forward_error(created);
      auto warmed = warm_up(s->db, s->measurements);
      if (!warmed) {
        (void)raw_statement(plugin::drop_database_statement(s->db));
        return forward_error(warmed);
      }
    }
  } else {
    auto found = data_set(w);
    if (!found) return forward_error(found);
    data = *found;
    s->db = data->db;
    run.expected_rows = data->rows;
  }

  if (mode == Mode::Plugin) {
    // A storage of its own, dropping its new database when destroyed (which also discards
    // the deferred drops that deletes left in its timer)
    auto storage = make_storage(s->db, writes, writes);
    if (!storage) return forward_error(storage);
    s->storage = std::move(*storage);
    if (data && w != Workload::List) {
      auto selector = Selector::parse(data->selector);
      if (!selector) return forward_error(selector);
      s->selector = std::move(*selector);
    }
    if (settings_.warm != Warm::No && w != Workload::Delete) {
      auto warmed = warm_storage(host_io_, s, std::max<std::size_t>(concurrency, 1));
      if (!warmed) return forward_error(warmed);
    }
    switch (w) {
      case Workload::Put:
      case Workload::PutOne:
        run.op = [s](std::size_t i, std::size_t) { return plugin_sample(s, i, SampleKind::Put); };
        break;
      case Workload::Delete:
        run.op = [s](std::size_t i, std::size_t) {
          return plugin_sample(s, i, SampleKind::Delete);
        };
        break;
      case Workload::Latest:
      case Workload::Range:
        run.op = [s](std::size_t, std::size_t) { return plugin_query(s); };
        break;
      case Workload::List: run.op = [s](std::size_t, std::size_t) { return plugin_list(s); }; break;
      case Workload::Import: break;  // refused above: the tool runs it
    }
    run.finish = [s]() mutable {
      s->storage.reset();
      s.reset();
    };
    return run;
  }

  // Baseline: a database made by hand for writes, one connection per worker, and every
  // request target that does not depend on the time
  if (writes) {
    auto created = raw_statement(plugin::create_database_statement(s->db));
    if (!created) return forward_error(created);
  }
  for (std::size_t i = 0; i < concurrency; ++i) {
    s->connections.push_back(
        std::make_unique<RawConnection>(raw_io_.get_executor(), settings_.host, settings_.port));
  }
  s->write_target = target_of(settings_, "/write", {{"db", s->db}, {"precision", "ns"}});
  for (const auto& m : s->measurements) {
    s->lookup_targets.push_back(target_of(
        settings_, "/query", {{"db", s->db}, {"q", plugin::deletion_lookup_statement("", m)}}));
    s->delete_targets.push_back(
        target_of(settings_, "/query", {{"db", s->db}, {"q", plugin::delete_statement_head(m)}}));
    // The time goes after the encoded "<" and blank: strip nothing, since the digits need no
    // encoding
  }
  // The plug-in's reads ask for chunked answers: the same request, read whole here
  const std::string chunk_size = std::to_string(influx::InfluxDbClient::chunk_size());
  if (data) {
    s->query_target = target_of(
        settings_, "/query",
        {{"db", s->db}, {"q", data->statement}, {"chunked", "true"}, {"chunk_size", chunk_size}});
  }
  switch (w) {
    case Workload::Put:
    case Workload::PutOne: {
      if (mode == Mode::Raw) {
        run.op = [s](std::size_t i, std::size_t worker) { return raw_put(s, i, worker); };
        break;
      }
      // The points of each worker's writes: the same for all but an even split of the limit's
      std::vector<std::size_t> shares(concurrency, mode == Mode::Write64 ? kWritePoints : 1);
      if (mode == Mode::Limit) {
        if (points < concurrency)
          return fail("limit: {} writes for {} points", concurrency, points);
        for (std::size_t i = 0; i < concurrency; ++i)
          shares[i] = points / concurrency + (i < points % concurrency ? 1 : 0);
      }
      run.op = [s, shares = std::move(shares)](std::size_t, std::size_t worker) {
        return raw_write_points(s, worker, shares[worker]);
      };
      break;
    }
    case Workload::Delete:
      run.op = [s](std::size_t i, std::size_t worker) { return raw_delete(s, i, worker); };
      break;
    default: run.op = [s](std::size_t, std::size_t worker) { return raw_fetch(s, worker); }; break;
  }
  run.finish = [this, s, writes]() mutable {
    s->connections.clear();
    if (writes) (void)raw_statement(plugin::drop_database_statement(s->db));
    s.reset();
  };
  return run;
}

void Bench::drop_data() {
  // A drop that fails is ignored, and the data set is forgotten all the same. Prepared query runs
  // read these databases, so they have to be over; a later prepare() loads the data again.
  for (const auto& d : data_) (void)raw_statement(plugin::drop_database_statement(d->db));
  data_.clear();
}

}  // namespace ormix::bench
