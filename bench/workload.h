// The workloads of ormix-bench and the two ways of running each one: through the plug-in (its
// Storage interface, on a host executor, as the router drives it) and through the baseline
// client (the same HTTP requests per operation, with no plug-in logic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/hlc.h"
#include "host/plugin.h"
#include "model/error.h"
#include "model/plugin_api.h"

namespace ormix::bench {

// What one operation of a run does.
enum class Workload {
  Put,     // a put on one of K keys, in turn
  PutOne,  // a put, always on the same key
  Delete,  // a delete on one of K keys, in turn
  Latest,  // the newest value of each of K keys (a query without time range)
  Range,   // a time-range query answering N rows of one key
  List,    // the listing of the storage's N entries
  Import,  // ormix-storage import of N lines, beside the server's limits (not an operation)
};

// The workload's name on the command line and in reports ("put", "put1", "delete",
// "latest", "range", "list", "import"), and back; none for an unknown name.
std::string_view to_str(Workload w);
std::optional<Workload> workload_from_str(std::string_view name);

// Whether a run goes through the plug-in or the baseline client, or, for the put workloads,
// measures the server's own limit with the baseline client, with no lookup: one-point writes
// alone (Write1), writes of 64 points (Write64, each write standing for 64 operations), or the
// server's closed-loop limit for C puts in flight (Limit): C points spread evenly over K writes
// in flight, each point standing for one operation (ormix_bench_main.cc tries each K and keeps
// the best).
enum class Mode { Plugin, Raw, Write1, Write64, Limit };
inline constexpr std::size_t kModes = 5;
// "plugin", "raw", "write1", "write64", "limit", and back; none for an unknown name.
std::string_view to_str(Mode m);
std::optional<Mode> mode_from_str(std::string_view name);
// Whether `mode` runs workload `w`: the server's limits are those of puts; import runs no mode
// of its own (ormix_bench_main.cc runs the tool).
bool runs(Mode mode, Workload w);
// Points in one write of Write64.
inline constexpr std::size_t kWritePoints = 64;

// What the database of a put run holds before its measured operations: nothing (No), a point
// of each key written just before (Yes), or a point of each key written a shard group earlier
// (PastShard: 8 days back, beyond the default 7-day group), so that the measured puts are the
// first of their keys in the shard they land in while the database knows the keys. When warm,
// a plug-in run's storage also puts each key once (at the same time) before the run, so that
// it knows their deletion times, as a storage that has run for a while.
enum class Warm { No, Yes, PastShard };
// "no", "yes", "past-shard", and back; none for an unknown name.
std::string_view to_str(Warm w);
std::optional<Warm> warm_from_str(std::string_view name);

// The settings shared by every run of a process.
struct BenchSettings {
  std::string url;   // the server, http://<IPv4 address>:<port>
  std::string host;  // its address and port, read from `url`
  std::uint16_t port = 0;
  std::string plugin_path;       // the plug-in library to load
  std::size_t keys = 100;        // K: keys of put, delete and latest; measurements of list
  std::size_t rows = 100000;     // N: rows of range and list
  std::size_t payload = 16;      // bytes of each value
  std::size_t host_threads = 2;  // threads of the host executor that drives the plug-in
  std::string db_prefix;         // databases are named db_prefix + a suffix
  bool compression = false;      // the volume asks for compressed answers (`compression`)
  std::string deletion_lookup;   // the storages' `deletion_lookup`; empty: the default
  Warm warm = Warm::No;          // what the databases of put runs hold before they start
};

// What one operation delivered: the rows handed to the caller (plug-in queries) and the
// bytes of the answer (baseline queries).
struct OpOutcome {
  std::size_t rows = 0;
  std::size_t bytes = 0;
  std::size_t ops = 1;  // the operations it stands for (the points of a write of many)
};

// The operation of a run: the `index`th operation, run by worker `worker`. Completes with
// what it delivered, or its failure.
using Operation =
    std::function<boost::asio::awaitable<Result<OpOutcome>>(std::size_t index, std::size_t worker)>;

// A prepared run: its operation, what each operation should deliver, and what it leaves to
// undo once it is over.
struct PreparedRun {
  Operation op;
  std::size_t expected_rows = 0;  // rows each operation delivers (0: none checked)
  std::function<void()> finish;   // releases what the run set up; blocking
};

// Holds the plug-in, its volume, the executors, and the data sets of the query workloads.
// Used from one thread (the driver's); the operations it hands out run on its executors.
class Bench {
 public:
  // Loads the plug-in, creates its volume on the server, and checks the baseline's line
  // format against the plug-in's own point layout.
  static Result<std::unique_ptr<Bench>> start(BenchSettings settings);
  ~Bench();

  // Prepares a run of `w` in `mode` with `concurrency` workers: for puts and deletes, a new
  // database (a storage of its own in plug-in mode), holding a point of each key first when the
  // settings ask for a warm one (put workloads only); for queries, the workload's data set,
  // written on first use. In Limit mode the workers are the writes in flight and carry `points`
  // points between them, split evenly (each write carries points / concurrency, those of the
  // first points % concurrency workers one more).
  Result<PreparedRun> prepare(Workload w, Mode mode, std::size_t concurrency,
                              std::size_t points = 0);

  // The executor that runs `mode`'s workers.
  boost::asio::io_context& executor(Mode mode) { return mode == Mode::Plugin ? host_io_ : raw_io_; }

  // Drops the data sets' databases.
  void drop_data();

 private:
  explicit Bench(BenchSettings settings);

  struct DataSet;
  Result<const DataSet*> data_set(Workload w);
  Result<std::unique_ptr<Storage>> make_storage(const std::string& db, bool create, bool drop);
  // Runs `op` on the raw executor and waits for it.
  template <class T>
  T wait(boost::asio::io_context& io, boost::asio::awaitable<T> op);
  // Runs one statement through a connection of its own; fails unless the server accepts it.
  Result<void> raw_statement(const std::string& statement);
  Result<void> raw_write(const std::string& db, const std::string& lines);
  // Writes one put of each of `measurements` into `db` at the time that the settings' warm
  // state asks for, in writes of at most kBatchLines lines.
  Result<void> warm_up(const std::string& db, const std::vector<std::string>& measurements);

  BenchSettings settings_;
  std::shared_ptr<host::Plugin> plugin_;
  std::unique_ptr<Volume> volume_;
  host::HybridClock clock_;
  boost::asio::io_context host_io_;
  boost::asio::io_context raw_io_;
  std::vector<std::thread> threads_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      host_work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> raw_work_;
  std::vector<std::unique_ptr<DataSet>> data_;
  std::size_t runs_ = 0;
};

}  // namespace ormix::bench
