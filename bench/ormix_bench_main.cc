// ormix-bench: drives the built plug-in, loaded through the host's loader, against an InfluxDB
// server, and runs the same HTTP requests through a minimal baseline client beside it, then
// prints one line per run (throughput, latency, CPU of both sides, memory, connections) and the
// ratio of each plug-in figure to its baseline from the same invocation.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "bench/probe.h"
#include "bench/workload.h"
#include "host/plugin.h"
#include "host/tool.h"
#include "model/config.h"
#include "model/log.h"

namespace {

namespace net = boost::asio;
using namespace ormix;
using namespace ormix::bench;
using Clock = std::chrono::steady_clock;

// Passed to fail() as an argument of "{}", so the text itself is not read as a format string. Both
// --help and a wrong command line end in this text on standard error with exit status 2.
constexpr const char* kUsage = R"(usage: ormix-bench --url http://ADDRESS:PORT [options]
  --workload LIST     put,put1,delete,latest,range,list,import (default put); import runs
                      ormix-storage import of N lines (-n, default 100000 with -d) with C puts
                      in flight (--jobs C), beside the server's limits for C puts in flight
                      (write1 at C, limit at C) and for one write of 64 points (write64 at 1)
  --mode LIST         of plugin, raw, write1, write64, limit; both (plugin,raw, the default) or
                      all (plugin,raw,write1,write64,limit; runs alternate: plugin, raw, plugin,
                      raw, ...). write1, write64 and limit give the server's own limits for the
                      put workloads, no lookup: one-point writes alone, writes of 64 points
                      (each counted as 64 operations), and the closed-loop limit for C puts in
                      flight: the best of C points spread over K writes in flight (K = 1, 2,
                      4, 8 up to C; each point counted as an operation; each K gets an equal
                      share of the run's seconds, or of its N operations), reported with the
                      split that won as BxK (B points per write; C/K when uneven)
  --deletion-lookup L the plug-in storages' deletion_lookup: cached or always (default: the
                      plug-in's default); runs of plugin mode are reported as plugin_always
                      with always
  --repeat R          runs of each mode per workload and concurrency (default 2)
  -c, --concurrency LIST  operations in flight, e.g. 1,8,32 (default 1)
  -n, --ops N         operations per run (default 2000)
  -d, --duration S    seconds per run instead (ends at N operations when both are given)
  --keys K            keys of put, delete and latest (default 100)
  --warm W            what the database of each put or put1 run holds before it starts: no
                      (nothing, the default), yes (a point of each key, written just before;
                      in plugin mode each key is also put once through the run's storage,
                      which then knows their deletion times), past-shard (the same 8 days
                      back, in the shard group before the one the run's puts land in)
  --rows N            rows answered by range and list (default 100000)
  --payload B         bytes of each value (default 16)
  --host-threads T    threads of the host executor (default 2)
  --server-pid PID    the server's process, for its CPU time per operation
  --rss-at LIST       operation counts at which to print the process's RSS, e.g. 100000,1000000
  --csv FILE          also append each run to FILE as CSV (header written when FILE is new)
  --plugin PATH       the plug-in library (default: the one built in this tree)
  --keep-data yes     leave the query workloads' databases on the server at the end
  --compression on    the plug-in's volume asks for gzip-compressed answers (default off)
)";

// The figures of one run.
struct Report {
  Workload workload;
  Mode mode;
  std::string label;  // the mode, and the plug-in's deletion lookup when "always"
  // Operations in flight as the user asked for them. In Limit mode this is the number of points in
  // flight, while the number of workers is the K of the split.
  std::size_t concurrency = 0;
  // Counts operations, not requests: a write that carries several points adds as many as its
  // outcome says, and a failed request adds one.
  std::size_t ops = 0;
  std::size_t errors = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  // A total over the run in microseconds, with the connection sampler's own share taken off;
  // per_op() turns it into a figure per operation.
  double client_cpu_us = 0;
  // Empty without --server-pid, or when either of the two readings around the run gave nothing.
  // The printed line then shows "-" and the CSV an empty column.
  std::optional<double> server_cpu_us;
  std::uint64_t rss_before = 0;
  std::uint64_t peak_rss = 0;
  std::size_t connections = 0;
  // Whole-number quotient of the run's rows by its operations, so a fraction is dropped.
  std::size_t rows_per_op = 0;
  std::size_t bytes_per_op = 0;
  std::uint64_t wire_bytes = 0;  // received over the run's connections to the server
  std::size_t keys = 0;          // the keys of put, put1, delete and latest (0: another)
  std::string warm;              // what the database held before (put workloads; else empty)
  std::string split;             // limit: the split that won, "BxK" or "C/K"
  std::string splits;            // limit: each split tried, with its points per second

  double ops_per_s() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
  double per_op(double total) const { return ops ? total / static_cast<double>(ops) : 0; }
  // Both values are unsigned, so a peak below the starting size is answered with 0 here instead of
  // a wrapped, huge difference.
  double rss_growth() const {
    return peak_rss > rss_before ? static_cast<double>(peak_rss - rss_before) : 0;
  }
};

// The parsed command line. run_limit and run_imports take copies and change the copies' ops and
// duration, so the caller's settings stay the same for the next run.
struct Options {
  BenchSettings settings;
  std::vector<Workload> workloads{Workload::Put};
  std::vector<Mode> modes{Mode::Plugin, Mode::Raw};
  std::size_t repeat = 2;
  std::vector<std::size_t> concurrency{1};
  // Requests per run. SIZE_MAX stands for "no count given, the duration alone ends the run", and
  // run_limit and run_imports test for that value.
  std::size_t ops = 2000;
  std::optional<double> duration;
  std::optional<int> server_pid;
  std::vector<std::size_t> rss_at;
  std::string csv;
  bool keep_data = false;
};

// Cuts a comma-separated list and drops empty parts: "a,,b" gives "a" and "b". A list of commas
// alone gives an empty vector, which callers that need a value must check.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    // Steps past the comma. After the last part, start becomes size + 1, which ends the loop even
    // when the text is empty.
    start = comma + 1;
  }
  return out;
}

// Digits only, checked before std::stoull, which by itself would skip leading blanks, take a sign
// ("-1" would wrap to a huge value) and ignore trailing text.
std::optional<std::size_t> number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  try {
    // Throws when the digits do not fit, which becomes the same empty answer as text that is no
    // number.
    return static_cast<std::size_t>(std::stoull(text));
  } catch (...) {
    return std::nullopt;
  }
}

// Walks the arguments in pairs of option and value, then checks the URL. Later options overwrite
// earlier ones, and the first bad one ends the parse with an error for main to print.
Result<Options> parse_options(int argc, char** argv) {
  Options o;
  // The plug-in of this build tree: the benchmark is never installed, and runs from its tree
  o.settings.plugin_path = ORMIX_BENCH_PLUGIN;
  // The process id keeps the database names of two benchmarks running at once on the same machine
  // apart.
  o.settings.db_prefix = fmt::format("ormix_bench_{}", ::getpid());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help travels as an error, since the result has no other way to say "stop here". It must come
    // before the next check, because -h has no value after it.
    if (arg == "-h" || arg == "--help") return fail("{}", kUsage);
    if (i + 1 >= argc) return fail("{} needs a value\n{}", arg, kUsage);
    // Takes the value and moves i onto it, so the loop's own step goes to the next option.
    const std::string value = argv[++i];
    auto count = [&]() -> Result<std::size_t> {
      auto n = number(value);
      if (!n) return fail("{} needs a whole number, not `{}`", arg, value);
      return *n;
    };
    // Zero is refused: with a concurrency of 0 no worker would start, nobody would fulfil the
    // promise that run_once waits for, and limit_splits would give no split to divide by.
    auto counts = [&]() -> Result<std::vector<std::size_t>> {
      std::vector<std::size_t> out;
      for (const auto& part : split(value)) {
        auto n = number(part);
        if (!n || *n == 0) return fail("{} needs positive whole numbers, not `{}`", arg, value);
        out.push_back(*n);
      }
      if (out.empty()) return fail("{} needs a value", arg);
      return out;
    };
    Result<void> ok;
    if (arg == "--url") {
      o.settings.url = value;
    } else if (arg == "--workload") {
      o.workloads.clear();
      for (const auto& name : split(value)) {
        auto w = workload_from_str(name);
        if (!w) return fail("unknown workload `{}`", name);
        o.workloads.push_back(*w);
      }
    } else if (arg == "--mode") {
      o.modes.clear();
      for (const auto& name : split(value)) {
        if (name == "both" || name == "all") {
          // "all" begins with the same pair as "both" and adds the three server limits after it.
          // The order in this vector is the order in which run_all alternates the modes in each
          // round.
          o.modes.insert(o.modes.end(), {Mode::Plugin, Mode::Raw});
          if (name == "all")
            o.modes.insert(o.modes.end(), {Mode::Write1, Mode::Write64, Mode::Limit});
          continue;
        }
        auto m = mode_from_str(name);
        if (!m)
          return fail("--mode takes plugin, raw, write1, write64, limit, both or all, not `{}`",
                      name);
        o.modes.push_back(*m);
      }
      // Reached for a value such as ",", which split() turns into no parts at all.
      if (o.modes.empty()) return fail("--mode needs a value");
    } else if (arg == "--deletion-lookup") {
      if (value != "cached" && value != "always") {
        return fail("--deletion-lookup is cached or always, not `{}`", value);
      }
      o.settings.deletion_lookup = value;
    } else if (arg == "-c" || arg == "--concurrency") {
      auto c = counts();
      if (!c) return std::unexpected(c.error());
      o.concurrency = *c;
    } else if (arg == "--rss-at") {
      auto c = counts();
      if (!c) return std::unexpected(c.error());
      o.rss_at = *c;
    } else if (arg == "-d" || arg == "--duration") {
      try {
        o.duration = std::stod(value);
      } catch (...) {
        return fail("--duration needs seconds, not `{}`", value);
      }
    } else if (arg == "--compression") {
      if (value != "on" && value != "off") {
        return fail("--compression is on or off, not `{}`", value);
      }
      o.settings.compression = value == "on";
    } else if (arg == "--warm") {
      auto warm = warm_from_str(value);
      if (!warm) return fail("--warm is no, yes or past-shard, not `{}`", value);
      o.settings.warm = *warm;
    } else if (arg == "--keep-data") {
      // Any value but "yes" means that the databases are dropped at the end.
      o.keep_data = value == "yes";
    } else if (arg == "--csv") {
      o.csv = value;
    } else if (arg == "--plugin") {
      o.settings.plugin_path = value;
    } else {
      auto n = count();
      if (!n) return std::unexpected(n.error());
      // A zero is raised to 1 here and for --keys and --rows, while --ops and --payload take it as
      // given.
      if (arg == "--repeat") o.repeat = std::max<std::size_t>(*n, 1);
      else if (arg == "-n" || arg == "--ops") o.ops = *n;
      else if (arg == "--keys") o.settings.keys = std::max<std::size_t>(*n, 1);
      else if (arg == "--rows") o.settings.rows = std::max<std::size_t>(*n, 1);
      else if (arg == "--payload") o.settings.payload = *n;
      else if (arg == "--host-threads") o.settings.host_threads = *n;
      else if (arg == "--server-pid") o.server_pid = static_cast<int>(*n);
      else return fail("unknown option {}\n{}", arg, kUsage);
    }
  }
  if (o.settings.url.empty()) return fail("--url is required\n{}", kUsage);
  // The raw arguments are searched because o.ops alone cannot tell a default of 2000 from a 2000
  // that the user typed. With "-d 10" the count is lifted to SIZE_MAX; with "-d 10 -n 500" the run
  // ends at whichever bound comes first.
  if (o.duration && !std::any_of(argv + 1, argv + argc, [](const char* a) {
        return std::string(a) == "-n" || std::string(a) == "--ops";
      })) {
    o.ops = SIZE_MAX;
  }
  // An explicit port is required because the connection and byte counters pick out the server's
  // connections by that port.
  auto url = boost::urls::parse_absolute_uri(o.settings.url);
  if (!url || url->scheme() != "http" || !url->has_port()) {
    return fail("--url must be http://ADDRESS:PORT, not `{}`", o.settings.url);
  }
  o.settings.host = url->host_address();
  o.settings.port = url->port_number();
  return o;
}

// Latencies counted in buckets 1% wide from 1 µs up, so that a run of any length keeps the
// same few kilobytes (a soak of a million operations must not grow the process itself).
class LatencyHistogram {
 public:
  // The bucket is the logarithm of the latency to base 1.01. For 100 µs that is 4.605 / 0.00995 =
  // 462.8, so bucket 462. Values up to 1 µs go to bucket 0, which keeps the logarithm from going
  // negative before the cast to an unsigned index.
  void add(double us) {
    const double index = us <= 1 ? 0 : std::log(us) / std::log(kGrowth);
    // Latencies beyond the last bucket are counted in it, so a very slow operation is still part
    // of the count but is reported as the top of the scale.
    ++buckets_[std::min(static_cast<std::size_t>(index), buckets_.size() - 1)];
    ++count_;
  }
  // Relies on both histograms having the same number of buckets, which holds as the size is set
  // once by the member's initializer.
  void merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
  }
  std::size_t count() const { return count_; }
  // The latency below which a share `p` of the operations fall (the middle of its bucket).
  double percentile(double p) const {
    if (count_ == 0) return 0;
    // The rank counts from 1, so empty buckets at the low end are never taken for the answer. With
    // 2000 operations, p = 0.99 gives 0.99 * 1999 = 1979.01, so rank 1980, and p = 0.50 gives rank
    // 1000.
    const auto rank = static_cast<std::uint64_t>(p * static_cast<double>(count_ - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      // Half a step above the bucket's lower edge on the logarithmic scale: bucket 462 answers
      // 1.01^462.5, about 99.7 µs, for a latency of 100 µs.
      if (seen >= rank) return std::pow(kGrowth, static_cast<double>(i) + 0.5);
    }
    // For p up to 1 the rank is at most count_, so the loop finds it first while the buckets add
    // up to count_.
    return std::pow(kGrowth, static_cast<double>(buckets_.size()));
  }

 private:
  static constexpr double kGrowth = 1.01;
  // Parentheses matter: braces around 2100 would make a vector of one element. The 2100 counters
  // of 8 bytes take 16,800 bytes per worker, whatever the length of the run.
  std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(2100);  // to about 20 minutes
  std::size_t count_ = 0;
};

// The state of the workers of one run.
struct Workers {
  // Called with the index of the request and the number of the worker, and awaited by work().
  Operation op;
  // Bounds the requests handed out, not the points that they carry.
  std::size_t limit = 0;
  // Looked at before a request starts, so requests already in flight run to their end and the run
  // lasts a little longer than asked.
  std::optional<Clock::time_point> deadline;
  // Zero switches the check of the delivered rows off.
  std::size_t expected_rows = 0;
  std::vector<std::size_t> rss_at;
  // The next index to hand out. Each worker that stops has taken one index past the end, so the
  // final value is no count of finished requests.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> errors{0};
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> rows{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> ops{0};          // the operations that the requests stood for
  // Each worker writes to its own element, so timing a request takes no lock. The vector must not
  // be resized once the workers run, as each holds a reference into it.
  std::vector<LatencyHistogram> latencies;  // per worker
  // Guards first_error, and keeps the rss_at lines of different workers from mixing.
  std::mutex mutex;
  std::optional<std::string> first_error;
  Workload workload = Workload::Put;
  Mode mode = Mode::Plugin;
  // Fulfilled once, by the worker that brings running to 0.
  std::promise<void> done;
};

// The loop of one worker: take an index, await the operation, record its figures, and start again,
// which keeps one request in flight per worker. The shared pointer is taken by value so that the
// coroutine's frame keeps the state alive even when run_once returns before this detached
// coroutine has been destroyed.
net::awaitable<void> work(std::shared_ptr<Workers> w, std::size_t worker) {
  auto& latencies = w->latencies[worker];
  for (;;) {
    // The atomic step gives each index to one worker only, so no request is done twice or left
    // out.
    const std::size_t i = w->next.fetch_add(1);
    if (i >= w->limit || (w->deadline && Clock::now() >= *w->deadline)) break;
    const auto start = Clock::now();
    auto outcome = co_await w->op(i, worker);
    // Failed requests are timed too, so the percentiles cover every request of the run, and a
    // request of many points counts as one latency.
    latencies.add(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::optional<std::string> failure;
    w->ops += outcome ? outcome->ops : 1;
    if (!outcome) {
      failure = outcome.error().to_string();
    } else {
      w->rows += outcome->rows;
      w->bytes += outcome->bytes;
      // Compares rows only when the operation reported no bytes. An outcome with bytes is measured
      // by its size and its row count is not held against the expectation.
      if (w->expected_rows && outcome->bytes == 0 && outcome->rows != w->expected_rows) {
        failure = fmt::format("{} rows delivered, {} expected", outcome->rows, w->expected_rows);
      }
    }
    // A wrong number of rows counts as an error just like a failed request, but only the first
    // message is kept, so a failing server does not flood the output.
    if (failure) {
      ++w->errors;
      std::lock_guard lock(w->mutex);
      if (!w->first_error) w->first_error = std::move(failure);
    }
    // Here i + 1 is the number of requests handed out up to this one. With several workers, some
    // earlier requests may still be in flight when the memory is read.
    if (std::find(w->rss_at.begin(), w->rss_at.end(), i + 1) != w->rss_at.end()) {
      std::lock_guard lock(w->mutex);
      fmt::print("rss_at {} {} c={} ops={} rss={:.1f}MB\n", to_str(w->workload), to_str(w->mode),
                 w->latencies.size(), i + 1, static_cast<double>(rss_bytes()) / 1e6);
      std::fflush(stdout);
    }
  }
  // The decrement comes after this worker's last write to the shared state, so run_once can read
  // all the histograms without a lock once the future is ready.
  if (--w->running == 0) w->done.set_value();
}

// One run of `workload` in `mode` with `c` operations in flight: `c` workers, or in Limit mode
// `requests` workers whose writes carry the `c` points between them.
Result<Report> run_once(Bench& bench, const Options& o, Workload workload, Mode mode, std::size_t c,
                        std::size_t requests = 0) {
  const bool limit = mode == Mode::Limit;
  const std::size_t workers = limit ? requests : c;
  // Limit mode passes two numbers, the writes in flight and the points spread over them. In the
  // other modes the concurrency is the number of workers itself.
  auto prepared =
      limit ? bench.prepare(workload, mode, workers, c) : bench.prepare(workload, mode, c);
  if (!prepared) return forward_error(prepared);
  auto w = std::make_shared<Workers>();
  w->op = std::move(prepared->op);
  w->limit = o.ops;
  w->expected_rows = prepared->expected_rows;
  w->rss_at = o.rss_at;
  w->workload = workload;
  w->mode = mode;
  // Sized before the workers start, since each takes a reference to its own element.
  w->latencies.resize(workers);
  // Set to the full number before the first worker is spawned. Counting up while spawning could
  // let a quick worker reach 0 and end the run early.
  w->running = workers;

  Report r{
      .workload = workload, .mode = mode, .label = std::string(to_str(mode)), .concurrency = c};
  if (mode == Mode::Plugin && o.settings.deletion_lookup == "always") r.label += "_always";
  if (workload == Workload::Put || workload == Workload::Delete || workload == Workload::Latest)
    r.keys = o.settings.keys;
  if (workload == Workload::PutOne) r.keys = 1;
  if (workload == Workload::Put || workload == Workload::PutOne) r.warm = to_str(o.settings.warm);
  // Comes after prepare(), so memory used for a while during preparation does not count as this
  // run's peak.
  reset_peak_rss();
  r.rss_before = rss_bytes();
  ConnectionCounter connections(o.settings.port);
  const std::uint64_t wire_before = received_bytes(o.settings.port);
  const auto server_before = o.server_pid ? other_process_cpu_us(*o.server_pid) : std::nullopt;
  // Read late, just before the clock starts, so that the readings above it are not charged to the
  // run.
  const double cpu_before = process_cpu_us();
  const auto start = Clock::now();
  if (o.duration) {
    w->deadline = start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(*o.duration));
  }

  // Run the workers and wait for the last one
  auto finished = w->done.get_future();
  for (std::size_t i = 0; i < workers; ++i)
    net::co_spawn(bench.executor(mode), work(w, i), net::detached);
  // Blocks the calling thread, so the executor of the mode must be run by other threads or the
  // workers would never proceed.
  finished.wait();

  // Taken first after the wait, so the time spent collecting the remaining figures does not lower
  // the rate.
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t wire_after = received_bytes(o.settings.port);
  // A later total below the earlier one gives 0, where the unsigned difference would wrap.
  r.wire_bytes = wire_after > wire_before ? wire_after - wire_before : 0;
  // The sampler is stopped before the process's CPU time is read, so that all of its CPU time lies
  // inside the interval from which sampler_cpu is subtracted below.
  auto [opened, sampler_cpu] = connections.stop();
  const double cpu_after = process_cpu_us();
  const auto server_after = o.server_pid ? other_process_cpu_us(*o.server_pid) : std::nullopt;
  // Read before the histograms are merged, so that the merged one does not add to the peak.
  r.peak_rss = peak_rss_bytes();
  r.connections = opened;
  r.client_cpu_us = cpu_after - cpu_before - sampler_cpu;
  if (server_before && server_after) r.server_cpu_us = *server_after - *server_before;
  LatencyHistogram all;
  for (const auto& l : w->latencies) all.merge(l);
  r.ops = w->ops.load();
  r.errors = w->errors.load();
  r.p50_us = all.percentile(0.50);
  r.p99_us = all.percentile(0.99);
  if (r.ops) {
    r.rows_per_op = w->rows.load() / r.ops;
    r.bytes_per_op = w->bytes.load() / r.ops;
  }
  if (w->first_error)
    fmt::print(stderr, "ormix-bench: {} {} c={}: {} failed; first: {}\n", to_str(workload),
               to_str(mode), c, r.errors, *w->first_error);
  // Called after the figures have been read, so its cost is not part of them.
  prepared->finish();
  std::fflush(stdout);
  return r;
}

// The splits of the server's limit for `c` puts in flight: K = 1, 2, 4, 8 writes in flight, as
// long as each carries a point at least.
std::vector<std::size_t> limit_splits(std::size_t c) {
  // For c = 6 this gives 1, 2 and 4. For any c of at least 1 the result holds 1, which run_limit
  // relies on when it divides by the number of splits and dereferences the best report.
  std::vector<std::size_t> out;
  for (std::size_t k : {1, 2, 4, 8}) {
    if (k <= c) out.push_back(k);
  }
  return out;
}

// How `c` points go over `k` writes: "BxK" (B points in each of the K), or "C/K" when uneven.
std::string split_name(std::size_t c, std::size_t k) {
  // For example 32 points over 4 writes are "8x4", and 6 points over 4 writes are "6/4".
  return c % k == 0 ? fmt::format("{}x{}", c / k, k) : fmt::format("{}/{}", c, k);
}

// The server's closed-loop limit for `c` puts in flight: a run of each split in turn, each with
// an equal share of the run's seconds or operations (points), the one of most points per second
// kept and named; the others are listed beside it.
Result<Report> run_limit(Bench& bench, const Options& o, Workload workload, std::size_t c) {
  const auto splits = limit_splits(c);
  Options share = o;
  // With four splits, a run of 10 seconds becomes four runs of 2.5 seconds.
  if (o.duration) share.duration = *o.duration / static_cast<double>(splits.size());
  std::optional<Report> best;
  std::string tried;
  for (std::size_t k : splits) {
    // Writes of about c / k points each: as many as carry the split's share of the operations
    if (o.ops != SIZE_MAX) {
      // With 2000 operations, c = 32 and four splits, each split gets 500 points. For k = 4 a
      // write carries 8 points, and (500 * 4 + 31) / 32 rounds up to 63 writes, or 504 points.
      // With no count given this is skipped: ops stays SIZE_MAX and the duration ends the split.
      const std::size_t points = o.ops / splits.size();
      share.ops = std::max<std::size_t>((points * k + c - 1) / c, 1);
    }
    auto report = run_once(bench, share, workload, Mode::Limit, c, k);
    if (!report) return report;
    // One failed write discards the whole figure, since a rate that includes failures would not be
    // a limit to compare with.
    if (report->errors) return fail("limit {}: {} writes failed", split_name(c, k), report->errors);
    if (!tried.empty()) tried += ',';
    // Has to come before the report is moved into best below.
    tried += fmt::format("{}:{:.0f}", split_name(c, k), report->ops_per_s());
    // Strictly greater, so on a tie the split tried first stays, which is the one with fewer
    // writes in flight.
    if (!best || report->ops_per_s() > best->ops_per_s()) {
      best = std::move(*report);
      best->split = split_name(c, k);
    }
  }
  best->splits = std::move(tried);
  return std::move(*best);
}

// These 20 columns must keep the order and number of the fields in append_csv's format string. The
// tried splits are not among them; their list holds commas of its own.
constexpr const char* kCsvHeader =
    "workload,mode,concurrency,ops,errors,seconds,ops_per_s,p50_us,p99_us,client_cpu_us_per_op,"
    "server_cpu_us_per_op,peak_rss_mb,rss_growth_mb,connections,rows_per_op,answer_bytes_per_op,"
    "wire_bytes_per_op,split,keys,warm";

// Millions of bytes, not MiB.
double mb(double bytes) { return bytes / 1e6; }

// The fixed part has the same fields for each run. What follows is printed only when it has a
// value, apart from the bytes on the wire, so a script that reads these lines should go by the
// field names.
void print_report(const Report& r) {
  std::string server = r.server_cpu_us ? fmt::format("{:.1f}us", r.per_op(*r.server_cpu_us)) : "-";
  fmt::print(
      "run {:<6} {:<6} c={:<3} ops={:<7} err={} ops/s={:<9.1f} p50={:.0f}us p99={:.0f}us "
      "client_cpu/op={:.1f}us server_cpu/op={} peak_rss={:.1f}MB rss_growth={:.1f}MB conns={}",
      to_str(r.workload), r.label, r.concurrency, r.ops, r.errors, r.ops_per_s(), r.p50_us,
      r.p99_us, r.per_op(r.client_cpu_us), server, mb(static_cast<double>(r.peak_rss)),
      mb(r.rss_growth()), r.connections);
  if (r.rows_per_op) fmt::print(" rows/op={}", r.rows_per_op);
  if (r.bytes_per_op) fmt::print(" answer={:.2f}MB", mb(static_cast<double>(r.bytes_per_op)));
  fmt::print(" wire_in/op={:.3f}MB", mb(r.per_op(static_cast<double>(r.wire_bytes))));
  if (r.keys) fmt::print(" keys={}", r.keys);
  if (!r.warm.empty()) fmt::print(" warm={}", r.warm);
  if (!r.split.empty()) fmt::print(" split={} splits={}", r.split, r.splits);
  fmt::print("\n");
  std::fflush(stdout);
}

// Opens and closes the file for each run, so the rows written so far survive when a later run ends
// the process. An empty path means that --csv was not given.
void append_csv(const std::string& path, const Report& r) {
  if (path.empty()) return;
  // Must be tested before the stream below is opened, because opening it for appending creates the
  // file.
  const bool fresh = !std::ifstream(path).good();
  std::ofstream out(path, std::ios::app);
  if (fresh) out << kCsvHeader << "\n";
  // A missing server CPU time or key count leaves its column empty but keeps its comma, so the
  // columns still line up with the header.
  out << fmt::format(
      "{},{},{},{},{},{:.3f},{:.1f},{:.0f},{:.0f},{:.2f},{},{:.1f},{:.1f},{},{},{},{:.0f},{},{},{}"
      "\n",
      to_str(r.workload), r.label, r.concurrency, r.ops, r.errors, r.seconds, r.ops_per_s(),
      r.p50_us, r.p99_us, r.per_op(r.client_cpu_us),
      r.server_cpu_us ? fmt::format("{:.1f}", r.per_op(*r.server_cpu_us)) : "",
      mb(static_cast<double>(r.peak_rss)), mb(r.rss_growth()), r.connections, r.rows_per_op,
      r.bytes_per_op, r.per_op(static_cast<double>(r.wire_bytes)), r.split,
      r.keys ? std::to_string(r.keys) : "", r.warm);
}

// The totals of the runs of one mode.
struct Totals {
  // Operations and seconds are summed and divided later, which weights each run by its length:
  // 1000 operations in 1 s and 1000 in 3 s give 500 per second, not the mean of 1000 and 333.
  std::size_t ops = 0;
  double seconds = 0;
  double client_cpu_us = 0;
  std::optional<double> server_cpu_us;
  std::vector<double> p50;
  std::size_t connections = 0;
  double rss_growth = 0;
  std::size_t bytes_per_op = 0;
  std::string splits;  // limit: the split that won each run

  void add(const Report& r) {
    if (!r.split.empty()) splits += (splits.empty() ? "" : ",") + r.split;
    ops += r.ops;
    seconds += r.seconds;
    client_cpu_us += r.client_cpu_us;
    // Stays empty until a run brings a figure, so "not measured" remains different from 0.
    if (r.server_cpu_us) server_cpu_us = server_cpu_us.value_or(0) + *r.server_cpu_us;
    p50.push_back(r.p50_us);
    // Connections, memory growth and answer size keep the highest value of the runs, as a sum over
    // runs would say nothing about one of them.
    connections = std::max(connections, r.connections);
    rss_growth = std::max(rss_growth, r.rss_growth());
    bytes_per_op = std::max(bytes_per_op, r.bytes_per_op);
  }
  double ops_per_s() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
  double per_op_cpu() const { return ops ? client_cpu_us / static_cast<double>(ops) : 0; }
  // Sorts the stored values in place, which is why it is not const. With an even number of runs it
  // takes the upper of the middle two: 90 and 110 give 110.
  double median_p50() {
    std::sort(p50.begin(), p50.end());
    return p50.empty() ? 0 : p50[p50.size() / 2];
  }
};

// The plug-in's figures beside the baseline's, from the runs of one workload and concurrency.
// With the server's limits when they ran: each mode's operations per second over theirs.
void print_ratio(const Options& o, Workload workload, std::size_t c,
                 const std::string& plugin_label, Totals (&totals)[kModes]) {
  // The array is indexed by the numeric value of Mode, so each mode's value must stay below
  // kModes.
  Totals& plugin = totals[static_cast<std::size_t>(Mode::Plugin)];
  Totals& raw = totals[static_cast<std::size_t>(Mode::Raw)];
  // A baseline of 0, as when none of its runs succeeded, prints a ratio of 0 instead of dividing
  // by it.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  fmt::print("ratio {:<6} c={:<3} {}/raw ops/s={:.3f} p50={:.3f} client_cpu/op={:.3f}",
             to_str(workload), c, plugin_label, ratio(plugin.ops_per_s(), raw.ops_per_s()),
             ratio(plugin.median_p50(), raw.median_p50()),
             ratio(plugin.per_op_cpu(), raw.per_op_cpu()));
  for (Mode limit : {Mode::Write1, Mode::Write64, Mode::Limit}) {
    const Totals& server = totals[static_cast<std::size_t>(limit)];
    // A limit that was not asked for, or whose runs gave no operations, is left out of the line.
    if (server.ops == 0) continue;
    fmt::print(" {0}/{1} ops/s={2:.3f} raw/{1} ops/s={3:.3f}", plugin_label, to_str(limit),
               ratio(plugin.ops_per_s(), server.ops_per_s()),
               ratio(raw.ops_per_s(), server.ops_per_s()));
    if (limit == Mode::Limit) fmt::print(" limit_splits={}", server.splits);
  }
  if (plugin.server_cpu_us && plugin.ops && *plugin.server_cpu_us > 0) {
    fmt::print(" client_cpu/server_cpu={:.1f}%",
               100.0 * plugin.client_cpu_us / *plugin.server_cpu_us);
  }
  fmt::print(" conns plugin={} raw={}", plugin.connections, raw.connections);
  if (workload == Workload::Put || workload == Workload::PutOne) {
    fmt::print(" keys={} warm={}", workload == Workload::Put ? o.settings.keys : 1,
               to_str(o.settings.warm));
  }
  // Up to C answers are in memory at once
  if (raw.bytes_per_op >= 1000000) {
    // Growth as a share of c whole answers: 64 MB of growth with 8 in flight and answers of 10 MB
    // gives 0.80. Answers under a million bytes are passed over.
    fmt::print(
        " rss_growth/(C*answer)={:.2f}",
        plugin.rss_growth / (static_cast<double>(c) * static_cast<double>(raw.bytes_per_op)));
  }
  fmt::print("\n");
  std::fflush(stdout);
}

// Lines of an import run when -n is not given.
constexpr std::size_t kImportLines = 100000;

// One run of `ormix-storage import` (the tool's own code, in this process) of `lines` lines of
// export's form on K keys, one point a millisecond, with `jobs` puts in flight, into a
// database of its own, dropped at the end. Its rate is that of the tool's summary line: from
// the first line read to the last put done.
Result<Report> run_import(const Options& o, std::size_t lines, std::size_t jobs,
                          std::size_t round) {
  // The round is part of the name, so each import has its own database and its own directory for
  // the data and the configuration.
  const std::string db = fmt::format("{}_import{}", o.settings.db_prefix, round);
  const std::string dir = fmt::format("{}/{}", std::filesystem::temp_directory_path().string(), db);
  std::filesystem::create_directories(dir);
  const std::string data = dir + "/points.jsonl";
  const std::string config_path = dir + "/config.json";
  {
    // The enclosing block closes this stream, which flushes the points to disk before the tool
    // opens the file.
    std::ofstream out(data);
    const std::string payload(o.settings.payload, 'x');
    for (std::size_t i = 0; i < lines; ++i) {
      auto time = NTP64::from_duration(1704067200 + i / 1000,
                                       static_cast<std::uint32_t>(i % 1000) * 1000000);
      out << fmt::format(
          R"({{"encoding":{{"prefix":3,"suffix":""}},"key":"bench/k{}","timestamp":"{}/01","value":"{}"}})"
          "\n",
          i % std::max<std::size_t>(o.settings.keys, 1), time->to_string(), payload);
    }
    Json volume = {{"id", "influxdb"}, {"db", db}, {"create_db", true}, {"on_closure", "drop_db"}};
    // Left out when the option was not given, so that the plug-in's own default applies.
    if (!o.settings.deletion_lookup.empty()) volume["deletion_lookup"] = o.settings.deletion_lookup;
    // The key expression and the prefix must match the "bench/k..." keys of the data file written
    // above.
    Json config = {
        {"plugin", o.settings.plugin_path},
        {"volumes", {{"influxdb", {{"url", o.settings.url}}}}},
        {"storages",
         {{"bench", {{"key_expr", "bench/**"}, {"strip_prefix", "bench"}, {"volume", volume}}}}}};
    std::ofstream(config_path) << config.dump();
  }
  std::vector<std::string> args = {"--config", config_path, "--apply-closure",   "import",
                                   data,       "--jobs",    std::to_string(jobs)};
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  // Comes after the data file has been written, so that making the input does not count towards
  // the tool's peak memory.
  reset_peak_rss();
  // Latencies, connections and wire bytes are not measured for an import and keep their zeros.
  Report r{
      .workload = Workload::Import, .mode = Mode::Plugin, .label = "tool", .concurrency = jobs};
  r.rss_before = rss_bytes();
  const double cpu_before = process_cpu_us();
  const int status = host::run_tool(args, in, out, err);
  r.client_cpu_us = process_cpu_us() - cpu_before;
  r.peak_rss = peak_rss_bytes();
  // Done before the outcome is looked at, so a failed import leaves no directory behind when the
  // tool returns normally.
  std::filesystem::remove_all(dir);
  // "ormix-storage: import: R read, I inserted, O outdated, F failed, S s"
  const std::string text = err.str();
  // Searched from the end, since the summary may follow other messages on the same stream.
  const auto failed_at = text.rfind(" failed, ");
  std::size_t inserted = 0;
  if (const auto at = text.rfind(" read, "); at != std::string::npos) {
    // Skips the 7 characters of " read, ". From "100000 read, 100000 inserted, 0 outdated, 0
    // failed, 2.5 s" this takes 100000, and the 9 characters of " failed, " further down lead to
    // 2.5.
    inserted = std::strtoull(text.c_str() + at + 7, nullptr, 10);
  }
  if (status != host::kExitOk || failed_at == std::string::npos) {
    return fail("ormix-storage import exited with {}: {}", status, text);
  }
  r.seconds = std::strtod(text.c_str() + failed_at + 9, nullptr);
  r.ops = inserted;
  // Every line that was not inserted counts, so outdated points are errors here as well as failed
  // ones.
  r.errors = lines - inserted;
  return r;
}

// Import runs beside the server's limits, interleaved: at each concurrency C (the puts in
// flight, --jobs), write1 at C, write64 at 1 and limit at C, then the import. Prints each run
// and the import's rate over each limit.
int run_imports(Bench& bench, const Options& o) {
  int status = 0;
  const std::size_t lines = o.ops == SIZE_MAX ? kImportLines : o.ops;
  Options limits = o;  // as many points as the import has
  limits.ops = lines;
  // The import is bounded by its lines alone, so the limits beside it drop the duration and are
  // bounded by the same number of points.
  limits.duration.reset();
  Options limits64 = limits;
  // A request count, as run_once takes it: 100000 lines at 64 points each are 1562 writes. At
  // least one write is made when there are fewer lines than that.
  limits64.ops = std::max<std::size_t>(lines / kWritePoints, 1);
  std::size_t round = 0;
  for (std::size_t c : o.concurrency) {
    Totals imports;
    Totals write1;
    Totals write64;
    Totals limit;
    for (std::size_t r = 0; r < o.repeat; ++r) {
      // Each tuple holds a mode, its writes or points in flight, the totals to add to and the
      // options to run with. The last two are pointers, so the results land in the variables above
      // although the tuples are copied.
      for (auto [mode, in_flight, totals, options] :
           {std::tuple{Mode::Write1, c, &write1, &limits},
            std::tuple{Mode::Write64, std::size_t{1}, &write64, &limits64},
            std::tuple{Mode::Limit, c, &limit, &limits}}) {
        auto report = mode == Mode::Limit
                          ? run_limit(bench, *options, Workload::Put, in_flight)
                          : run_once(bench, *options, Workload::Put, mode, in_flight);
        if (!report) {
          fmt::print(stderr, "ormix-bench: put {} c={}: {}\n", to_str(mode), in_flight,
                     report.error().to_string());
          // One failed run marks the exit status, and the remaining runs still go on.
          status = 1;
          continue;
        }
        print_report(*report);
        append_csv(o.csv, *report);
        totals->add(*report);
      }
      // The counter grows over all concurrencies, not per concurrency, so no two imports of this
      // call share a database name.
      auto report = run_import(o, lines, c, ++round);
      if (!report) {
        fmt::print(stderr, "ormix-bench: import jobs={}: {}\n", c, report.error().to_string());
        status = 1;
        continue;
      }
      if (report->errors) status = 1;
      print_report(*report);
      append_csv(o.csv, *report);
      imports.add(*report);
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    fmt::print("ratio import c={:<3} tool ops/s={:.1f} write1 c={} ops/s={:.1f} write64 c=1 "
               "ops/s={:.1f} limit c={} ops/s={:.1f} tool/write1 ops/s={:.3f} tool/write64 "
               "ops/s={:.3f} tool/limit ops/s={:.3f} limit_splits={}\n",
               c, imports.ops_per_s(), c, write1.ops_per_s(), write64.ops_per_s(), c,
               limit.ops_per_s(), ratio(imports.ops_per_s(), write1.ops_per_s()),
               ratio(imports.ops_per_s(), write64.ops_per_s()),
               ratio(imports.ops_per_s(), limit.ops_per_s()), limit.splits);
    std::fflush(stdout);
  }
  return status;
}

// The processors of the machine, and those that this process and the server may run on (with
// --server-pid), so that a log says how the two were pinned.
void print_setup(const Options& o) {
  const std::string server = o.server_pid ? cpu_list(*o.server_pid) : std::string();
  // For cpu_list, 0 stands for this process. Without --server-pid, or when the list comes back
  // empty, the server's field shows "-".
  fmt::print("setup cpus={} client_cpus={} server_cpus={}\n", std::thread::hardware_concurrency(),
             cpu_list(0), server.empty() ? "-" : server);
  std::fflush(stdout);
}

// Goes through workloads, then concurrencies, then rounds, then modes. A failure is reported and
// remembered in the status while the rest still runs; only a failed start ends everything at once.
int run_all(const Options& o) {
  auto bench = Bench::start(o.settings);
  if (!bench) {
    fmt::print(stderr, "ormix-bench: {}\n", bench.error().to_string());
    return 1;
  }
  print_setup(o);
  int status = 0;
  for (Workload workload : o.workloads) {
    if (workload == Workload::Import) {
      status = std::max(status, run_imports(**bench, o));
      continue;
    }
    for (std::size_t c : o.concurrency) {
      // Fresh for each pair of workload and concurrency, so the ratios never mix runs of different
      // settings.
      Totals totals[kModes];
      std::string plugin_label = "plugin";
      // Interleaved, so that both modes see the same drift of the machine and the server
      for (std::size_t round = 0; round < o.repeat; ++round) {
        for (Mode mode : o.modes) {
          // Some modes do not apply to some workloads; such pairs are passed over without an
          // error.
          if (!runs(mode, workload)) continue;
          auto report = mode == Mode::Limit ? run_limit(**bench, o, workload, c)
                                            : run_once(**bench, o, workload, mode, c);
          if (!report) {
            fmt::print(stderr, "ormix-bench: {} {} c={}: {}\n", to_str(workload), to_str(mode), c,
                       report.error().to_string());
            status = 1;
            continue;
          }
          if (report->errors) status = 1;
          print_report(*report);
          append_csv(o.csv, *report);
          if (mode == Mode::Plugin) plugin_label = report->label;
          totals[static_cast<std::size_t>(mode)].add(*report);
        }
      }
      // The ratio line compares the plug-in with the raw client, so it needs both modes in the
      // list, also when limits were run.
      const bool both =
          std::ranges::count(o.modes, Mode::Plugin) && std::ranges::count(o.modes, Mode::Raw);
      if (both) print_ratio(o, workload, c, plugin_label, totals);
    }
  }
  // Reached after failed runs too, so their databases are removed unless --keep-data was given.
  if (!o.keep_data) (*bench)->drop_data();
  return status;
}

}  // namespace

// Exits with 2 when the options are wrong or help was asked for, with 1 when a run failed or an
// exception came through, and with 0 otherwise.
int main(int argc, char** argv) {
  try {
    ormix::log::install();
    auto options = parse_options(argc, argv);
    if (!options) {
      std::cerr << "ormix-bench: " << options.error().message() << "\n";
      return 2;
    }
    return run_all(*options);
  } catch (const std::exception& e) {
    std::cerr << "ormix-bench: " << e.what() << "\n";
    return 1;
  }
}
