// Command-line parsing and help texts of the ormix-storage tool: one table of the commands,
// which the help, the option splitting and the parsing all read.
#include "host/cli.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace ormix::host {
namespace {

// The width that help texts wrap at.
constexpr std::size_t kHelpWidth = 96;
// The widest option name and value that the help sets beside its text; longer ones have the
// text on the next line.
constexpr std::size_t kOptionColumn = 18;
// The column of the commands' summaries in the help of the tool and of the shell.
constexpr std::size_t kCommandColumn = 21;

// One option of a command or of the tool.
struct OptionSpec {
  std::string_view name;   // "--file"
  std::string_view value;  // the name of its value in the help ("PATH"); empty for a flag
  std::string_view help;   // one sentence, wrapped by the help
};

// A command's words after its name: its options, in order, with their values, and its
// positional arguments. Read by the command's parser.
struct Arguments {
  // A view, not a copy: it refers to a name in kCommands, or to the empty literal that stands for
  // the tool's own options, and both last as long as the program.
  std::string_view command;
  // Repeats are kept in the order given, since read_timestamp_options goes through every
  // --timestamp. The name is stored without "=VALUE"; the value is none for a flag, and present
  // for an option that takes one, because split_options refuses such an option without a value.
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  std::vector<std::string> positional;

  // The value of the last `name` given; none when it was not given.
  std::optional<std::string> last(std::string_view name) const {
    // Searched from the back, so that a repeated option counts by its last use: --jobs 4 --jobs 8
    // gives 8. A flag has no stored value and answers an empty text, which keeps "given" apart
    // from none.
    for (auto it = options.rbegin(); it != options.rend(); ++it) {
      if (it->first == name) return it->second.value_or("");
    }
    return std::nullopt;
  }
  // Works for flags too, because last() answers an empty text, not none, for a flag that was
  // given.
  bool has(std::string_view name) const { return last(name).has_value(); }

  // Null as split_options returns it; parse_command sets it before it calls the parser. While it
  // is null, warn() drops the text, so parsers can warn without asking whether anyone listens.
  std::vector<std::string>* warnings = nullptr;  // where warn() adds, if anywhere
  void warn(std::string text) const {
    if (warnings) warnings->push_back(std::move(text));
  }
};

using Parser = Result<Command> (*)(const Arguments&);

// One line of the list of commands in the help of the tool and of the shell.
struct Synopsis {
  std::string_view words;    // "put KEY --file PATH"
  std::string_view summary;  // "store the bytes of the file PATH on KEY"
  bool in_shell = true;      // whether the shell's list shows it
};

// One command: its name, its help, its options and its parser. Adding a command takes an
// entry of kCommands, its parser, its record in Command and its Session::run_one.
struct CommandSpec {
  // The key that find_command looks for, by exact match; the first entry with the name wins, so
  // names must differ.
  std::string_view name;
  std::span<const Synopsis> synopses;       // its lines in the lists of commands
  std::span<const std::string_view> usage;  // the forms after "Usage: ormix-storage "
  std::string_view description;             // the help's text between usage and options;
                                            // empty for the shell's own commands (no help)
  std::span<const OptionSpec> options;
  // A parser whose entry sets this may read positional[0] unchecked, because parse_command has
  // already refused a command line without it.
  std::string_view required;  // the name of its first argument when it is required ("KEY")
  // 0 also refuses every positional argument, with a message of its own. put needs -1, because its
  // count depends on whether --file was given.
  int most = 0;               // the most positional arguments; -1: its parser checks them
  std::string_view too_many;  // what the message of too many arguments adds
  // Called last, with the options known to be in `options` and the positional arguments counted
  // against `required` and `most`; what the values mean is left to the parser.
  Parser parse;
  bool shell_only = false;          // quit and exit
  std::string (*more_help)() = {};  // text after the options (put's table of encodings)
};

// Splits `words` into the options of `specs`, with their values, and positional arguments.
// An option takes its value as the next word or after "=". With `leading`, the words are the
// tool's own: options start with "-", and the first word that does not ends them (it is the
// command, returned with what follows as positional). Otherwise options start with "--" and
// may stand anywhere; "--" ends them. Messages start with `command` unless it is empty.
Result<Arguments> split_options(std::string_view command, std::span<const std::string> words,
                                std::span<const OptionSpec> specs, bool leading = false) {
  // The tool's own options have no command to name, so their messages start without a prefix;
  // put's start with "put: ".
  const std::string head = command.empty() ? "" : fmt::format("{}: ", command);
  Arguments parsed{.command = command};
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // The command and all that follows it are copied unexamined, since the options there belong to
    // the command: --verbose put KEY --file P records --verbose and leaves put, KEY, --file and P
    // for parse_command.
    if (leading && !word.starts_with("-")) {
      parsed.positional.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    // After a command, a single dash does not make an option, so that "-" (the standard input) and
    // a value such as -5 come through as positional. Among the tool's own words "-x" goes on to
    // the lookup below and is refused as unknown.
    if (options_ended || !word.starts_with(leading ? "-" : "--")) {
      parsed.positional.push_back(word);
      continue;
    }
    // The first "--" is dropped. A second one is kept as an ordinary argument, because
    // options_ended is tested before this line is reached.
    if (word == "--" && !leading) {
      options_ended = true;
      continue;
    }
    std::string name = word;
    std::optional<std::string> value;
    // Split at the first "=" only, so that values may hold more of them: --suffix=;charset=utf-8
    // gives --suffix and ;charset=utf-8. With nothing after the "=", the value is an empty text,
    // which still counts as given.
    if (auto eq = word.find('='); eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    const auto option = std::ranges::find(specs, name, &OptionSpec::name);
    if (option == specs.end()) return fail("{}unknown option {}", head, name);
    const bool takes_value = !option->value.empty();
    if (takes_value && !value) {
      if (i + 1 >= words.size()) return fail("{}option {} needs a value", head, name);
      // The next word is the value whatever it looks like, even when it starts with "--"; moving
      // `i` past it keeps the loop from reading it again as an option or an argument.
      value = words[++i];
    } else if (!takes_value && value) {
      // Without this, --raw=no would be taken as --raw, since parsers ask only whether a flag was
      // given.
      return fail("{}option {} takes no value", head, name);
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

// The wildcard forms *, ** and $* all contain a star, so looking for that one character finds each
// of them.
bool has_wildcards(keyexpr key) { return key.as_str().find('*') != std::string_view::npos; }

namespace {

// `precision` matters only when `text` is all digits; parse_timestamp_in ignores it for the
// written forms of a time.
Result<GivenTimestamp> read_timestamp(std::string_view command, const std::string& text,
                                      Precision precision) {
  auto ts = parse_timestamp_in(text, precision);
  if (!ts) return fail("{}: invalid timestamp `{}`: {}", command, text, ts.error().message());
  return *ts;
}

// 2000-01-01T00:00:00Z in seconds since 1970: an epoch in nanoseconds before it is more likely
// one in a coarser unit.
constexpr std::uint32_t kYear2000 = 946684800;

// Whether `text` is one or more decimal digits.
bool all_digits(std::string_view text) {
  // An empty text is refused explicitly: find_first_not_of finds nothing wrong in it, and it would
  // otherwise pass for a number.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The number of the decimal digits `text`; none when it holds anything else or is too large.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  std::uint64_t n = 0;
  // from_chars stops quietly at the first character that is not a digit, so the whole text is
  // checked first. A number beyond 64 bits, such as 18446744073709551616, comes back from it as an
  // error and gives none.
  if (!all_digits(text)) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Reads --timestamp, --precision and --no-timestamp into `choice` and `timestamp`. Warns of an
// epoch that falls before 2000 when no --precision was given.
Result<void> read_timestamp_options(const Arguments& args, TimestampChoice& choice,
                                    std::optional<GivenTimestamp>& timestamp) {
  // The unit is settled before any timestamp is read, so --precision works on either side of
  // --timestamp. Its absence is remembered in `unit`, because an explicit --precision ns reads the
  // same as the default but silences the warning below.
  const std::optional<std::string> unit = args.last("--precision");
  Precision precision = Precision::Nanoseconds;
  if (unit) {
    auto read = parse_precision(*unit);
    if (!read) return fail("{}: {}", args.command, read.error().message());
    precision = *read;
  }
  bool given = false;
  // Each --timestamp is read, not only the last: a malformed earlier one fails the command even
  // when a good one follows. The last one read is the one kept.
  for (const auto& [name, value] : args.options) {
    if (name != "--timestamp") continue;
    // `value` can be dereferenced here because the --timestamp of the option tables takes a value,
    // which split_options insists on.
    auto ts = read_timestamp(args.command, *value, precision);
    if (!ts) return std::unexpected(ts.error());
    // Catches seconds passed as nanoseconds: 1704067200 is a moment in 2024 when counted in
    // seconds, but as nanoseconds it falls 1.7 s after the start of 1970. Written times before
    // 2000 are not all digits and draw no warning.
    if (!unit && all_digits(*value) && ts->time.as_secs() < kYear2000) {
      args.warn(fmt::format("{}: --timestamp {} counts nanoseconds since 1970: {}; --precision "
                            "s, ms or us counts seconds, milliseconds or microseconds",
                            args.command, *value, ts->time.to_string()));
    }
    timestamp = *ts;
    given = true;
  }
  const bool none = args.has("--no-timestamp");
  // Checked after the loop, so the order of the two options does not matter, and a bad timestamp
  // is reported before this conflict.
  if (given && none) {
    return fail("{}: --timestamp and --no-timestamp exclude each other", args.command);
  }
  // With neither option the choice is the host's clock. `timestamp` holds a value from here only
  // when the choice is Given.
  choice = given ? TimestampChoice::Given : none ? TimestampChoice::None : TimestampChoice::Clock;
  return {};
}

// Settles the encoding, then the number of arguments, the key and last the timestamp, and stops at
// the first error. The count is checked here and not by parse_command, because a VALUE is needed
// exactly when --file is absent.
Result<Command> parse_put(const Arguments& args) {
  std::optional<KnownEncoding> prefix;
  std::optional<std::string> named_suffix;  // the suffix of --encoding NAME;SUFFIX
  if (auto encoding = args.last("--encoding")) {
    auto choice = parse_encoding(*encoding);
    if (!choice) return fail("put: {}", choice.error().message());
    prefix = choice->prefix;
    named_suffix = choice->suffix;
  }
  std::optional<std::string> suffix = args.last("--suffix");
  // There are two ways to give a suffix and no rule to prefer one, so using both is an error.
  // Either way the text keeps its semicolon: --encoding 'text/plain;charset=utf-8' equals
  // --encoding text/plain with --suffix ';charset=utf-8'.
  if (named_suffix && suffix) {
    return fail("put: --suffix and an --encoding NAME;SUFFIX exclude each other");
  }
  if (named_suffix) suffix = std::move(named_suffix);
  const std::optional<std::string> file = args.last("--file");
  const auto& positional = args.positional;
  // KEY alone with --file, KEY and VALUE without it. parse_command has already made sure of KEY,
  // so too few arguments can only mean that the payload is missing.
  std::size_t expected = file ? 1 : 2;
  if (positional.size() < expected) return fail("put: missing VALUE (or --file PATH)");
  if (positional.size() > expected) {
    if (file) return fail("put: a VALUE and --file exclude each other");
    return fail("put: too many arguments (quote a VALUE that holds blanks)");
  }
  auto key = read_key("put", positional[0]);
  if (!key) return std::unexpected(key.error());
  // delete accepts wildcards and expands them over the stored keys; a put has no such list to
  // expand over, so it must name one key.
  if (has_wildcards(key->borrow())) {
    return fail("put: the key `{}` holds wildcards; a put stores one key", key->as_str());
  }

  // A payload of bytes (a file, the standard input) is application/octet-stream by default
  const bool from_stdin = !file && positional[1] == "-";
  // An encoding that was asked for wins over both defaults. With --suffix alone the default is
  // still chosen by where the payload comes from, and the suffix is added to it below.
  KnownEncoding known = prefix.value_or(file || from_stdin ? KnownEncoding::AppOctetStream
                                                           : KnownEncoding::TextPlain);
  // Exactly one source is set: `value`, `file` or `from_stdin`. positional[1] is read only when
  // there is no file, which matters because with --file the list holds KEY alone.
  PutCommand put{.key = std::move(*key),
                 .value = file || from_stdin ? std::nullopt : std::optional(positional[1]),
                 .file = file,
                 .from_stdin = from_stdin,
                 .encoding = suffix ? Encoding(known, *suffix) : Encoding(known)};
  auto stamped = read_timestamp_options(args, put.timestamp_choice, put.timestamp);
  if (!stamped) return std::unexpected(stamped.error());
  return put;
}

// Unlike put, takes a key with wildcards as it is. The key can be read straight from positional[0]
// because the entry in kCommands requires it and allows no more.
Result<Command> parse_delete(const Arguments& args) {
  auto key = read_key("delete", args.positional[0]);
  if (!key) return std::unexpected(key.error());
  DeleteCommand del{.key = std::move(*key)};
  auto stamped = read_timestamp_options(args, del.timestamp_choice, del.timestamp);
  if (!stamped) return std::unexpected(stamped.error());
  return del;
}

// Reads a selector whose `_time`, if any, is a time range; warns of each parameter that the
// storages do not read, since it changes nothing in their answers.
Result<Selector> read_selector(const Arguments& args, const std::string& text) {
  auto selector = Selector::parse(text);
  if (!selector) return fail("{}: {}", args.command, selector.error().message());
  // Read only to report a malformed `_time` here, before a query is sent. parse_export depends on
  // this check: it reads the range again without testing for an error.
  auto range = time_range(*selector);
  if (!range) return fail("{}: {}", args.command, range.error().message());
  auto pairs = parameter_pairs(selector->parameters());
  if (!pairs) return fail("{}: {}", args.command, pairs.error().message());
  std::vector<std::string> named;
  // An unknown parameter is no error, only a warning, and one for each name: with x=1&x=2 the
  // second x is found in `named` and skipped.
  for (const auto& [name, value] : *pairs) {
    if (std::ranges::find(kSelectorParameters, name) != std::end(kSelectorParameters) ||
        std::ranges::find(named, name) != named.end()) {
      continue;
    }
    named.push_back(name);
    // Catches a forgotten underscore: `time` becomes `_time`, which is a parameter the storages
    // read, so the warning suggests it. Other misspellings get the plain warning.
    const std::string underscored = "_" + name;
    const bool near =
        std::ranges::find(kSelectorParameters, underscored) != std::end(kSelectorParameters);
    args.warn(fmt::format("{}: the storages do not read the selector parameter `{}`, which "
                          "changes nothing (they read `_time` and `_anyke`){}",
                          args.command, name,
                          near ? fmt::format("; did you mean `{}`?", underscored) : ""));
  }
  return std::move(*selector);
}

// Accepts --raw with any selector, since whether the replies come on more than one key is known
// only once the query has run.
Result<Command> parse_get(const Arguments& args) {
  auto selector = read_selector(args, args.positional[0]);
  if (!selector) return std::unexpected(selector.error());
  return GetCommand{
      .selector = std::move(*selector), .raw = args.has("--raw"), .output = args.last("--output")};
}

// Shares get's reading of the selector, then widens it when it has no time range. A range that the
// user gave is kept, so part of a history can be exported too.
Result<Command> parse_export(const Arguments& args) {
  auto selector = read_selector(args, args.positional[0]);
  if (!selector) return std::unexpected(selector.error());
  // Without a time range, a query answers the newest point of each key: export asks for all
  if (!*time_range(*selector)) {
    const std::string& given = selector->parameters();
    selector = Selector(selector->key_expr(), given.empty() ? "_time=[..]" : given + "&_time=[..]");
  }
  return ExportCommand{.selector = std::move(*selector), .output = args.last("--output")};
}

// Both "-" and no argument leave `file` unset, which stands for the standard input; without
// --jobs, the default that ImportCommand carries applies.
Result<Command> parse_import(const Arguments& args) {
  ImportCommand import;
  if (!args.positional.empty() && args.positional[0] != "-") import.file = args.positional[0];
  if (auto jobs = args.last("--jobs")) {
    // read_u64 takes digits alone, so -1, +4, an empty text and a number beyond 64 bits all give
    // none and end in the same message as 0. The upper bound is compared before the conversion to
    // size_t.
    auto n = read_u64(*jobs);
    if (!n || *n == 0 || *n > kMaxImportJobs) {
      return fail("import: --jobs takes a whole number from 1 to {}, not `{}`", kMaxImportJobs,
                  *jobs);
    }
    import.jobs = static_cast<std::size_t>(*n);
  }
  return import;
}

// Takes the storage's name as it is, without checking that such a storage exists; without a name,
// `storage` stays unset and stands for every storage.
Result<Command> parse_entries(const Arguments& args) {
  EntriesCommand entries;
  if (!args.positional.empty()) entries.storage = args.positional[0];
  return entries;
}

// Reads a key expression, not a selector, so there are no parameters to look at. Without an
// argument it covers every key, by way of `**`.
Result<Command> parse_purge_markers(const Arguments& args) {
  auto key = read_key("purge-markers", args.positional.empty() ? "**" : args.positional[0]);
  if (!key) return std::unexpected(key.error());
  return PurgeMarkersCommand{std::move(*key)};
}

Result<Command> parse_status(const Arguments&) { return StatusCommand{}; }

// Nothing here refuses arguments: parse_command does so, because the entry in kCommands leaves
// `most` at 0.
Result<Command> parse_shell(const Arguments& args) {
  return ShellCommand{.echo = args.has("--echo")};
}

// Serves both quit and exit. parse_command keeps it from being reached outside a shell.
Result<Command> parse_quit(const Arguments&) { return QuitCommand{}; }

// Declared ahead because kCommands needs its address, while its definition goes through help_text
// and find_command, which read kCommands.
Result<Command> parse_help(const Arguments& args);

// The table of the known encodings' names and numbers in put's help.
std::string encoding_table() {
  // Two columns that read downwards: 0 to 10 on the left, 11 to 20 on the right. More encodings
  // need more rows here and a new limit in the loop.
  constexpr int kRows = 11;
  std::string table = "\nEncodings (--encoding takes the number or the name):\n";
  for (int row = 0; row < kRows; ++row) {
    auto cell = [](int n) {
      std::string_view name = encoding_name(static_cast<KnownEncoding>(n));
      return fmt::format("{:>4}  {}", n, name.empty() ? "(empty, no name)" : name);
    };
    std::string line = cell(row);
    // The last row has no right-hand cell: row 10 would be paired with 21, beyond the last number,
    // 20. The left cell is padded to 40 so that the right-hand column lines up.
    if (row + kRows <= 20) line = fmt::format("{:<40}{}", line, cell(row + kRows));
    table += line + '\n';
  }
  return table;
}

// The options and commands

constexpr OptionSpec kTimestampOption{
    "--timestamp", "TS",
    "the timestamp: TIME/ID (2024-01-01T00:00:00.000000000Z/01), an RFC 3339 TIME alone "
    "(2024-01-01T00:00:00Z) or an epoch in decimal digits, nanoseconds since 1970 unless "
    "--precision says otherwise (1704067200000000000); a TIME without ID gets the tool's own ID"};
// Shared by put and delete, like its two neighbours, because both commands hand their arguments to
// read_timestamp_options, which looks these names up by their spelling.
constexpr OptionSpec kPrecisionOption{
    "--precision", "s|ms|us|ns",
    "the unit of an epoch --timestamp: seconds, milliseconds, microseconds or nanoseconds "
    "(default ns); without it, an epoch that falls before 2000 draws a warning"};
constexpr OptionSpec kNoTimestampOption{
    "--no-timestamp", "",
    "send no timestamp: the storage uses the time of reception (default: a timestamp from the "
    "host's clock)"};

// The help shows the options in this order. An option listed here but not read by parse_put would
// be accepted and change nothing, so the two must be kept in step.
constexpr OptionSpec kPutOptions[] = {
    {"--file", "PATH",
     "the payload is the bytes of the regular file PATH, at most 64 MiB (encoding 1 by default)"},
    {"--encoding", "N|NAME",
     "the known encoding's number, 0 to 20 (default 3, text/plain, for VALUE), or its name "
     "(below); NAME;SUFFIX also sets the suffix, e.g. --encoding 'text/plain;charset=utf-8'"},
    {"--suffix", "TEXT", "the encoding's suffix text, e.g. ';charset=utf-8'"},
    kTimestampOption,
    kPrecisionOption,
    kNoTimestampOption,
};
constexpr OptionSpec kDeleteOptions[] = {kTimestampOption, kPrecisionOption, kNoTimestampOption};
constexpr OptionSpec kOutputOption{"--output", "FILE",
                                   "write to the file FILE (made anew) in place of the standard "
                                   "output"};
constexpr OptionSpec kGetOptions[] = {
    {"--raw", "",
     "write the bytes of the newest payload alone (base64 decoded), for binary values; refused "
     "when the replies come on more than one key"},
    kOutputOption,
};
constexpr OptionSpec kExportOptions[] = {kOutputOption};
// The bounds and the default are written out in this text, while parse_import takes its limit from
// kMaxImportJobs and its default from ImportCommand; a change there needs one here.
constexpr OptionSpec kImportOptions[] = {
    {"--jobs", "N", "keep up to N puts in flight at once, 1 to 1024 (default 64)"}};
constexpr OptionSpec kShellOptions[] = {
    {"--echo", "", "print each line, after \"> \", before its output"}};

// The line for "-" is left out of the shell's list, since a shell's standard input already carries
// its commands.
constexpr Synopsis kPutSynopses[] = {
    {"put KEY VALUE", "store VALUE (text) on KEY"},
    {"put KEY --file PATH", "store the bytes of the file PATH on KEY"},
    {"put KEY -", "store the bytes of the standard input on KEY", false},
};
constexpr std::string_view kPutUsage[] = {"put KEY VALUE [OPTIONS]",
                                          "put KEY --file PATH [OPTIONS]", "put KEY - [OPTIONS]"};
// Printed exactly as written: command_help does not pass descriptions through wrapped(), so the
// line breaks are set by hand, and the final newline is needed before the options' heading. The
// text is appended, never used as a format string, so its braces are not doubled.
constexpr std::string_view kPutDescription =
    R"(Stores a value on KEY in every storage whose key expression includes KEY, and prints the
outcome in each: {"outcome":"Inserted","storage":S}. A storage where a newer delete of KEY
stands does not store it: {"outcome":"Outdated","storage":S}, a line on standard error says
why, and the exit status is 3 (not stored: outdated). KEY is one key: it holds no wildcard (*,
** or $*). A VALUE of - reads the payload from the standard input, to its end, at most 64 MiB
(encoding 1 by default); outside a shell only. -- ends the options: put KEY -- --VALUE stores a
VALUE starting with --.
)";

constexpr Synopsis kDeleteSynopses[] = {
    {"delete KEY", "delete KEY, or every stored key it matches"}};
constexpr std::string_view kDeleteUsage[] = {
    "delete KEY [--timestamp TS [--precision s|ms|us|ns] | --no-timestamp]"};
constexpr std::string_view kDeleteDescription =
    R"(Deletes KEY in every storage whose key expression includes KEY, and prints the outcome in
each: {"outcome":"Deleted","storage":S}, also for a key that was never stored. A KEY with
wildcards (*, ** or $*) deletes every stored key that it matches: the keys listed by the
storages whose key expression intersects KEY (as `entries` shows them), each deleted on its
own, with {"key":K,"outcome":O,"storage":S} per key and storage.
)";

constexpr Synopsis kGetSynopses[] = {
    {"get SELECTOR", "print the replies to a query, e.g. 'demo/example/**?_time=[now(-1h)..]'"},
    {"get --raw KEY", "write the bytes of KEY's newest value"}};
constexpr std::string_view kGetUsage[] = {"get SELECTOR [--output FILE]",
                                          "get --raw SELECTOR [--output FILE]"};
constexpr std::string_view kGetDescription =
    R"(Queries every storage whose key expression intersects the selector's and prints each reply as
it arrives: {"encoding":{"prefix":N,"suffix":S},"key":K,"timestamp":T,"value":V}, with
"value_base64" in place of "value" when the payload is not UTF-8. With --raw, writes the bytes of
the newest reply's payload alone; a selector that the replies of more than one key answer, or
none, fails.

SELECTOR is a key expression, optionally followed by "?" and parameters:
  _time=[START..END]  a time range (bounds such as now(-1h) or 2024-01-01T00:00:00Z; "[" or
                      "]" make a bound inclusive or exclusive); without it, the newest value
                      of each key
  _anyke              accept replies on keys outside the key expression
Example: ormix-storage get 'demo/example/**?_time=[now(-1h)..]'
)";

constexpr Synopsis kExportSynopses[] = {
    {"export SELECTOR", "print every point of the selector's keys, all of their history"}};
constexpr std::string_view kExportUsage[] = {"export SELECTOR [--output FILE]"};
// The `_time=[..]` named here is what parse_export adds to a selector without a time range; the
// two must agree.
constexpr std::string_view kExportDescription =
    R"(Prints every point that the selector covers, one JSON line each in the form that get prints
({"encoding":{"prefix":N,"suffix":S},"key":K,"timestamp":T,"value":V}, or "value_base64"), as
the replies arrive: all of each key's history, not only the newest. A selector without _time
covers the whole time range (as _time=[..]). import reads these lines back, into the same
storages or others: export 'demo/**' --output demo.jsonl backs demo/** up.
)";

constexpr Synopsis kImportSynopses[] = {
    {"import [FILE|-]", "put the points of export's lines, each with its own timestamp"}};
constexpr std::string_view kImportUsage[] = {"import [FILE|-] [--jobs N]"};
constexpr std::string_view kImportDescription =
    R"(Reads lines in the form that export writes, from FILE or the standard input (- or none;
outside a shell only), and puts the point of each with its own timestamp and encoding in every
storage whose key expression includes its key, many puts in flight at once. A timestamp without
ID (a TIME alone, or nanoseconds in digits) gets the tool's own ID. Each line keeps its own
outcome: a bad line (not JSON, a member missing or of the wrong type, a key outside every
storage) or a put that fails is reported on standard error with its line number and the reason,
and the other lines go on; a put that a newer delete outdates is counted. Blank lines are
skipped. At the end, one line on standard error: ormix-storage: import: R read, I inserted, O
outdated, F failed, S s. At a terminal, a progress line on standard error shows the lines done,
the rate and the time. The exit status is 0 when no line failed, 1 otherwise.
)";

constexpr Synopsis kEntriesSynopses[] = {
    {"entries [STORAGE]", "print the stored (key, timestamp) entries of one or every storage"}};
constexpr std::string_view kEntriesUsage[] = {"entries [STORAGE]"};
constexpr std::string_view kEntriesDescription =
    R"(Prints one line per stored point of the storage STORAGE, or of every storage:
{"key":K,"storage":NAME,"timestamp":T}. Deleted keys show their deletion's timestamp.
)";

constexpr Synopsis kPurgeMarkersSynopses[] = {
    {"purge-markers [SELECTOR]", "remove the deletion markers that stopped processes left"}};
constexpr std::string_view kPurgeMarkersUsage[] = {"purge-markers [SELECTOR]"};
constexpr std::string_view kPurgeMarkersDescription =
    R"(Removes the deletion markers older than 5 s in the stored keys that SELECTOR (a key
expression, ** by default) intersects and that hold no put, in every storage whose key
expression intersects it: what a process left that stopped before it dropped them (a storage
drops a delete's markers 5 s after it, also when it closes). Prints {"key":K,"storage":S} per
key purged.
)";

constexpr Synopsis kStatusSynopses[] = {
    {"status", "print the administration status of the volumes and storages"}};
constexpr std::string_view kStatusUsage[] = {"status"};
constexpr std::string_view kStatusDescription =
    R"(Prints the administration forms of the volumes and storages on one line:
{"storages":{NAME:{...}},"volumes":{NAME:{...}}}. Secrets are never shown.
)";

// The false only leaves this line out of the shell's list of commands; parse_command does not look
// at it.
constexpr Synopsis kShellSynopses[] = {
    {"shell", "run the commands above read from standard input, one per line", false}};
constexpr std::string_view kShellUsage[] = {"shell [--echo]"};
constexpr std::string_view kShellDescription =
    R"(Runs commands (put, delete, get, export, import, entries, status, help) read from standard
input, one per line. Words split as in a POSIX shell (quotes, backslash escapes); blank lines and lines
starting with # are skipped. Each line prints its output and outcomes; a failing line reports
its error and the next line runs. The exit status is 1 when any line failed, else 3 when a put
was not stored as outdated. quit or exit ends the shell, as the end of the input does;
help lists the shell's commands. At a terminal, the prompt "ormix> " goes to standard error
before each line. put KEY - and import from the standard input are refused inside a shell (its
standard input holds the commands).
)";

constexpr Synopsis kHelpSynopses[] = {{"help [COMMAND]", "print this help, or a command's"}};
constexpr std::string_view kHelpUsage[] = {"help [COMMAND]"};
constexpr std::string_view kHelpDescription = R"(Prints the tool's help, or the help of COMMAND.
)";

// The order here is the order of the help's list and of command_names(). quit and exit have no
// synopses and no description, which keeps them out of both, and makes help_text answer none for
// them; shell_commands_help adds their line by hand.
constexpr CommandSpec kCommands[] = {
    {.name = "put",
     .synopses = kPutSynopses,
     .usage = kPutUsage,
     .description = kPutDescription,
     .options = kPutOptions,
     .required = "KEY",
     .most = -1,
     .parse = parse_put,
     .more_help = encoding_table},
    {.name = "delete",
     .synopses = kDeleteSynopses,
     .usage = kDeleteUsage,
     .description = kDeleteDescription,
     .options = kDeleteOptions,
     .required = "KEY",
     .most = 1,
     .parse = parse_delete},
    {.name = "get",
     .synopses = kGetSynopses,
     .usage = kGetUsage,
     .description = kGetDescription,
     .options = kGetOptions,
     .required = "SELECTOR",
     .most = 1,
     .too_many = " (quote the SELECTOR)",
     .parse = parse_get},
    {.name = "export",
     .synopses = kExportSynopses,
     .usage = kExportUsage,
     .description = kExportDescription,
     .options = kExportOptions,
     .required = "SELECTOR",
     .most = 1,
     .too_many = " (quote the SELECTOR)",
     .parse = parse_export},
    {.name = "import",
     .synopses = kImportSynopses,
     .usage = kImportUsage,
     .description = kImportDescription,
     .options = kImportOptions,
     .most = 1,
     .parse = parse_import},
    {.name = "entries",
     .synopses = kEntriesSynopses,
     .usage = kEntriesUsage,
     .description = kEntriesDescription,
     .most = 1,
     .parse = parse_entries},
    {.name = "purge-markers",
     .synopses = kPurgeMarkersSynopses,
     .usage = kPurgeMarkersUsage,
     .description = kPurgeMarkersDescription,
     .most = 1,
     .parse = parse_purge_markers},
    {.name = "status",
     .synopses = kStatusSynopses,
     .usage = kStatusUsage,
     .description = kStatusDescription,
     .parse = parse_status},
    {.name = "shell",
     .synopses = kShellSynopses,
     .usage = kShellUsage,
     .description = kShellDescription,
     .options = kShellOptions,
     .parse = parse_shell},
    {.name = "help",
     .synopses = kHelpSynopses,
     .usage = kHelpUsage,
     .description = kHelpDescription,
     .most = 1,
     .parse = parse_help},
    {.name = "quit", .parse = parse_quit, .shell_only = true},
    {.name = "exit", .parse = parse_quit, .shell_only = true},
};

// The tool's own options, before the command.
constexpr OptionSpec kToolOptions[] = {
    {"--config", "FILE",
     "the JSON configuration (comments allowed) with \"plugin\", \"volumes\" and \"storages\"; "
     "without it: the volume \"influxdb\" at $ORMIX_INFLUX_URL (default http://127.0.0.1:8086) "
     "and the storage \"default\" on ** in the database \"ormix\"; $ORMIX_INFLUX_USERNAME and "
     "$ORMIX_INFLUX_PASSWORD, together, give the account of every volume without one of its own; "
     "${NAME} in a string of the file is the environment variable NAME"},
    {"--plugin", "PATH",
     "the plug-in library (default: the configuration's \"plugin\", $ORMIX_PLUGIN, the "
     "installed one, found from the tool's own folder, or the build tree's)"},
    {"--verbose", "", "print errors with the places in the source that raised them"},
    {"--apply-closure", "",
     "at the end, apply the closure policies that remove data (a storage's \"on_closure\": "
     "\"drop_db\" or \"drop_series\"); without it, such a storage keeps its data, and a line on "
     "standard error names it and its policy"},
    {"--help", "", "print this help; COMMAND --help prints the command's"},
    {"--version", "",
     "print the versions of the tool and of the plug-in it loads (no server needed)"},
};

constexpr std::string_view kToolUsage =
    R"(Usage: ormix-storage [--config FILE] [--plugin PATH] [--verbose] [--apply-closure]
                     COMMAND [ARGS]
       ormix-storage --version

Stores and reads data in InfluxDB through the obackend_influxdb storage plug-in.
)";

constexpr std::string_view kToolOutput =
    R"(Output: one JSON object per line on standard output (replies, entries, the status, and the
outcome of each put and delete per storage); warnings, errors and logs (ORMIX_LOG=debug, ...) on
standard error. Exit status: 0 on success, 1 when an operation or a closure policy failed, 2 for
bad usage or configuration (a file that put --file cannot read, and a volume or storage that
cannot be created at start-up, included), 3 when a put was not stored: outdated. An output that
its reader closes (ormix-storage entries | head -1) ends the tool quietly, by SIGPIPE, as other
programs (status 141 in a shell), once its storages are closed.
)";

// The pointer leads into the static table, so it stays valid and must not be freed; null means
// that no command has exactly this name.
const CommandSpec* find_command(std::string_view name) {
  const auto found = std::ranges::find(kCommands, name, &CommandSpec::name);
  return found == std::end(kCommands) ? nullptr : &*found;
}

// `text` wrapped at kHelpWidth, its first line starting at column `first` (where the caller
// stands) and the others indented to `indent`.
std::string wrapped(std::string_view text, std::size_t first, std::size_t indent) {
  std::string out;
  std::size_t column = first;
  bool line_start = true;
  while (!text.empty()) {
    // Split at single blanks: two in a row give an empty word between them, which puts the extra
    // blank back in the output. A newline in `text` would not reset the column, so the texts
    // passed in are single paragraphs.
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // The 1 is the blank before the word. From column 90 a word of 5 ends at 96 and stays; one of
    // 6 would end at 97 and moves down. A word at the start of a line is placed however long it
    // is, since a break would only leave an empty line before it.
    if (!line_start && column + 1 + word.size() > kHelpWidth) {
      out += '\n' + std::string(indent, ' ');
      column = indent;
      line_start = true;
    }
    if (!line_start) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_start = false;
  }
  // The result ends its line itself, so callers add no newline; an empty text gives a bare
  // newline.
  return out + '\n';
}

// The "Options:" lines of `options`: each name and value, then its help in a column.
std::string options_help(std::span<const OptionSpec> options) {
  // The widest head that fits kOptionColumn sets the column, and wider ones are ignored so that
  // one long option does not push every text to the right. In put's help "--precision s|ms|us|ns"
  // is 22 wide and skipped, "--encoding N|NAME" is 17, and the texts start at column 2 + 17 + 2 =
  // 21.
  std::size_t width = 0;
  for (const OptionSpec& o : options) {
    const std::size_t w = o.name.size() + (o.value.empty() ? 0 : 1 + o.value.size());
    if (w <= kOptionColumn) width = std::max(width, w);
  }
  const std::size_t column = 2 + width + 2;
  std::string out;
  for (const OptionSpec& o : options) {
    std::string head = fmt::format("  {}{}{}", o.name, o.value.empty() ? "" : " ", o.value);
    // At least two blanks must separate the head from its text. With the column at 21,
    // --encoding's head is 2 + 17 = 19 wide and just fits; --precision's is 24, so its text starts
    // on the next line, in the same column.
    if (head.size() + 2 > column) {
      out += head + '\n' + std::string(column, ' ');
    } else {
      out += fmt::format("{:<{}}", head, column);
    }
    out += wrapped(o.help, column, column);
  }
  return out;
}

// The lines of the commands for the tool's help (`in_shell` false) or the shell's.
std::string commands_help(bool in_shell) {
  std::string out;
  for (const CommandSpec& command : kCommands) {
    for (const Synopsis& s : command.synopses) {
      if (in_shell && !s.in_shell) continue;
      // Fixed, unlike the options' column, so that the line for quit and exit can be padded to
      // match. At column 23 "put KEY --file PATH" (19 wide, 21 with its indent) just fits, while
      // "purge-markers [SELECTOR]" (24) has its summary on the next line.
      const std::size_t column = 2 + kCommandColumn;
      std::string head = fmt::format("  {}", s.words);
      if (head.size() + 2 > column) {
        out += head + '\n' + std::string(column, ' ');
      } else {
        out += fmt::format("{:<{}}", head, column);
      }
      out += wrapped(s.summary, column, column);
    }
  }
  return out;
}

std::string tool_help() {
  // The texts go in as arguments and not as part of the format string, so braces in them, such as
  // ${NAME} in the help of --config, come out as written.
  return fmt::format("{}\nCommands:\n{}\nOptions:\n{}\n{}", kToolUsage, commands_help(false),
                     options_help(kToolOptions), kToolOutput);
}

std::string command_help(const CommandSpec& command) {
  std::string out;
  for (std::size_t i = 0; i < command.usage.size(); ++i) {
    // The seven blanks are as wide as "Usage: ", so that further forms line up under the first.
    out += fmt::format("{}ormix-storage {}\n", i == 0 ? "Usage: " : "       ", command.usage[i]);
  }
  out += '\n';
  out += command.description;
  if (!command.options.empty()) out += "\nOptions:\n" + options_help(command.options);
  // Null for the commands that have nothing to add.
  if (command.more_help) out += command.more_help();
  return out;
}

// Calls help_text only to learn whether the topic has a help, so the two cannot disagree. `help
// quit` is refused as unknown in this way, because quit has no description. Without an argument
// the empty topic stands for the tool's own help.
Result<Command> parse_help(const Arguments& args) {
  std::string topic = args.positional.empty() ? "" : args.positional[0];
  if (!help_text(topic)) return fail("help: unknown command `{}`", topic);
  return HelpCommand{topic};
}

}  // namespace

Result<EncodingChoice> parse_encoding(std::string_view text) {
  const auto refuse = [text] {
    return fail("--encoding takes a known encoding's name or number (0 to 20), not `{}` (see "
                "`ormix-storage help put`)",
                text);
  };
  // Digits alone are a number, and 03 reads as 3. A number takes no suffix: 3;charset=utf-8 is not
  // all digits, so it goes on to the lookup by name with "3" as the name.
  if (all_digits(text)) {
    auto n = read_u64(text);
    if (!n) return refuse();
    auto known = known_encoding_from_u64(*n);
    if (!known) return refuse();
    return EncodingChoice{*known, std::nullopt};
  }
  std::size_t semicolon = text.find(';');
  // Without a semicolon the position is npos, and substr then gives the whole text as the name.
  auto known = known_encoding_from_name(text.substr(0, semicolon));
  if (!known) return refuse();
  if (semicolon == std::string_view::npos) return EncodingChoice{*known, std::nullopt};
  // The suffix starts at the semicolon and includes it: text/plain;charset=utf-8 gives the suffix
  // ;charset=utf-8. parse_put relies on none, and not an empty text, for a name without a suffix,
  // to tell whether --suffix may be given too.
  return EncodingChoice{*known, std::string(text.substr(semicolon))};
}

// The form is chosen by looks alone: a slash means TIME/ID, digits alone mean nanoseconds, and
// anything else must be an RFC 3339 time. Once a form is chosen the others are not tried, so the
// error is about the form that the text resembles. Only TIME/ID yields an ID; the others leave it
// unset.
Result<GivenTimestamp> parse_given_timestamp(std::string_view text) {
  // A text of no form lists the forms
  const auto refuse = [](const ParseTimestampError& error) {
    // A specific cause is passed on alone, because the user evidently knew the form; only the
    // general "invalid format" adds the list of forms. The comparison is by text, so it depends on
    // the parser using describe()'s wording.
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
    // Split into whole seconds and the rest: 1500000001 gives 1 s and 500000001 ns. The rest stays
    // below 1,000,000,000 and so fits 32 bits.
    auto time = n ? NTP64::from_duration(*n / kNanos, static_cast<std::uint32_t>(*n % kNanos))
                  : Result<NTP64>(fail("too large"));
    // One message for two failures: digits beyond 64 bits, and a count that fits 64 bits but whose
    // seconds from_duration refuses. The placeholder "too large" above is never shown.
    if (!time) return fail("nanoseconds beyond the range of NTP64 (up to 2106-02-07T06:28:15Z)");
    return GivenTimestamp{*time, std::nullopt};
  }
  // An RFC 3339 time, in UTC or with an offset
  auto time = NTP64::parse(text, Rfc3339Form::Given);
  if (!time) return refuse(time.error());
  return GivenTimestamp{*time, std::nullopt};
}

// Turns a count of a coarser unit into nanoseconds and hands it on as text, so that
// parse_given_timestamp stays the one place that builds the time.
Result<GivenTimestamp> parse_timestamp_in(std::string_view text, Precision precision) {
  struct Unit {
    Precision precision;
    std::uint64_t nanos;  // in one unit
    std::string_view units;
  };
  constexpr Unit kUnits[] = {{Precision::Seconds, 1'000'000'000, "seconds"},
                             {Precision::Milliseconds, 1'000'000, "milliseconds"},
                             {Precision::Microseconds, 1'000, "microseconds"}};
  const auto unit = std::ranges::find(kUnits, precision, &Unit::precision);
  // Nanoseconds are not in the table because they need no scaling, so they take this way out, as
  // does a text that is not all digits. The precision is therefore ignored for an RFC 3339 time or
  // TIME/ID.
  if (unit == std::end(kUnits) || !all_digits(text)) return parse_given_timestamp(text);
  // The last nanosecond that NTP64 holds, 2106-02-07T06:28:15.999999999Z
  constexpr std::uint64_t kLastNanos = 4'294'967'295'999'999'999;
  auto n = read_u64(text);
  // Compared by division before multiplying, so the product below cannot overflow. For seconds the
  // limit is 4294967295: that count passes and 4294967296 is refused.
  if (!n || *n > kLastNanos / unit->nanos) {
    return fail("{} beyond the range of NTP64 (up to 2106-02-07T06:28:15Z)", unit->units);
  }
  // 1704067200 in seconds becomes the text 1704067200000000000, which is read as nanoseconds.
  return parse_given_timestamp(std::to_string(*n * unit->nanos));
}

// The match is exact: "S", "sec" and an empty text are refused.
Result<Precision> parse_precision(std::string_view text) {
  constexpr std::pair<std::string_view, Precision> kNames[] = {{"s", Precision::Seconds},
                                                               {"ms", Precision::Milliseconds},
                                                               {"us", Precision::Microseconds},
                                                               {"ns", Precision::Nanoseconds}};
  const auto named =
      std::ranges::find(kNames, text, &std::pair<std::string_view, Precision>::first);
  if (named == std::end(kNames)) return fail("--precision takes s, ms, us or ns, not `{}`", text);
  return named->second;
}

std::string_view shell_commands_help() {
  // Static because the function returns a view: the text is built at the first call and kept until
  // the program ends. The width 2 + kCommandColumn puts "end the shell" in the same column as the
  // summaries that commands_help writes.
  static const std::string text =
      fmt::format("Commands, one a line (words split as in a POSIX shell):\n{}{:<{}}{}\n"
                  "help COMMAND lists the options of COMMAND.\n",
                  commands_help(true), "  quit, exit", 2 + kCommandColumn, "end the shell");
  return text;
}

std::optional<std::string> help_text(std::string_view topic) {
  if (topic.empty()) return tool_help();
  const CommandSpec* command = find_command(topic);
  // A command without a description, as quit and exit are, answers none just like an unknown name.
  if (command == nullptr || command->description.empty()) return std::nullopt;
  return command_help(*command);
}

// The views refer to the names in the static table, so they remain valid after the vector is gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const CommandSpec& command : kCommands) {
    if (!command.description.empty()) names.push_back(command.name);
  }
  return names;
}

// Reads one command for the tool's command line and for a line of the shell. Finds the command,
// looks for --help, splits the options, checks the number of arguments and then calls the
// command's parser, each step relying on the ones before. `warnings` may be null, in which case
// warnings are dropped.
Result<Command> parse_command(std::span<const std::string> words, bool in_shell,
                              std::vector<std::string>* warnings) {
  if (words.empty()) return fail("missing COMMAND");
  const std::string& name = words[0];
  auto rest = words.subspan(1);
  // Reached when the words start with it, as a line of a shell can; on the tool's command line
  // parse_invocation has dealt with leading options already.
  if (name == "--help" || name == "-h") return HelpCommand{};
  const CommandSpec* command = find_command(name);
  // Outside a shell, quit and exit get the same message as a name that does not exist.
  if (command == nullptr || (command->shell_only && !in_shell)) {
    return fail("unknown command `{}`", name);
  }

  // --help wins over every other word
  if (!command->description.empty()) {
    // Done before the options are split, so that help is given even when the other words are wrong
    // or incomplete. A word that would be an option's value counts too: put KEY --file --help
    // prints the help.
    for (const std::string& word : rest) {
      // What follows "--" is data: put KEY -- --help stores the text --help.
      if (word == "--") break;
      if (word == "--help" || word == "-h") return HelpCommand{name};
    }
  }

  auto args = split_options(command->name, rest, command->options);
  if (!args) return std::unexpected(args.error());
  // Must come before the parser is called, since warn() drops its text while this is null.
  args->warnings = warnings;
  const std::size_t count = args->positional.size();
  if (!command->required.empty() && count == 0) {
    return fail("{}: missing {}", command->name, command->required);
  }
  if (command->most == 0 && count > 0) return fail("{}: takes no argument", command->name);
  // The test for a positive `most` comes first because -1 converted to size_t would be a huge
  // number; such a command's parser checks the count itself.
  if (command->most > 0 && count > static_cast<std::size_t>(command->most)) {
    return fail("{}: too many arguments{}", command->name, command->too_many);
  }
  return command->parse(*args);
}

// Reads the tool's options up to the first word without a leading dash and gives the rest to
// parse_command.
Result<Invocation> parse_invocation(std::span<const std::string> args) {
  // --help among the tool's options stands for the whole command line, whatever follows it
  for (std::size_t i = 0; i < args.size() && args[i].starts_with("-"); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return Invocation{{}, HelpCommand{}};
    const auto option = std::ranges::find(kToolOptions, args[i], &OptionSpec::name);
    // Steps over the value, so that in --config --help the second word is a file's name and not a
    // call for help. --config=FILE matches no name in the table, which is right here: its value is
    // in the same word, and there is nothing to step over.
    if (option != std::end(kToolOptions) && !option->value.empty()) ++i;  // its value
  }
  auto split = split_options("", args, kToolOptions, /*leading=*/true);
  if (!split) return std::unexpected(split.error());
  GlobalOptions options;
  options.config = split->last("--config");
  options.plugin = split->last("--plugin");
  options.verbose = split->has("--verbose");
  options.apply_closure = split->has("--apply-closure");
  // Comes before the check for a command, because --version needs none; a command that follows it
  // is not even parsed.
  if (split->has("--version")) return Invocation{std::move(options), VersionCommand{}};
  if (split->positional.empty()) return fail("missing COMMAND");
  std::vector<std::string> warnings;
  auto command = parse_command(split->positional, /*in_shell=*/false, &warnings);
  // Warnings gathered so far are dropped with a failing command line; only its error is reported.
  if (!command) return std::unexpected(command.error());
  return Invocation{std::move(options), std::move(*command), std::move(warnings)};
}

}  // namespace ormix::host
