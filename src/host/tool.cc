// The ormix-storage tool's commands.
#include "host/tool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>

#include "host/cli.h"
#include "host/host_config.h"
#include "host/output.h"
#include "host/plugin.h"
#include "host/shell_words.h"
#include "host/storage_manager.h"

namespace ormix::host {
namespace {

constexpr std::string_view kToolName = "ormix-storage";

// Reads the bytes of the file at `path`.
Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return fail("put: cannot read {}: it is a directory", path);
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("put: cannot read {}: {}", path, std::strerror(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (file.bad()) return fail("put: cannot read {}: {}", path, std::strerror(errno));
  return bytes;
}

// Runs commands against one manager and reports their results.
class Session {
 public:
  Session(StorageManager& manager, bool verbose, std::ostream& out, std::ostream& err)
      : manager_(manager), verbose_(verbose), out_(out), err_(err) {}

  // Runs `command`; for `shell`, reads its lines from `in`. Returns the exit status.
  int run(const Command& command, std::istream& in) {
    return std::visit(
        [&](const auto& c) -> int {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, ShellCommand>) {
            return shell(c, in);
          } else {
            return run_one(c);
          }
        },
        command);
  }

 private:
  int run_one(const PutCommand& put) {
    ZBuf payload;
    if (put.file) {
      auto bytes = read_file(*put.file);
      if (!bytes) return usage(bytes.error());
      payload = ZBuf(std::move(*bytes));
    } else {
      payload = ZBuf::from_string(*put.value);
    }
    Sample sample{.key_expr = put.key, .value = Value(std::move(payload), put.encoding)};
    return store(std::move(sample), put.timestamp_choice, put.timestamp);
  }

  int run_one(const DeleteCommand& del) {
    Sample sample{.key_expr = del.key, .value = Value(), .kind = SampleKind::Delete};
    return store(std::move(sample), del.timestamp_choice, del.timestamp);
  }

  int run_one(const GetCommand& get) {
    auto results = manager_.run(
        manager_.query(get.selector, [this](Sample reply) { print(reply_line(reply)); }));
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
    out_ << help_text(help.topic).value_or("") << std::flush;
    return kExitOk;
  }

  // Hands a put or delete to the storages and reports the outcomes.
  int store(Sample sample, TimestampChoice choice, const std::optional<Timestamp>& timestamp) {
    if (choice == TimestampChoice::Given) sample.timestamp = timestamp;
    bool stamp = choice == TimestampChoice::Clock;
    auto results = manager_.run(manager_.on_sample(std::move(sample), stamp));
    if (!results) return failed(results.error());
    int status = kExitOk;
    for (const auto& r : *results) {
      if (!r.result) {
        status = failed(r.result.error());
      } else if (verbose_) {
        print(outcome_line(r.storage, *r.result));
      }
    }
    return status;
  }

  // Runs every line of `in` as a command.
  int shell(const ShellCommand& options, std::istream& in) {
    int status = kExitOk;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      if (is_blank_or_comment(line)) continue;
      if (options.echo) print(fmt::format("> {}", line));
      context_ = fmt::format("line {}: ", number);
      if (run_line(line) != kExitOk) status = kExitFailed;
      context_.clear();
    }
    return status;
  }

  int run_line(const std::string& line) {
    auto words = split_words(line);
    if (!words) return usage(words.error());
    if (words->empty()) return kExitOk;
    auto command = parse_command(*words);
    if (!command) return usage(command.error());
    if (std::holds_alternative<ShellCommand>(*command)) {
      return usage(err("shell: cannot run inside a shell"));
    }
    std::istream none(nullptr);
    return run(*command, none);
  }

  void print(const std::string& line) { out_ << line << '\n' << std::flush; }

  int failed(const OError& error) {
    err_ << kToolName << ": " << context_ << error.to_string() << '\n' << std::flush;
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
  std::string context_;  // "line N: " while a shell line runs
};

// The plug-in to load: --plugin, else the configuration's, else $ORMIX_PLUGIN, else the
// installed or built one that exists.
Result<std::string> plugin_path(const GlobalOptions& options, const HostConfig& config) {
  if (options.plugin) return *options.plugin;
  if (config.plugin) return *config.plugin;
  if (const char* env = std::getenv("ORMIX_PLUGIN"); env && *env) return env;
  return default_plugin_path();
}

int run_tool_unguarded(std::span<const std::string> args, std::istream& in, std::ostream& out,
                       std::ostream& err) {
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
  auto config = invocation->options.config
                    ? load_host_config(*invocation->options.config)
                    : Result<HostConfig>(default_host_config(default_influx_url()));
  if (!config) {
    err << kToolName << ": " << config.error().message() << '\n';
    return kExitUsage;
  }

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
  auto manager = StorageManager::start(
      *config, [library](VolumeConfig volume) { return library->create_volume(std::move(volume)); },
      ManagerOptions{}, library);
  if (!manager) {
    err << kToolName << ": " << manager.error().to_string() << '\n';
    return kExitFailed;
  }

  // Run the command, then destroy the storages and volumes
  Session session(**manager, invocation->options.verbose, out, err);
  int status = session.run(invocation->command, in);
  (*manager)->close();
  return status;
}

}  // namespace

int run_tool(std::span<const std::string> args, std::istream& in, std::ostream& out,
             std::ostream& err) {
  try {
    return run_tool_unguarded(args, in, out, err);
  } catch (const std::exception& e) {
    err << kToolName << ": unexpected failure: " << e.what() << '\n';
  } catch (...) {
    err << kToolName << ": unexpected failure\n";
  }
  return kExitFailed;
}

}  // namespace ormix::host
