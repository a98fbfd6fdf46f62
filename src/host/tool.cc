// The ormix-storage tool's commands.
#include "host/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <set>

#include "host/cli.h"
#include "host/host_config.h"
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

// Closes a file descriptor when it goes out of scope.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Reads the bytes of the regular file at `path`, of at most kMaxFileBytes. (Opened without
// blocking, so that a FIFO without a writer is refused rather than waited on.)
Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("put: cannot read {}: {}", path, std::strerror(errno));
  FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("put: cannot read {}: {}", path, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return fail("put: cannot read {}: it is a directory", path);
  if (!S_ISREG(info.st_mode)) return fail("put: cannot read {}: it is not a regular file", path);
  const auto too_large = [&path] {
    return fail("put: cannot read {}: it is larger than {} MiB, the most that put --file takes",
                path, kMaxFileBytes >> 20);
  };
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) return too_large();

  // Read to the end, which may come before or after the size seen above
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) {
      if (size > kMaxFileBytes) return too_large();
      bytes.resize(std::min<std::size_t>(2 * size, kMaxFileBytes + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("put: cannot read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxFileBytes) return too_large();
  bytes.resize(size);
  return bytes;
}

// How an error is shown: its messages alone, or with `verbose` (or the host's log at debug
// level) its whole display text, with the places in the source that raised it.
std::string describe(const OError& error, bool verbose) {
  if (verbose || log::logger("ormix_host").should_log(spdlog::level::debug)) {
    return error.to_string();
  }
  return message_chain(error);
}

// Reads the standard input `in` to its end, at most kMaxFileBytes (the payload of put KEY -).
Result<std::vector<std::uint8_t>> read_input(std::istream& in) {
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t kStep = std::size_t{1} << 20;
  while (in && bytes.size() <= kMaxFileBytes) {
    const std::size_t size = bytes.size();
    bytes.resize(size + kStep);
    in.read(reinterpret_cast<char*>(bytes.data() + size), kStep);
    bytes.resize(size + static_cast<std::size_t>(in.gcount()));
  }
  if (bytes.size() > kMaxFileBytes) {
    return fail("put: the standard input is larger than {} MiB, the most that put KEY - takes",
                kMaxFileBytes >> 20);
  }
  if (in.bad()) return fail("put: cannot read the standard input");
  return bytes;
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

// Runs commands against one manager and reports their results.
class Session {
 public:
  // With `terminal`, a shell prompts for each line on `err`.
  Session(StorageManager& manager, bool verbose, std::ostream& out, std::ostream& err,
          bool terminal = false)
      : manager_(manager), verbose_(verbose), out_(out), err_(err), terminal_(terminal) {}

  // Runs `command`; for `shell`, reads its lines from `in`, and for put KEY -, its payload.
  // Returns the exit status; a closed output (output_closed) ends the command without one.
  int run(const Command& command, std::istream& in) {
    int status = std::visit(
        [&](const auto& c) -> int {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, ShellCommand>) {
            return shell(c, in);
          } else if constexpr (std::is_same_v<C, PutCommand>) {
            return run_one(c, in);
          } else {
            return run_one(c);
          }
        },
        command);
    return output_failed_ ? worse(status, kExitFailed) : status;
  }

  // Whether the reader of the output closed it: the output was lost, and nothing said.
  bool output_closed() const { return output_lost_ && !output_failed_; }

  // Prints a warning about the command about to run.
  void warn(std::string_view warning) {
    err_ << kToolName << ": " << context_ << "warning: " << warning << '\n' << std::flush;
  }

 private:
  int run_one(const PutCommand& put, std::istream& in) {
    ZBuf payload;
    if (put.file || put.from_stdin) {
      auto bytes = put.file ? read_file(*put.file) : read_input(in);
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

  int run_one(const GetCommand& get) {
    auto results = manager_.run(manager_.query(get.selector, [this](Sample reply) {
      print(reply_line(reply));
      return !output_lost_;
    }));
    if (!results) return failed(results.error());
    int status = kExitOk;
    for (const auto& r : *results) {
      if (!r.result) status = failed(r.result.error());
    }
    return status;
  }

  int run_one(const EntriesCommand& entries) {
    auto results = manager_.run(manager_.entries(entries.storage));
    if (!results) return failed(results.error());
    int status = kExitOk;
    for (const auto& r : *results) {
      if (!r.result) {
        status = failed(r.result.error());
        continue;
      }
      for (const auto& [key, timestamp] : *r.result) print(entry_line(r.storage, key, timestamp));
    }
    return status;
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
        // The storage tells the outcome alone: the delete's own time is not to be had from it
        err_ << kToolName << ": " << context_ << "storage `" << r.storage
             << "` did not store the put on `" << stored_key
             << "`: a newer delete of the key stands"
             << (stamped ? fmt::format(" (the put's timestamp {} is older)", stamped->to_string())
                         : std::string())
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
  void write(std::string_view text) {
    if (output_lost_) return;
    out_ << text << std::flush;
    if (!out_) {
      output_lost_ = true;
      if (errno == EPIPE) return;
      output_failed_ = true;
      err_ << kToolName << ": " << context_ << "cannot write the output: " << std::strerror(errno)
           << '\n'
           << std::flush;
    }
  }

  int failed(const OError& error) {
    err_ << kToolName << ": " << context_ << describe(error, verbose_) << '\n' << std::flush;
    return kExitFailed;
  }

  int usage(const OError& error) {
    err_ << kToolName << ": " << context_ << error.message() << '\n' << std::flush;
    return kExitUsage;
  }

  StorageManager& manager_;
  bool verbose_;
  std::ostream& out_;
  std::ostream& err_;
  const bool terminal_;         // the shell's input is a terminal
  std::string context_;         // "line N: " while a shell line runs
  bool output_lost_ = false;    // a write failed: the output takes nothing more
  bool output_failed_ = false;  // ... for another reason than its reader's closing it
  bool in_shell_ = false;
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
                       std::ostream& err, bool terminal) {
  // Read the command line
  auto invocation = parse_invocation(args);
  if (!invocation) {
    err << kToolName << ": " << invocation.error().message() << "\nTry '" << kToolName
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
  if (!config) {
    err << kToolName << ": " << config.error().message() << '\n';
    return kExitUsage;
  }
  const bool verbose = invocation->options.verbose;
  // Closure policies that remove data run only when asked for
  std::vector<RemovingClosure> kept;
  if (!invocation->options.apply_closure) kept = keep_data_at_closure(*config);

  // Load the plug-in and create the volumes and storages
  auto path = plugin_path(invocation->options, *config);
  if (!path) {
    err << kToolName << ": " << path.error().message() << '\n';
    return kExitUsage;
  }
  auto plugin = Plugin::load(*path);
  if (!plugin) {
    err << kToolName << ": " << plugin.error().message() << '\n';
    return kExitUsage;
  }
  std::shared_ptr<Plugin> library = *plugin;
  if (std::holds_alternative<VersionCommand>(invocation->command)) {
    return print_versions(*library, out, err);
  }
  auto manager = StorageManager::start(
      *config, [library](VolumeConfig volume) { return library->create_volume(std::move(volume)); },
      ManagerOptions{}, library);
  if (!manager) {
    // A volume or storage that cannot be made is a configuration that cannot be brought up
    err << kToolName << ": " << describe(manager.error(), verbose) << '\n';
    return kExitUsage;
  }

  // Run the command, then close the storages and destroy them and the volumes
  Session session(**manager, verbose, out, err, terminal);
  for (const std::string& warning : invocation->warnings) session.warn(warning);
  int status = session.run(invocation->command, in);
  std::vector<OError> failures = (*manager)->close();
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
             std::ostream& err, bool terminal) {
  try {
    return run_tool_unguarded(args, in, out, err, terminal);
  } catch (const std::exception& e) {
    err << kToolName << ": unexpected failure: " << e.what() << '\n';
  } catch (...) {
    err << kToolName << ": unexpected failure\n";
  }
  return kExitFailed;
}

}  // namespace ormix::host
