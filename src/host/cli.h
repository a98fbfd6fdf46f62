// The command line of the ormix-storage tool: its options, its commands and their arguments,
// read into plain records, with the help texts.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/encoding.h"
#include "model/error.h"
#include "model/keyexpr.h"
#include "model/selector.h"
#include "model/timestamp.h"

namespace ormix::host {

// When a sample's timestamp is taken.
enum class TimestampChoice {
  Clock,  // from the host's clock (the default)
  Given,  // the one given with --timestamp
  None,   // none (--no-timestamp): the storage takes the time of reception
};

// A timestamp given with --timestamp: its time and, unless the text gave none, its ID.
struct GivenTimestamp {
  NTP64 time;
  std::optional<ID> id;  // none: the host clock's own ID

  // The timestamp, with `clock_id` when none was given.
  Timestamp with_id(const ID& clock_id) const { return Timestamp(time, id.value_or(clock_id)); }

  bool operator==(const GivenTimestamp&) const = default;
};

// The unit of a --timestamp given as an epoch in decimal digits (--precision).
enum class Precision { Seconds, Milliseconds, Microseconds, Nanoseconds };

// put KEY VALUE | put KEY --file PATH | put KEY -
struct PutCommand {
  KeyExpr key;
  std::optional<std::string> value;  // the payload given on the command line
  std::optional<std::string> file;   // the file whose bytes are the payload
  bool from_stdin = false;           // VALUE was "-": the payload is the standard input
  Encoding encoding;
  TimestampChoice timestamp_choice = TimestampChoice::Clock;
  std::optional<GivenTimestamp> timestamp;  // set with TimestampChoice::Given
};

// delete KEY
struct DeleteCommand {
  KeyExpr key;
  TimestampChoice timestamp_choice = TimestampChoice::Clock;
  std::optional<GivenTimestamp> timestamp;
};

// get SELECTOR [--raw] [--output FILE]
struct GetCommand {
  Selector selector;
  bool raw = false;                   // write the newest payload's bytes, not JSON lines
  std::optional<std::string> output;  // the file written in place of the standard output
};

// export SELECTOR [--output FILE]: every point that the selector covers, all of their history.
struct ExportCommand {
  Selector selector;  // with `_time=[..]` added when the one given had no `_time`
  std::optional<std::string> output;
};

// The puts that import keeps in flight by default, and the most that --jobs takes.
inline constexpr std::size_t kDefaultImportJobs = 64;
inline constexpr std::size_t kMaxImportJobs = 1024;

// import [FILE|-] [--jobs N]: puts the points of export's lines.
struct ImportCommand {
  std::optional<std::string> file;  // none (or "-" given): the standard input
  std::size_t jobs = kDefaultImportJobs;
};

// entries [STORAGE]
struct EntriesCommand {
  std::optional<std::string> storage;
};

// purge-markers [SELECTOR]
struct PurgeMarkersCommand {
  KeyExpr key;  // ** when none is given
};

// status
struct StatusCommand {};

// shell [--echo]
struct ShellCommand {
  bool echo = false;  // print each line, after "> ", before running it
};

// --help of the tool (empty topic) or of one command; or the help command.
struct HelpCommand {
  std::string topic;
};

// --version: the versions of the tool and of the plug-in it loads.
struct VersionCommand {};

// quit or exit, inside a shell: ends it.
struct QuitCommand {};

using Command = std::variant<PutCommand, DeleteCommand, GetCommand, ExportCommand, ImportCommand,
                             EntriesCommand, PurgeMarkersCommand, StatusCommand, ShellCommand,
                             HelpCommand, VersionCommand, QuitCommand>;

// The tool's options, given before the command.
struct GlobalOptions {
  std::optional<std::string> config;  // --config FILE
  std::optional<std::string> plugin;  // --plugin PATH
  bool verbose = false;               // --verbose
  bool apply_closure = false;         // --apply-closure
};

// A whole command line.
struct Invocation {
  GlobalOptions options;
  Command command;
  std::vector<std::string> warnings;  // doubtful arguments that were taken (parse_command)
};

// Whether `key` holds a wildcard (`*`, `**` or `$*`), so that it may match more than one key.
bool has_wildcards(keyexpr key);

// Reads the tool's arguments (without the program name). Options take their value as the next
// argument or after "=" (--config=FILE). --help stands for the whole command line; --version
// for the command (a VersionCommand), with the tool's options around it. Fails with a usage
// message when an option is unknown or lacks its value, or when the command is missing or fails
// parse_command.
Result<Invocation> parse_invocation(std::span<const std::string> args);

// Reads one command and its arguments: `words` starts with the command's name. Options may
// stand anywhere after the name, and "--" ends them. Fails with a usage message on a missing or
// extra argument, an unknown option, a key or selector that is not a valid key expression, a
// put on a key with wildcards, a selector whose `_time` cannot be read, an encoding that is
// neither a known encoding's name nor a number from 0 to 20, a timestamp that cannot be read, or
// options that exclude each other. With `in_shell`, also reads the shell's own commands (quit
// and exit); without it, those are unknown commands. Adds to `warnings`, when given, a text for
// each doubtful argument that is still taken: a selector parameter that the storages do not
// read (such as `time` for `_time`), and an epoch --timestamp without --precision that, read
// as nanoseconds, falls before 2000 (seconds since 1970 taken for nanoseconds, say).
Result<Command> parse_command(std::span<const std::string> words, bool in_shell = false,
                              std::vector<std::string>* warnings = nullptr);

// The selector parameters that the storages read.
inline constexpr std::string_view kSelectorParameters[] = {"_time", "_anyke"};

// The commands of the tool that have a help text, in the order its help lists them (the
// shell's own quit and exit are not among them).
std::vector<std::string_view> command_names();

// The encoding named by an --encoding value: a known encoding's name, optionally followed by a
// suffix starting with ";" (text/plain;charset=utf-8 gives text/plain with the suffix
// ";charset=utf-8"), or a known encoding's number. The name compares without regard to case.
// The suffix is none for a bare name or number.
struct EncodingChoice {
  KnownEncoding prefix;
  std::optional<std::string> suffix;
};
Result<EncodingChoice> parse_encoding(std::string_view text);

// Reads a --timestamp value: TIME/ID (a Timestamp's text), an RFC 3339 TIME without ID, or the
// nanoseconds since 1970-01-01T00:00:00Z in decimal digits. A TIME is read in
// Rfc3339Form::Given: with Z or an offset from UTC (+01:00), in no leap second. A text of no
// form fails with a message that lists the forms.
Result<GivenTimestamp> parse_given_timestamp(std::string_view text);

// Reads a --timestamp value as parse_given_timestamp does, but decimal digits count units of
// `precision` since 1970-01-01T00:00:00Z. Fails, naming the unit, past 2106-02-07T06:28:15Z.
Result<GivenTimestamp> parse_timestamp_in(std::string_view text, Precision precision);

// The precision named by a --precision value: s, ms, us or ns (as the influx CLI's).
Result<Precision> parse_precision(std::string_view text);

// The help text of the tool (empty `topic`) or of the command `topic`; nothing for an unknown
// command.
std::optional<std::string> help_text(std::string_view topic);

// What `help` prints inside a shell: the shell's commands, quit and exit included.
std::string_view shell_commands_help();

}  // namespace ormix::host
