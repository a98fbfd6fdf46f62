// The command line of the ormix-storage tool: its options, its commands and their arguments,
// read into plain records, with the help texts.
#pragma once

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

// put KEY VALUE | put KEY --file PATH
struct PutCommand {
  KeyExpr key;
  std::optional<std::string> value;  // the payload given on the command line
  std::optional<std::string> file;   // the file whose bytes are the payload
  Encoding encoding;
  TimestampChoice timestamp_choice = TimestampChoice::Clock;
  std::optional<Timestamp> timestamp;  // set with TimestampChoice::Given
};

// delete KEY
struct DeleteCommand {
  KeyExpr key;
  TimestampChoice timestamp_choice = TimestampChoice::Clock;
  std::optional<Timestamp> timestamp;
};

// get SELECTOR
struct GetCommand {
  Selector selector;
};

// entries [STORAGE]
struct EntriesCommand {
  std::optional<std::string> storage;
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

using Command = std::variant<PutCommand, DeleteCommand, GetCommand, EntriesCommand, StatusCommand,
                             ShellCommand, HelpCommand>;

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
};

// Whether `key` holds a wildcard (`*`, `**` or `$*`), so that it may match more than one key.
bool has_wildcards(keyexpr key);

// Reads the tool's arguments (without the program name). Options take their value as the next
// argument or after "=" (--config=FILE). Fails with a usage message when an option is unknown
// or lacks its value, or when the command is missing or fails parse_command.
Result<Invocation> parse_invocation(std::span<const std::string> args);

// Reads one command and its arguments: `words` starts with the command's name. Options may
// stand anywhere after the name, and "--" ends them. Fails with a usage message on a missing or
// extra argument, an unknown option, a key or selector that is not a valid key expression, a
// put on a key with wildcards, a selector whose `_time` cannot be read, an encoding outside 0
// to 20, a timestamp that cannot be read, or options that exclude each other.
Result<Command> parse_command(std::span<const std::string> words);

// The help text of the tool (empty `topic`) or of the command `topic`; nothing for an unknown
// command.
std::optional<std::string> help_text(std::string_view topic);

}  // namespace ormix::host
