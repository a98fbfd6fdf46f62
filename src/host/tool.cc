// The ormix-storage tool's commands.
#include "host/tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <istream>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "host/cli.h"
#include "host/host_config.h"
#include "host/input.h"
#include "host/output.h"
#include "host/plugin.h"
#include "host/shell_words.h"
#include "host/storage_manager.h"
#include "model/log.h"

namespace ormix::host {
namespace {

constexpr std::string_view kToolName = "ormix-storage";
// The shell's prompt at a terminal.
constexpr std::string_view kPrompt = "ormix> ";

// How an error is shown: its messages alone, or with `verbose` (or the host's log at debug
// level) its whole display text, with the places in the source that raised it.
std::string describe(const OError& error, bool verbose) {
  if (verbose || log::logger("ormix_host").should_log(spdlog::level::debug)) {
    return error.to_string();
  }
  return message_chain(error);
}

// The worse of two exit statuses: a failure or bad usage outranks an outdated put, which
// outranks success.
int worse(int a, int b) {
  const auto rank = [](int status) {
    switch (status) {
      case kExitOk: return 0;
      case kExitOutdated: return 1;
      case kExitFailed: return 2;
      default: return 3;
    }
  };
  return rank(a) >= rank(b) ? a : b;
}

// Puts the points of export's lines (read_point_line), up to `jobs` puts in flight at once, so
// that a storage's writes carry many points each. The reader parses lines ahead, up to `jobs`
// points waiting; each put that ends starts the next waiting one at once, so that the puts
// never wait for the parsing. Each line keeps its own outcome: a bad line or a failed put is
// reported with its line number, and the rest go on. Used from one thread; the puts complete
// on the manager's executor.
class Importer {
 public:
  Importer(StorageManager& manager, std::size_t jobs, std::ostream& err, std::string context,
           bool verbose, bool progress)
      : manager_(manager),
        jobs_(std::max<std::size_t>(jobs, 1)),
        err_(err),
        context_(std::move(context)),
        verbose_(verbose),
        progress_(progress) {}

  // Reads `in` to its end, puts the point of every line that is not blank, waits for the last
  // put, and prints the summary. Returns kExitOk when no line failed, else kExitFailed.
  int run(std::istream& in) {
    start_ = Clock::now();
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      ++read_;
      auto sample = read_point_line(line, manager_.clock().id());
      if (!sample) {
        std::lock_guard lock(mutex_);
        ++failed_;
        report(number, sample.error().message());
      } else {
        put(number, std::move(*sample));
      }
      show_progress();
    }
    const bool unread = in.bad();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return in_flight_ == 0 && waiting_.empty(); });
    if (unread) {
      ++failed_;
      report(0, "cannot read the rest of the input");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    err_ << clear_line() << kToolName << ": " << context_
         << fmt::format("import: {} read, {} inserted, {} outdated, {} failed, {:.2f} s\n", read_,
                        inserted_, outdated_, failed_, seconds)
         << std::flush;
    return failed_ == 0 ? kExitOk : kExitFailed;
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Point = std::pair<std::size_t, Sample>;  // a line's number and its point
  // How often the progress line is written at most.
  static constexpr auto kProgressEvery = std::chrono::milliseconds(250);

  // Puts the point of line `number` at once when fewer than `jobs` puts are in flight, else
  // leaves it waiting; waits first while `jobs` points wait already.
  void put(std::size_t number, Sample sample) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return waiting_.size() < jobs_; });
      if (in_flight_ >= jobs_) {
        waiting_.emplace_back(number, std::move(sample));
        return;
      }
      ++in_flight_;
    }
    start(Point(number, std::move(sample)));
  }

  // Hands a point to the storages; `done` counts its outcome.
  void start(Point point) {
    boost::asio::co_spawn(
        manager_.executor(), manager_.on_sample(std::move(point.second), /*stamp=*/false),
        [this, number = point.first](std::exception_ptr e,
                                     Result<std::vector<StorageResult<InsertionOutcome>>> results) {
          if (e) results = std::unexpected(err("The put raised an exception"));
          done(number, results);
        });
  }

  // Counts the outcome of line `number` (failed when any storage failed, else outdated when
  // any did not store it, else inserted), then starts the next waiting point.
  void done(std::size_t number,
            const Result<std::vector<StorageResult<InsertionOutcome>>>& results) {
    std::optional<Point> next;
    {
      std::lock_guard lock(mutex_);
      const OError* failure = results ? nullptr : &results.error();
      bool outdated = false;
      if (results) {
        for (const auto& r : *results) {
          if (!r.result && !failure) failure = &r.result.error();
          if (r.result && *r.result == InsertionOutcome::Outdated) outdated = true;
        }
      }
      if (failure) {
        ++failed_;
        report(number, describe(*failure, verbose_));
      } else {
        ++(outdated ? outdated_ : inserted_);
      }
      if (!waiting_.empty()) {
        next = std::move(waiting_.front());
        waiting_.pop_front();
      } else {
        --in_flight_;
      }
      // The reader waits for room among the waiting points, or for the end of every put
      if (waiting_.size() + 1 == jobs_ || (in_flight_ == 0 && waiting_.empty())) {
        changed_.notify_one();
      }
    }
    if (next) start(std::move(*next));
  }

  // Reports what went wrong on line `number` (0: none). The mutex is held.
  void report(std::size_t number, std::string_view reason) {
    err_ << clear_line() << kToolName << ": " << context_
         << "import: " << (number ? fmt::format("line {}: ", number) : "") << reason << '\n'
         << std::flush;
  }

  // At a terminal, the lines done, the rate and the time on a line of their own, written over
  // at most every kProgressEvery.
  void show_progress() {
    if (!progress_) return;
    const auto now = Clock::now();
    if (now - shown_ < kProgressEvery) return;
    shown_ = now;
    std::lock_guard lock(mutex_);
    const std::size_t finished = inserted_ + outdated_ + failed_;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    err_ << "\r" << kToolName << ": import: " << finished << " lines done, "
         << fmt::format("{:.0f} lines/s, {:.1f} s",
                        seconds > 0 ? static_cast<double>(finished) / seconds : 0.0, seconds)
         << "\x1b[K" << std::flush;
    line_shown_ = true;
  }

  // What clears the progress line before another line takes its place.
  std::string_view clear_line() {
    if (!std::exchange(line_shown_, false)) return "";
    return "\r\x1b[K";
  }

  StorageManager& manager_;
  const std::size_t jobs_;
  std::ostream& err_;
  const std::string context_;
  const bool verbose_;
  const bool progress_;
  Clock::time_point start_;
  Clock::time_point shown_;
  std::size_t read_ = 0;  // touched by the reading thread only
  std::mutex mutex_;      // guards what follows, and err_
  std::condition_variable changed_;
  std::deque<Point> waiting_;  // parsed, not yet put: at most `jobs`
  std::size_t in_flight_ = 0;
  std::size_t inserted_ = 0;
  std::size_t outdated_ = 0;
  std::size_t failed_ = 0;
  bool line_shown_ = false;  // the progress line stands on the terminal
};

// Runs commands against one manager and reports their results.
class Session {
 public:
  // With `terminal`, a shell prompts for each line on `err`.
  // With `error_terminal`, import shows its progress on `err`.
  Session(StorageManager& manager, bool verbose, std::ostream& out, std::ostream& err,
          bool terminal = false, bool error_terminal = false)
      : manager_(manager),
        verbose_(verbose),
        out_(out),
        err_(err),
        terminal_(terminal),
        error_terminal_(error_terminal) {}

  // Runs `command`; for `shell` and `import`, reads its lines from `in`. Returns the exit status;
  // a closed output (output_closed) ends the command without one.
  int run(const Command& command, std::istream& in) {
    int status = std::visit(
        [&](const auto& c) -> int {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, ShellCommand>) {
            return shell(c, in);
          } else if constexpr (std::is_same_v<C, ImportCommand>) {
            return run_one(c, in);
          } else {
            return run_one(c);
          }
        },
        command);
    if (std::exchange(command_failed_, false)) status = worse(status, kExitFailed);
    return output_failed_ ? worse(status, kExitFailed) : status;
  }

  // Whether the reader of the output closed it: the output was lost, and nothing said.
  bool output_closed() const { return output_lost_ && !output_failed_; }

  // Prints a warning about the command about to run.
  void warn(std::string_view warning) {
    err_ << kToolName << ": " << context_ << "warning: " << warning << '\n' << std::flush;
  }

 private:
  int run_one(const PutCommand& put) {
    ZBuf payload;
    if (put.file || put.from_stdin) {
      auto bytes = put.file ? read_file(*put.file) : read_standard_input();
      if (!bytes) return usage(bytes.error());
      payload = ZBuf(std::move(*bytes));
    } else {
      payload = ZBuf::from_string(*put.value);
    }
    Sample sample{.key_expr = put.key, .value = Value(std::move(payload), put.encoding)};
    return store(std::move(sample), put.timestamp_choice, put.timestamp);
  }

  int run_one(const DeleteCommand& del) {
    if (has_wildcards(del.key.borrow())) return delete_matching(del);
    Sample sample{.key_expr = del.key, .value = Value(), .kind = SampleKind::Delete};
    return store(std::move(sample), del.timestamp_choice, del.timestamp);
  }

  // Deletes every stored key that the wildcard key of `del` matches, one after the other. The
  // keys come from the entries of the storages whose key expression intersects it; when one of
  // them cannot list its entries, nothing is deleted.
  int delete_matching(const DeleteCommand& del) {
    auto listed = manager_.run(manager_.entries_intersecting(del.key));
    if (!listed) return failed(listed.error());
    std::set<std::string_view> keys;
    for (const auto& r : *listed) {
      if (!r.result) return failed(r.result.error());
      for (const auto& [key, timestamp] : *r.result) {
        if (includes(del.key.borrow(), key.borrow())) keys.insert(key.as_str());
      }
    }
    int status = kExitOk;
    for (std::string_view key : keys) {
      auto stored = KeyExpr::try_from(std::string(key));
      if (!stored) {
        status = failed(stored.error());
        continue;
      }
      Sample sample{.key_expr = std::move(*stored), .value = Value(), .kind = SampleKind::Delete};
      status = worse(status, store(std::move(sample), del.timestamp_choice, del.timestamp, key));
    }
    return status;
  }

  // Prints the replies as they come. Once the output is lost the query is walked away from: its
  // storages stop answering, and their failures for that are not reported.
  int run_one(const GetCommand& get) {
    if (get.raw) return get_raw(get);
    OutputFile file(*this);
    if (get.output && !file.open("get", *get.output)) return kExitUsage;
    auto results = manager_.run(manager_.query(get.selector, [this](Sample reply) {
      print(reply_line(reply));
      return !output_lost_;
    }));
    return answered(results);
  }

  // get --raw: the bytes of the newest payload of the one key that the replies come on.
  int get_raw(const GetCommand& get) {
    std::optional<Sample> newest;
    std::optional<std::string> other;  // a second key that replies came on
    auto results = manager_.run(manager_.query(get.selector, [&](Sample reply) {
      if (newest && reply.key_expr.as_str() != newest->key_expr.as_str()) {
        other = std::string(reply.key_expr.as_str());
        return false;
      }
      const bool newer = !newest || (reply.timestamp &&
                                     (!newest->timestamp || *newest->timestamp < *reply.timestamp));
      if (newer) newest = std::move(reply);
      return true;
    }));
    // Walked away from at the second key: the storages' failures are then those of the replies
    // refused, whether a storage still replying met the refusal or had already ended
    if (other) {
      return failed(err("get: --raw writes the value of one key, but replies came on `{}` and `{}`",
                        newest->key_expr.as_str(), *other));
    }
    if (int status = answered(results); status != kExitOk) return status;
    if (!newest) {
      return failed(err("get: --raw: no value is stored on `{}`", get.selector.to_string()));
    }
    OutputFile file(*this);
    if (get.output && !file.open("get", *get.output)) return kExitUsage;
    write(newest->value.payload.contiguous().as_string_view());
    return kExitOk;
  }

  int run_one(const ExportCommand& export_) {
    OutputFile file(*this);
    if (export_.output && !file.open("export", *export_.output)) return kExitUsage;
    // Written as they arrive, flushed when the stream's buffer fills: the memory stays that of
    // a few replies, however many points the answer holds
    auto results = manager_.run(manager_.query(export_.selector, [this](Sample reply) {
      std::string line = reply_line(reply);
      line += '\n';
      write(line, /*flush=*/false);
      return !output_lost_;
    }));
    write("", /*flush=*/true);
    return answered(results);
  }

  int run_one(const ImportCommand& import, std::istream& in) {
    std::ifstream file;
    std::istream* source = &in;
    if (import.file) {
      file.open(*import.file, std::ios::binary);
      if (!file) {
        return usage(err("import: cannot read {}: {}", *import.file, std::strerror(errno)));
      }
      source = &file;
    } else if (in_shell_) {
      return usage(err("import: cannot read the standard input inside a shell, which reads its "
                       "commands from it; give a FILE"));
    }
    Importer importer(manager_, import.jobs, err_, context_, verbose_, error_terminal_);
    return importer.run(*source);
  }

  // The status of a query's results: each storage's failure is reported.
  int answered(const Result<std::vector<StorageResult<void>>>& results) {
    if (!results) return failed(results.error());
    int status = kExitOk;
    for (const auto& r : *results) {
      // With the output lost, the storages' failures are those of the replies it refused
      if (!r.result && !output_lost_) status = failed(r.result.error());
    }
    return status;
  }

  // The status of a command whose results are lists: each storage's failure is reported, and
  // each item of the others' lists is printed as `line(storage, item)` gives it.
  template <class Results, class Line>
  int printed(const Results& results, Line line) {
    if (!results) return failed(results.error());
    int status = kExitOk;
    for (const auto& r : *results) {
      if (!r.result) {
        status = failed(r.result.error());
        continue;
      }
      for (const auto& item : *r.result) print(line(r.storage, item));
    }
    return status;
  }

  int run_one(const EntriesCommand& entries) {
    return printed(manager_.run(manager_.entries(entries.storage)),
                   [](const auto& storage, const auto& entry) {
                     return entry_line(storage, entry.first, entry.second);
                   });
  }

  int run_one(const PurgeMarkersCommand& purge) {
    return printed(
        manager_.run(manager_.purge_markers(purge.key)),
        [](const auto& storage, const OwnedKeyExpr& key) { return purged_line(storage, key); });
  }

  int run_one(const StatusCommand&) {
    print(json_line(manager_.status()));
    return kExitOk;
  }

  int run_one(const HelpCommand& help) {
    // Inside a shell, help lists the shell's commands
    if (in_shell_ && help.topic.empty()) {
      write(shell_commands_help());
    } else {
      write(help_text(help.topic).value_or(""));
    }
    return kExitOk;
  }

  // Handled before the storages start (run_tool) or by the shell (quit).
  int run_one(const VersionCommand&) { return kExitOk; }
  int run_one(const QuitCommand&) { return kExitOk; }

  // Hands a put or delete to the storages and prints the outcome of each, naming `key` in
  // them when given. A put that a storage does not store, as a newer delete of its key stands
  // there, also has a line on the error stream, and the status kExitOutdated. A given timestamp
  // without ID takes the ID of the manager's clock.
  int store(Sample sample, TimestampChoice choice, const std::optional<GivenTimestamp>& timestamp,
            std::optional<std::string_view> key = std::nullopt) {
    if (choice == TimestampChoice::Given && timestamp) {
      sample.timestamp = timestamp->with_id(manager_.clock().id());
    }
    if (choice == TimestampChoice::Clock) sample.timestamp = manager_.clock().new_timestamp();
    const std::string stored_key(sample.key_expr.as_str());
    const std::optional<Timestamp> stamped = sample.timestamp;
    auto results = manager_.run(manager_.on_sample(std::move(sample), /*stamp=*/false));
    if (!results) return failed(results.error());
    int status = kExitOk;
    for (const auto& r : *results) {
      if (!r.result) {
        status = worse(status, failed(r.result.error()));
        continue;
      }
      print(key ? outcome_line(r.storage, *r.result, *key) : outcome_line(r.storage, *r.result));
      if (*r.result == InsertionOutcome::Outdated) {
        // The delete's time, as the storage finds it now
        std::string why;
        auto deleted = manager_.run(
            manager_.deletion_time(r.storage, *KeyExpr::try_from(std::string(stored_key))));
        if (deleted && *deleted) why = fmt::format("deleted at {}", (*deleted)->to_string());
        if (stamped) {
          if (!why.empty()) why += "; ";
          why += fmt::format("the put's timestamp {} is older", stamped->to_string());
        }
        err_ << kToolName << ": " << context_ << "storage `" << r.storage
             << "` did not store the put on `" << stored_key
             << "`: a newer delete of the key stands" << (why.empty() ? "" : " (" + why + ")")
             << '\n'
             << std::flush;
        status = worse(status, kExitOutdated);
      }
    }
    return status;
  }

  // Runs every line of `in` as a command, up to quit or exit. At a terminal, prompts for each
  // line on the error stream.
  int shell(const ShellCommand& options, std::istream& in) {
    in_shell_ = true;
    int status = kExitOk;
    std::string line;
    for (std::size_t number = 1; !output_lost_ && prompt() && std::getline(in, line); ++number) {
      if (is_blank_or_comment(line)) continue;
      if (options.echo) print(fmt::format("> {}", line));
      context_ = fmt::format("line {}: ", number);
      bool quit = false;
      const int line_status = run_line(line, quit);
      status = worse(status, line_status == kExitOutdated || line_status == kExitOk ? line_status
                                                                                    : kExitFailed);
      context_.clear();
      if (quit) return status;
    }
    // The end of the input (^D) leaves the terminal's next prompt on a line of its own
    if (terminal_ && !in) err_ << '\n' << std::flush;
    return status;
  }

  // At a terminal, writes the shell's prompt; always true.
  bool prompt() {
    if (terminal_) err_ << kPrompt << std::flush;
    return true;
  }

  int run_line(const std::string& line, bool& quit) {
    auto words = split_words(line);
    if (!words) return usage(words.error());
    if (words->empty()) return kExitOk;
    std::vector<std::string> warnings;
    auto command = parse_command(*words, /*in_shell=*/true, &warnings);
    if (!command) return usage(command.error());
    for (const std::string& warning : warnings) warn(warning);
    if (std::holds_alternative<ShellCommand>(*command)) {
      return usage(err("shell: cannot run inside a shell"));
    }
    if (std::holds_alternative<QuitCommand>(*command)) {
      quit = true;
      return kExitOk;
    }
    if (const auto* put = std::get_if<PutCommand>(&*command); put && put->from_stdin) {
      return usage(err("put: KEY - cannot read the standard input inside a shell, which reads "
                       "its commands from it; use --file PATH"));
    }
    std::istream none(nullptr);
    return run(*command, none);
  }

  void print(const std::string& line) { write(line + '\n'); }

  // Writes `text` to the output, unless the output is lost. A write that fails loses it: the
  // rest of the command's output is dropped, a query takes no more replies, and a shell reads
  // no further line. When the reader closed the output, that is the end, and nothing is said
  // (as a program that SIGPIPE ends); any other failure is told, and the command fails.
  void write(std::string_view text, bool flush = true) {
    if (output_lost_) return;
    std::ostream& out = *output_;
    out << text;
    if (flush) out.flush();
    if (!out) {
      output_lost_ = true;
      if (errno == EPIPE) return;
      output_failed_ = true;
      err_ << kToolName << ": " << context_ << "cannot write " << output_name_ << ": "
           << std::strerror(errno) << '\n'
           << std::flush;
    }
  }

  int failed(const OError& error) {
    err_ << kToolName << ": " << context_ << describe(error, verbose_) << '\n' << std::flush;
    return kExitFailed;
  }

  int usage(const OError& error) {
    err_ << kToolName << ": " << context_ << describe(error, verbose_) << '\n' << std::flush;
    return kExitUsage;
  }

  // The output of one command to a file (--output), in place of the standard output while it
  // lives.
  class OutputFile {
   public:
    explicit OutputFile(Session& session) : session_(session) {}
    ~OutputFile() {
      if (!file_.is_open()) return;
      session_.write("", /*flush=*/true);
      file_.close();
      if (!file_ && !session_.output_lost_) {
        session_.output_failed_ = true;
        session_.err_ << kToolName << ": " << session_.context_ << "cannot write " << path_ << '\n'
                      << std::flush;
      }
      // The command failed; the standard output takes the next one's output as before
      if (session_.output_failed_) session_.command_failed_ = true;
      session_.output_ = &session_.out_;
      session_.output_name_ = "the output";
      session_.output_lost_ = lost_;
      session_.output_failed_ = failed_;
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `path` (made anew) as the output; false, with the error told, when it cannot be.
    bool open(std::string_view command, const std::string& path) {
      file_.open(path, std::ios::binary | std::ios::trunc);
      if (!file_) {
        session_.usage(err("{}: cannot write {}: {}", command, path, std::strerror(errno)));
        return false;
      }
      path_ = path;
      lost_ = std::exchange(session_.output_lost_, false);
      failed_ = std::exchange(session_.output_failed_, false);
      session_.output_ = &file_;
      session_.output_name_ = path;
      return true;
    }

   private:
    Session& session_;
    std::ofstream file_;
    std::string path_;
    bool lost_ = false;  // the standard output's state before
    bool failed_ = false;
  };

  StorageManager& manager_;
  bool verbose_;
  std::ostream& out_;
  std::ostream& err_;
  std::ostream* output_ = &out_;  // where the command's output goes: out_ or a file
  std::string output_name_ = "the output";
  bool command_failed_ = false;  // the command's output file could not be written
  const bool terminal_;          // the shell's input is a terminal
  const bool error_terminal_;    // err_ is a terminal: import shows its progress
  std::string context_;          // "line N: " while a shell line runs
  bool output_lost_ = false;     // a write failed: the output takes nothing more
  bool output_failed_ = false;   // ... for another reason than its reader's closing it
  bool in_shell_ = false;
};

// While it lives, and when `err` is a terminal, says on `err` once a second has passed that the
// storages' closing waits: a delete's marker refuses older puts for some seconds after it, and
// the storages drop the markers at their time before they close.
class SlowCloseNotice {
 public:
  SlowCloseNotice(std::ostream& err, bool terminal) {
    if (!terminal) return;
    watcher_ = std::thread([this, &err] {
      std::unique_lock lock(mutex_);
      if (done_.wait_for(lock, std::chrono::seconds(1), [this] { return closed_; })) return;
      err << kToolName
          << ": closing: the markers of deleted keys are dropped at their time, up to 5 s after "
             "each delete\n"
          << std::flush;
    });
  }
  ~SlowCloseNotice() {
    if (!watcher_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    done_.notify_one();
    watcher_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool closed_ = false;
  std::thread watcher_;
};

// The plug-in to load: --plugin, else the configuration's, else $ORMIX_PLUGIN, else the
// installed or built one that exists.
Result<std::string> plugin_path(const GlobalOptions& options, const HostConfig& config) {
  if (options.plugin) return *options.plugin;
  if (config.plugin) return *config.plugin;
  if (const char* env = std::getenv("ORMIX_PLUGIN"); env && *env) return env;
  return default_plugin_path();
}

// Prints the versions of the tool and of the plug-in `library`: "ormix-storage VERSION", then
// "plug-in VERSION (PATH)". Fails (1) when the plug-in states no version; warns when the two
// differ.
int print_versions(const Plugin& library, std::ostream& out, std::ostream& err) {
  std::optional<std::string> version = library.version();
  out << kToolName << ' ' << ORMIX_VERSION << '\n'
      << "plug-in " << version.value_or("of unknown version") << " (" << library.path() << ")\n"
      << std::flush;
  if (!version) {
    err << kToolName << ": the plug-in " << library.path() << " states no version\n";
    return kExitFailed;
  }
  // The plug-in's text is "VERSION built with TOOLCHAIN"
  if (std::string_view(*version).substr(0, version->find(' ')) != ORMIX_VERSION) {
    err << kToolName << ": warning: the plug-in's version differs from the tool's, "
        << ORMIX_VERSION << '\n';
  }
  return kExitOk;
}

int run_tool_unguarded(std::span<const std::string> args, std::istream& in, std::ostream& out,
                       std::ostream& err, bool terminal, bool error_terminal) {
  // Read the command line
  auto invocation = parse_invocation(args);
  if (!invocation) {
    err << kToolName << ": " << message_chain(invocation.error()) << "\nTry '" << kToolName
        << " --help' for more information.\n";
    return kExitUsage;
  }
  if (const auto* help = std::get_if<HelpCommand>(&invocation->command)) {
    out << help_text(help->topic).value_or("") << std::flush;
    return kExitOk;
  }

  // Read the configuration
  auto config = invocation->options.config ? load_host_config(*invocation->options.config)
                                           : default_host_config_from_environment();
  const bool verbose = invocation->options.verbose;
  if (!config) {
    err << kToolName << ": " << describe(config.error(), verbose) << '\n';
    return kExitUsage;
  }
  // What the configuration took from the environment shows nowhere from now on
  hide(config->from_environment);
  // Closure policies that remove data run only when asked for
  std::vector<RemovingClosure> kept;
  if (!invocation->options.apply_closure) kept = keep_data_at_closure(*config);

  // Load the plug-in and create the volumes and storages
  auto path = plugin_path(invocation->options, *config);
  if (!path) {
    err << kToolName << ": " << describe(path.error(), verbose) << '\n';
    return kExitUsage;
  }
  auto plugin = Plugin::load(*path);
  if (!plugin) {
    err << kToolName << ": " << describe(plugin.error(), verbose) << '\n';
    return kExitUsage;
  }
  std::shared_ptr<Plugin> library = *plugin;
  if (std::holds_alternative<VersionCommand>(invocation->command)) {
    return print_versions(*library, out, err);
  }
  auto manager = StorageManager::start(
      *config, [library](VolumeConfig volume) { return library->create_volume(std::move(volume)); },
      // One thread: the plug-in runs its own I/O, and one command runs at a time, so more
      // threads would only hand every put and reply from one of them to another
      ManagerOptions{.threads = 1}, library);
  if (!manager) {
    // A volume or storage that cannot be made is a configuration that cannot be brought up
    err << kToolName << ": " << describe(manager.error(), verbose) << '\n';
    return kExitUsage;
  }

  // Run the command, then close the storages and destroy them and the volumes
  Session session(**manager, verbose, out, err, terminal, error_terminal);
  for (const std::string& warning : invocation->warnings) session.warn(warning);
  int status = session.run(invocation->command, in);
  std::vector<OError> failures;
  {
    SlowCloseNotice notice(err, error_terminal);
    failures = (*manager)->close();
  }
  for (const OError& failure : failures) {
    err << kToolName << ": " << describe(failure, verbose) << '\n';
  }
  if (!failures.empty() && status == kExitOk) status = kExitFailed;
  for (const auto& [storage, policy] : kept) {
    err << kToolName << ": storage `" << storage << "` keeps its data: its closure policy \""
        << policy << "\" removes data only with --apply-closure\n";
  }
  if (session.output_closed() && (status == kExitOk || status == kExitOutdated)) {
    status = kExitOutputClosed;
  }
  return status;
}

}  // namespace

int run_tool(std::span<const std::string> args, std::istream& in, std::ostream& out,
             std::ostream& err, bool terminal, bool error_terminal) {
  try {
    return run_tool_unguarded(args, in, out, err, terminal, error_terminal);
  } catch (const std::exception& e) {
    err << kToolName << ": unexpected failure: " << e.what() << '\n';
  } catch (...) {
    err << kToolName << ": unexpected failure\n";
  }
  return kExitFailed;
}

}  // namespace ormix::host
