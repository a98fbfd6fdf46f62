// Command-line parsing and help texts of the ormix-storage tool.
#include "host/cli.h"

#include <charconv>

#include <fmt/format.h>

namespace ormix::host {
namespace {

constexpr std::string_view kToolHelp =
    R"(Usage: ormix-storage [--config FILE] [--plugin PATH] [--verbose] [--apply-closure]
                     COMMAND [ARGS]
       ormix-storage --version

Stores and reads data in InfluxDB through the obackend_influxdb storage plug-in.

Commands:
  put KEY VALUE        store VALUE (text) on KEY
  put KEY --file PATH  store the bytes of the file PATH on KEY
  put KEY -            store the bytes of the standard input on KEY
  delete KEY           delete KEY
  get SELECTOR         print the replies to a query, e.g. 'demo/example/**?_time=[now(-1h)..]'
  entries [STORAGE]    print the stored (key, timestamp) entries of one or every storage
  status               print the administration status of the volumes and storages
  shell                run the commands above read from standard input, one per line
  help [COMMAND]       print this help, or a command's

Options:
  --config FILE  the JSON configuration (comments allowed) with "plugin", "volumes" and
                 "storages"; without it: the volume "influxdb" at $ORMIX_INFLUX_URL (default
                 http://127.0.0.1:8086) and the storage "default" on ** in the database "ormix"
                 ($ORMIX_INFLUX_USERNAME and $ORMIX_INFLUX_PASSWORD, together, give its account)
  --plugin PATH  the plug-in library (default: the configuration's "plugin", $ORMIX_PLUGIN,
                 the installed one, found from the tool's own folder, or the build tree's)
  --verbose      print the outcome of puts and deletes, per storage, and errors with the
                 places in the source that raised them
  --apply-closure
                 at the end, apply the closure policies that remove data (a storage's
                 "on_closure": "drop_db" or "drop_series"); without it, such a storage keeps
                 its data, and a line on standard error names it and its policy
  --help         print this help; COMMAND --help prints the command's
  --version      print the versions of the tool and of the plug-in it loads (no server needed)

Output: one JSON object per line on standard output; logs (ORMIX_LOG=debug, ...) on standard
error. Exit status: 0 on success, 1 when an operation or a closure policy failed, 2 for bad
usage or configuration (a file that put --file cannot read, and a volume or storage that cannot
be created at start-up, included).
)";

constexpr std::string_view kPutHelp =
    R"(Usage: ormix-storage put KEY VALUE [OPTIONS]
       ormix-storage put KEY --file PATH [OPTIONS]
       ormix-storage put KEY - [OPTIONS]

Stores a value on KEY in every storage whose key expression includes KEY. KEY is one key: it
holds no wildcard (*, ** or $*). A VALUE of - reads the payload from the standard input, to its
end, at most 64 MiB (encoding 1 by default); outside a shell only.

Options:
  --file PATH       the payload is the bytes of the regular file PATH, at most 64 MiB
                    (encoding 1 by default)
  --encoding N      the known encoding's number, 0 to 20 (default 3, text/plain, for VALUE)
  --encoding NAME   or its name (below); NAME;SUFFIX also sets the suffix, e.g.
                    --encoding 'text/plain;charset=utf-8'
  --suffix TEXT     the encoding's suffix text, e.g. ';charset=utf-8'
  --timestamp TS    the sample's timestamp, e.g. 2024-01-01T00:00:00.000000000Z/01
                    (TIME/ID), 2024-01-01T00:00:00Z (a TIME, with the tool's own ID) or
                    1704067200000000000 (nanoseconds since 1970, with the tool's own ID)
  --no-timestamp    send no timestamp: the storage uses the time of reception
                    (default: a timestamp from the host's clock)
  --                ends the options: put KEY -- --VALUE stores a VALUE starting with --
)";

constexpr std::string_view kDeleteHelp =
    R"(Usage: ormix-storage delete KEY [--timestamp TS | --no-timestamp]

Deletes KEY in every storage whose key expression includes KEY. A KEY with wildcards (*, **
or $*) deletes every stored key that it matches: the keys listed by the storages whose key
expression intersects KEY (as `entries` shows them), each deleted on its own; --verbose then
prints {"key":K,"outcome":O,"storage":S} per key and storage.

Options:
  --timestamp TS    the deletion's timestamp, e.g. 2024-01-01T00:00:00.000000000Z/01
                    (TIME/ID), 2024-01-01T00:00:00Z or nanoseconds since 1970 (the tool's ID)
  --no-timestamp    send no timestamp: the storage uses the time of reception
)";

constexpr std::string_view kGetHelp =
    R"(Usage: ormix-storage get SELECTOR

Queries every storage whose key expression intersects the selector's and prints each reply as
it arrives: {"encoding":{"prefix":N,"suffix":S},"key":K,"timestamp":T,"value":V}, with
"value_base64" in place of "value" when the payload is not UTF-8.

SELECTOR is a key expression, optionally followed by "?" and parameters:
  _time=[START..END]  a time range (bounds such as now(-1h) or 2024-01-01T00:00:00Z; "[" or
                      "]" make a bound inclusive or exclusive); without it, the newest value
                      of each key
  _anyke              accept replies on keys outside the key expression
Example: ormix-storage get 'demo/example/**?_time=[now(-1h)..]'
)";

constexpr std::string_view kEntriesHelp =
    R"(Usage: ormix-storage entries [STORAGE]

Prints one line per stored point of the storage STORAGE, or of every storage:
{"key":K,"storage":NAME,"timestamp":T}. Deleted keys show their deletion's timestamp.
)";

constexpr std::string_view kStatusHelp =
    R"(Usage: ormix-storage status

Prints the administration forms of the volumes and storages on one line:
{"storages":{NAME:{...}},"volumes":{NAME:{...}}}. Secrets are never shown.
)";

constexpr std::string_view kShellHelp =
    R"(Usage: ormix-storage shell [--echo]

Runs commands (put, delete, get, entries, status, help) read from standard input, one per
line. Words split as in a POSIX shell (quotes, backslash escapes); blank lines and lines
starting with # are skipped. A failing line reports its error and the next line runs; the exit
status is 1 when any line failed. quit or exit ends the shell, as the end of the input does;
help lists the shell's commands. At a terminal, the prompt "ormix> " goes to standard error
before each line. put KEY - is refused inside a shell (its standard input holds the commands).

Options:
  --echo    print each line, after "> ", before its output
)";

constexpr std::string_view kShellCommandsHelp =
    R"(Commands, one a line (words split as in a POSIX shell):
  put KEY VALUE [OPTIONS]        store VALUE on KEY (help put lists the options)
  put KEY --file PATH [OPTIONS]  store the bytes of the file PATH on KEY
  delete KEY [OPTIONS]           delete KEY, or every stored key that it matches
  get SELECTOR                   print the replies to a query
  entries [STORAGE]              print the stored (key, timestamp) entries
  status                         print the administration status
  help [COMMAND]                 print this list, or a command's help
  quit, exit                     end the shell
)";

constexpr std::string_view kHelpHelp =
    R"(Usage: ormix-storage help [COMMAND]

Prints the tool's help, or the help of COMMAND.
)";

// The words of a command after its name, split into options (with their values) and
// positional arguments.
struct Parsed {
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  std::vector<std::string> positional;
};

// Options of a command: the name, and whether it takes a value.
struct OptionSpec {
  std::string_view name;
  bool takes_value;
};

Result<Parsed> split_options(std::string_view command, std::span<const std::string> words,
                             std::span<const OptionSpec> specs) {
  Parsed parsed;
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_ended || !word.starts_with("--")) {
      parsed.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    std::string name = word;
    std::optional<std::string> value;
    if (auto eq = word.find('='); eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    const OptionSpec* option = nullptr;
    for (const OptionSpec& s : specs) {
      if (s.name == name) option = &s;
    }
    if (option == nullptr) return fail("{}: unknown option {}", command, name);
    if (option->takes_value && !value) {
      if (i + 1 >= words.size()) return fail("{}: option {} needs a value", command, name);
      value = words[++i];
    } else if (!option->takes_value && value) {
      return fail("{}: option {} takes no value", command, name);
    }
    parsed.options.push_back({name, std::move(value)});
  }
  return parsed;
}

Result<KeyExpr> read_key(std::string_view command, const std::string& text) {
  auto key = KeyExpr::try_from(text);
  if (!key) return fail("{}: {}", command, key.error().message());
  return std::move(*key);
}

}  // namespace

bool has_wildcards(keyexpr key) { return key.as_str().find('*') != std::string_view::npos; }

namespace {

Result<GivenTimestamp> read_timestamp(std::string_view command, const std::string& text) {
  auto ts = parse_given_timestamp(text);
  if (!ts) return fail("{}: invalid timestamp `{}`: {}", command, text, ts.error().message());
  return *ts;
}

// Whether `text` is one or more decimal digits.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The number of the decimal digits `text`; none when it holds anything else or is too large.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  std::uint64_t n = 0;
  if (!all_digits(text)) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Reads --timestamp and --no-timestamp into `choice` and `timestamp`.
Result<void> read_timestamp_options(std::string_view command, const Parsed& parsed,
                                    TimestampChoice& choice,
                                    std::optional<GivenTimestamp>& timestamp) {
  bool given = false;
  bool none = false;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--timestamp") {
      auto ts = read_timestamp(command, *value);
      if (!ts) return std::unexpected(ts.error());
      timestamp = *ts;
      given = true;
    } else if (name == "--no-timestamp") {
      none = true;
    }
  }
  if (given && none) return fail("{}: --timestamp and --no-timestamp exclude each other", command);
  choice = given ? TimestampChoice::Given : none ? TimestampChoice::None : TimestampChoice::Clock;
  return {};
}

constexpr OptionSpec kPutOptions[] = {{"--file", true},
                                      {"--encoding", true},
                                      {"--suffix", true},
                                      {"--timestamp", true},
                                      {"--no-timestamp", false}};
constexpr OptionSpec kDeleteOptions[] = {{"--timestamp", true}, {"--no-timestamp", false}};
constexpr OptionSpec kShellOptions[] = {{"--echo", false}};

Result<Command> parse_put(const Parsed& parsed) {
  std::optional<std::string> file;
  std::optional<KnownEncoding> prefix;
  std::optional<std::string> suffix;
  std::optional<std::string> named_suffix;  // the suffix of --encoding NAME;SUFFIX
  for (const auto& [name, value] : parsed.options) {
    if (name == "--file") {
      file = *value;
    } else if (name == "--encoding") {
      auto choice = parse_encoding(*value);
      if (!choice) return fail("put: {}", choice.error().message());
      prefix = choice->prefix;
      named_suffix = choice->suffix;
    } else if (name == "--suffix") {
      suffix = *value;
    }
  }
  if (named_suffix && suffix) {
    return fail("put: --suffix and an --encoding NAME;SUFFIX exclude each other");
  }
  if (named_suffix) suffix = std::move(named_suffix);
  const auto& args = parsed.positional;
  if (args.empty()) return fail("put: missing KEY");
  std::size_t expected = file ? 1 : 2;
  if (args.size() < expected) return fail("put: missing VALUE (or --file PATH)");
  if (args.size() > expected) {
    if (file) return fail("put: a VALUE and --file exclude each other");
    return fail("put: too many arguments (quote a VALUE that holds blanks)");
  }
  auto key = read_key("put", args[0]);
  if (!key) return std::unexpected(key.error());
  if (has_wildcards(key->borrow())) {
    return fail("put: the key `{}` holds wildcards; a put stores one key", key->as_str());
  }

  // A payload of bytes (a file, the standard input) is application/octet-stream by default
  const bool from_stdin = !file && args[1] == "-";
  KnownEncoding known = prefix.value_or(file || from_stdin ? KnownEncoding::AppOctetStream
                                                           : KnownEncoding::TextPlain);
  PutCommand put{.key = std::move(*key),
                 .value = file || from_stdin ? std::nullopt : std::optional<std::string>(args[1]),
                 .file = file,
                 .from_stdin = from_stdin,
                 .encoding = suffix ? Encoding(known, *suffix) : Encoding(known)};
  auto stamped = read_timestamp_options("put", parsed, put.timestamp_choice, put.timestamp);
  if (!stamped) return std::unexpected(stamped.error());
  return put;
}

Result<Command> parse_delete(const Parsed& parsed) {
  const auto& args = parsed.positional;
  if (args.empty()) return fail("delete: missing KEY");
  if (args.size() > 1) return fail("delete: too many arguments");
  auto key = read_key("delete", args[0]);
  if (!key) return std::unexpected(key.error());
  DeleteCommand del{.key = std::move(*key)};
  auto stamped = read_timestamp_options("delete", parsed, del.timestamp_choice, del.timestamp);
  if (!stamped) return std::unexpected(stamped.error());
  return del;
}

Result<Command> parse_get(const Parsed& parsed) {
  const auto& args = parsed.positional;
  if (args.empty()) return fail("get: missing SELECTOR");
  if (args.size() > 1) return fail("get: too many arguments (quote the SELECTOR)");
  auto selector = Selector::parse(args[0]);
  if (!selector) return fail("get: {}", selector.error().message());
  auto range = time_range(*selector);
  if (!range) return fail("get: {}", range.error().message());
  return GetCommand{std::move(*selector)};
}

// The table of the known encodings' names and numbers in put's help.
std::string encoding_table() {
  constexpr int kRows = 11;
  std::string table = "\nEncodings (--encoding takes the number or the name):\n";
  for (int row = 0; row < kRows; ++row) {
    auto cell = [](int n) {
      std::string_view name = encoding_name(static_cast<KnownEncoding>(n));
      return fmt::format("{:>4}  {}", n, name.empty() ? "(empty, no name)" : name);
    };
    std::string line = cell(row);
    if (row + kRows <= 20) line = fmt::format("{:<40}{}", line, cell(row + kRows));
    table += line + '\n';
  }
  return table;
}

}  // namespace

Result<EncodingChoice> parse_encoding(std::string_view text) {
  const auto refuse = [text] {
    return fail("--encoding takes a known encoding's name or number (0 to 20), not `{}` (see "
                "`ormix-storage help put`)",
                text);
  };
  if (all_digits(text)) {
    auto n = read_u64(text);
    if (!n) return refuse();
    auto known = known_encoding_from_u64(*n);
    if (!known) return refuse();
    return EncodingChoice{*known, std::nullopt};
  }
  std::size_t semicolon = text.find(';');
  auto known = known_encoding_from_name(text.substr(0, semicolon));
  if (!known) return refuse();
  if (semicolon == std::string_view::npos) return EncodingChoice{*known, std::nullopt};
  return EncodingChoice{*known, std::string(text.substr(semicolon))};
}

Result<GivenTimestamp> parse_given_timestamp(std::string_view text) {
  // A text of no form lists the forms
  const auto refuse = [](const ParseTimestampError& error) {
    if (error.cause != describe(Rfc3339Error::InvalidFormat)) return fail("{}", error.cause);
    return fail("{}: --timestamp takes TIME/ID (2024-01-01T00:00:00.000000000Z/01), an RFC 3339 "
                "TIME with Z or an offset (2024-01-01T00:00:00Z, 2024-01-01T01:00:00+01:00), or "
                "nanoseconds since 1970 (1704067200000000000)",
                error.cause);
  };
  // TIME/ID
  if (text.find('/') != std::string_view::npos) {
    auto ts = Timestamp::parse(text, Rfc3339Form::Given);
    if (!ts) return refuse(ts.error());
    return GivenTimestamp{ts->time(), ts->id()};
  }
  // Nanoseconds since the epoch
  if (all_digits(text)) {
    constexpr std::uint64_t kNanos = 1'000'000'000;
    auto n = read_u64(text);
    auto time = n ? NTP64::from_duration(*n / kNanos, static_cast<std::uint32_t>(*n % kNanos))
                  : Result<NTP64>(fail("too large"));
    if (!time) return fail("nanoseconds beyond the range of NTP64 (up to 2106-02-07T06:28:15Z)");
    return GivenTimestamp{*time, std::nullopt};
  }
  // An RFC 3339 time, in UTC or with an offset
  auto time = NTP64::parse(text, Rfc3339Form::Given);
  if (!time) return refuse(time.error());
  return GivenTimestamp{*time, std::nullopt};
}

std::string_view shell_commands_help() { return kShellCommandsHelp; }

std::optional<std::string> help_text(std::string_view topic) {
  if (topic.empty()) return std::string(kToolHelp);
  if (topic == "put") return std::string(kPutHelp) + encoding_table();
  if (topic == "delete") return std::string(kDeleteHelp);
  if (topic == "get") return std::string(kGetHelp);
  if (topic == "entries") return std::string(kEntriesHelp);
  if (topic == "status") return std::string(kStatusHelp);
  if (topic == "shell") return std::string(kShellHelp);
  if (topic == "help") return std::string(kHelpHelp);
  return std::nullopt;
}

Result<Command> parse_command(std::span<const std::string> words, bool in_shell) {
  if (words.empty()) return fail("missing COMMAND");
  const std::string& name = words[0];
  auto rest = words.subspan(1);
  if (name == "--help" || name == "-h") return HelpCommand{};
  if (in_shell && (name == "quit" || name == "exit")) {
    if (!rest.empty()) return fail("{}: takes no argument", name);
    return QuitCommand{};
  }
  if (!help_text(name) || name.empty()) return fail("unknown command `{}`", name);

  // --help wins over every other word
  for (const std::string& word : rest) {
    if (word == "--") break;
    if (word == "--help" || word == "-h") return HelpCommand{name};
  }

  std::span<const OptionSpec> specs;
  if (name == "put") specs = kPutOptions;
  if (name == "delete") specs = kDeleteOptions;
  if (name == "shell") specs = kShellOptions;
  auto parsed = split_options(name, rest, specs);
  if (!parsed) return std::unexpected(parsed.error());

  if (name == "put") return parse_put(*parsed);
  if (name == "delete") return parse_delete(*parsed);
  if (name == "get") return parse_get(*parsed);
  if (name == "entries") {
    if (parsed->positional.size() > 1) return fail("entries: too many arguments");
    EntriesCommand entries;
    if (!parsed->positional.empty()) entries.storage = parsed->positional[0];
    return entries;
  }
  if (name == "status") {
    if (!parsed->positional.empty()) return fail("status: takes no argument");
    return StatusCommand{};
  }
  if (name == "shell") {
    if (!parsed->positional.empty()) return fail("shell: takes no argument");
    return ShellCommand{.echo = !parsed->options.empty()};
  }
  // help [COMMAND]
  if (parsed->positional.size() > 1) return fail("help: too many arguments");
  std::string topic = parsed->positional.empty() ? "" : parsed->positional[0];
  if (!help_text(topic)) return fail("help: unknown command `{}`", topic);
  return HelpCommand{topic};
}

Result<Invocation> parse_invocation(std::span<const std::string> args) {
  GlobalOptions options;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--help" || word == "-h") {
      return Invocation{options, HelpCommand{}};
    }
    if (word == "--version") return Invocation{options, VersionCommand{}};
    if (!word.starts_with("-")) break;
    std::string name = word;
    std::optional<std::string> value;
    if (auto eq = word.find('='); eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    if (name == "--verbose" || name == "--apply-closure") {
      if (value) return fail("option {} takes no value", name);
      (name == "--verbose" ? options.verbose : options.apply_closure) = true;
      continue;
    }
    if (name != "--config" && name != "--plugin") return fail("unknown option {}", name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("option {} needs a value", name);
      value = args[++i];
    }
    (name == "--config" ? options.config : options.plugin) = std::move(value);
  }
  if (i >= args.size()) return fail("missing COMMAND");
  auto command = parse_command(args.subspan(i));
  if (!command) return std::unexpected(command.error());
  return Invocation{std::move(options), std::move(*command)};
}

}  // namespace ormix::host
