// Reading the tool's command line.
#include "host/cli.h"

#include <gtest/gtest.h>

#include <regex>

namespace ormix::host {
namespace {

using Args = std::vector<std::string>;

// Drives parse_invocation with the options ahead of a plain `status` and compares the four fields
// of GlobalOptions one by one. The expected records are filled by position, so {"c.json", "p.so",
// true} means config, plugin, verbose in the order GlobalOptions declares them. A field inserted
// among those three would shift these values.
TEST(ParseInvocationTest, OptionsBeforeTheCommand) {
  const struct {
    const char* name;
    Args args;
    // Fields left out keep their defaults: no config, no plugin and both flags false. The "none"
    // row therefore checks that nothing is set unasked, and the "apply closure" row that its flag
    // leaves verbose alone.
    GlobalOptions options;
  } cases[] = {
      {"none", {"status"}, {}},
      {"separate values",
       {"--config", "c.json", "--plugin", "p.so", "--verbose", "status"},
       {"c.json", "p.so", true}},
      {"joined values", {"--config=c.json", "--plugin=p.so", "status"}, {"c.json", "p.so", false}},
      {"apply closure", {"--apply-closure", "status"}, {.apply_closure = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invocation = parse_invocation(c.args);
    // An ASSERT that fails returns from the whole test, so the cases after a failing one do not
    // run. It has to come before the `->` accesses below, which need a parsed invocation.
    ASSERT_TRUE(invocation) << invocation.error().to_string();
    EXPECT_EQ(invocation->options.config, c.options.config);
    EXPECT_EQ(invocation->options.plugin, c.options.plugin);
    EXPECT_EQ(invocation->options.verbose, c.options.verbose);
    EXPECT_EQ(invocation->options.apply_closure, c.options.apply_closure);
    // Finding StatusCommand here shows that a separate option value such as "c.json" was consumed
    // with its option and not taken for the command's name.
    EXPECT_TRUE(std::holds_alternative<StatusCommand>(invocation->command));
  }
}

// The topic depends on where the help request stands. Ahead of any command it is the tool's, with
// an empty topic, even after `--config x`; after a command's name it is that command's. In `put k
// --bogus --help` the help also wins over the unknown option and the missing VALUE, so a user can
// ask for help at the end of a faulty line.
TEST(ParseInvocationTest, HelpOfTheToolAndOfEachCommand) {
  const struct {
    Args args;
    const char* topic;
  } cases[] = {
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"--config", "x", "--help"}, ""},
      {{"help"}, ""},
      {{"help", "get"}, "get"},
      {{"put", "--help"}, "put"},
      {{"delete", "-h"}, "delete"},
      {{"get", "--help"}, "get"},
      {{"entries", "--help"}, "entries"},
      {{"status", "--help"}, "status"},
      {{"shell", "--help"}, "shell"},
      {{"put", "k", "--bogus", "--help"}, "put"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto invocation = parse_invocation(c.args);
    ASSERT_TRUE(invocation) << invocation.error().to_string();
    // get_if gives a null pointer for another alternative where std::get would throw, so the check
    // below can report the failing case and stop.
    const auto* help = std::get_if<HelpCommand>(&invocation->command);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->topic, c.topic);
    // The topic goes back into help_text, which ties the two functions together: a topic that the
    // parser accepts must have a text.
    auto text = help_text(help->topic);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Usage: ormix-storage"));
  }
}

// The default encoding follows the source of the payload: a VALUE on the command line gives
// TextPlain, a --file gives AppOctetStream. The sub-cases also fix that options may stand before
// KEY or after VALUE.
TEST(ParseCommandTest, Put) {
  // Parses and unwraps a put. It checks with EXPECT because an ASSERT expands to a bare `return`,
  // which does not compile in a lambda that returns a value. std::get throws when the words gave
  // another command.
  auto put_of = [](Args args) {
    auto command = parse_command(args);
    EXPECT_TRUE(command) << command.error().to_string();
    return std::get<PutCommand>(*command);
  };
  // "hello world" is one element of the arguments, so its blank belongs to the payload. Given as
  // two words it would be the "too many arguments" mistake of UsageMistakes.
  PutCommand text = put_of({"put", "demo/a", "hello world"});
  EXPECT_EQ(text.key.as_str(), "demo/a");
  EXPECT_EQ(text.value, "hello world");
  EXPECT_EQ(text.file, std::nullopt);
  EXPECT_EQ(text.encoding, Encoding(KnownEncoding::TextPlain));
  EXPECT_EQ(text.timestamp_choice, TimestampChoice::Clock);

  // With --file the payload has its source, so the one word left over is the KEY and no VALUE is
  // asked for.
  PutCommand file = put_of({"put", "--file", "/tmp/x.bin", "demo/a"});
  EXPECT_EQ(file.value, std::nullopt);
  EXPECT_EQ(file.file, "/tmp/x.bin");
  EXPECT_EQ(file.encoding, Encoding(KnownEncoding::AppOctetStream));

  // Number 5 is AppJson, and --suffix completes it. In `--suffix=;v=1` the first "=" ends the
  // option's name and the second belongs to the value, so the suffix is ";v=1". Splitting at the
  // last "=" would break this case.
  PutCommand options = put_of({"put", "demo/a", "{}", "--encoding", "5", "--suffix=;v=1",
                               "--timestamp", "1970-01-01T00:00:01Z/0a"});
  EXPECT_EQ(options.encoding, Encoding(KnownEncoding::AppJson, ";v=1"));
  EXPECT_EQ(options.timestamp_choice, TimestampChoice::Given);
  ASSERT_TRUE(options.timestamp);
  // The ID 1 passed to with_id is a decoy: the text named 0a, so that one must come out. The
  // printed form has nine decimals and the ID in capitals, whatever the input looked like.
  EXPECT_EQ(options.timestamp->with_id(ID::from_u128(1).value()).to_string(),
            "1970-01-01T00:00:01.000000000Z/0A");

  PutCommand none = put_of({"put", "demo/a", "v", "--no-timestamp"});
  EXPECT_EQ(none.timestamp_choice, TimestampChoice::None);

  // After "--" a word that starts with dashes is an ordinary argument. Without the marker, `--v`
  // would be looked up as an option of put and refused as unknown.
  PutCommand dashes = put_of({"put", "demo/a", "--", "--v"});
  EXPECT_EQ(dashes.value, "--v");
}

// Covers the success path of the commands with few arguments. Each result is read with std::get,
// which throws if the parser chose another alternative, so the type is checked along with the
// field.
TEST(ParseCommandTest, DeleteGetEntriesStatusShell) {
  auto del = parse_command(Args{"delete", "demo/a", "--timestamp=2024-01-01T00:00:00Z/01"});
  ASSERT_TRUE(del) << del.error().to_string();
  EXPECT_EQ(std::get<DeleteCommand>(*del).key.as_str(), "demo/a");
  EXPECT_EQ(std::get<DeleteCommand>(*del).timestamp_choice, TimestampChoice::Given);

  // The selector is split at "?": the part before it is the key expression, the rest the
  // parameters. `now(-1h)` comes back as text, not as a moment computed while parsing, and the
  // wildcards that put refuses are accepted here.
  auto get = parse_command(Args{"get", "demo/**?_time=[now(-1h)..]"});
  ASSERT_TRUE(get) << get.error().to_string();
  EXPECT_EQ(std::get<GetCommand>(*get).selector.key_expr().as_str(), "demo/**");
  EXPECT_EQ(std::get<GetCommand>(*get).selector.parameters(), "_time=[now(-1h)..]");

  auto all = parse_command(Args{"entries"});
  ASSERT_TRUE(all);
  // A missing STORAGE stays nullopt rather than turning into an empty string, so "none named" can
  // be told from a name.
  EXPECT_EQ(std::get<EntriesCommand>(*all).storage, std::nullopt);
  auto one = parse_command(Args{"entries", "demo"});
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<EntriesCommand>(*one).storage, "demo");

  auto status = parse_command(Args{"status"});
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<StatusCommand>(*status));

  // parse_command takes --help in the place of a command's name too, and gives the empty topic, as
  // parse_invocation does.
  auto help = parse_command(Args{"--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(std::get<HelpCommand>(*help).topic, "");

  auto shell = parse_command(Args{"shell", "--echo"});
  ASSERT_TRUE(shell);
  EXPECT_TRUE(std::get<ShellCommand>(*shell).echo);
}

// Fixes the wording of the usage messages. Mistakes found inside a command start with its name and
// a colon ("put: missing KEY"); those about the tool's options or the command's name have no such
// prefix. The rows sit close to the limits: encoding 21 is one past the last number, and
// 4294967296000000000 ns is 2^32 seconds, one past 4294967295, which is 2106-02-07T06:28:15Z.
// 18446744073709551616 is 2^64, which no longer fits 64 bits yet must give the same range message
// instead of wrapping to 0.
TEST(ParseInvocationTest, UsageMistakes) {
  const struct {
    // The name is more than a label for the trace: the loop reads its beginning to decide how
    // strictly the message is compared.
    const char* name;
    Args args;
    // The expected message in full, or its beginning for the rows whose name starts with "get bad
    // time".
    const char* message;
  } cases[] = {
      {"nothing", {}, "missing COMMAND"},
      {"only options", {"--verbose"}, "missing COMMAND"},
      {"unknown option", {"--quiet", "status"}, "unknown option --quiet"},
      {"option without value", {"--config"}, "option --config needs a value"},
      {"verbose with value", {"--verbose=1", "status"}, "option --verbose takes no value"},
      {"apply closure with value",
       {"--apply-closure=yes", "status"},
       "option --apply-closure takes no value"},
      {"unknown command", {"list"}, "unknown command `list`"},
      {"put without key", {"put"}, "put: missing KEY"},
      {"put without value", {"put", "a"}, "put: missing VALUE (or --file PATH)"},
      {"put with extra",
       {"put", "a", "b", "c"},
       "put: too many arguments (quote a VALUE that holds blanks)"},
      {"put value and file",
       {"put", "a", "b", "--file", "f"},
       "put: a VALUE and --file exclude each other"},
      {"put bad key",
       {"put", "a//b", "v"},
       "put: Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading and "
       "trailing slashes"},
      {"put on a chunk wildcard",
       {"put", "w/*", "x"},
       "put: the key `w/*` holds wildcards; a put stores one key"},
      {"put on every key",
       {"put", "w/**", "--file", "f"},
       "put: the key `w/**` holds wildcards; a put stores one key"},
      {"put on a wildcard inside a chunk",
       {"put", "w/a$*", "x"},
       "put: the key `w/a$*` holds wildcards; a put stores one key"},
      {"put unknown option", {"put", "a", "v", "--encodin", "3"}, "put: unknown option --encodin"},
      {"put encoding too big",
       {"put", "a", "v", "--encoding", "21"},
       "put: --encoding takes a known encoding's name or number (0 to 20), not `21` (see "
       "`ormix-storage help put`)"},
      {"put encoding not a name",
       {"put", "a", "v", "--encoding", "json"},
       "put: --encoding takes a known encoding's name or number (0 to 20), not `json` (see "
       "`ormix-storage help put`)"},
      {"put encoding of an unknown name with a suffix",
       {"put", "a", "v", "--encoding", "text/plane;charset=utf-8"},
       "put: --encoding takes a known encoding's name or number (0 to 20), not "
       "`text/plane;charset=utf-8` (see `ormix-storage help put`)"},
      {"put encoding number with a suffix",
       {"put", "a", "v", "--encoding", "3;charset=utf-8"},
       "put: --encoding takes a known encoding's name or number (0 to 20), not "
       "`3;charset=utf-8` (see `ormix-storage help put`)"},
      {"put two suffixes",
       {"put", "a", "v", "--encoding", "text/plain;a", "--suffix", ";b"},
       "put: --suffix and an --encoding NAME;SUFFIX exclude each other"},
      {"put encoding missing",
       {"put", "a", "v", "--encoding"},
       "put: option --encoding needs a value"},
      {"put bad timestamp",
       {"put", "a", "v", "--timestamp", "yesterday"},
       "put: invalid timestamp `yesterday`: timestamp format is invalid: "
       "--timestamp takes TIME/ID (2024-01-01T00:00:00.000000000Z/01), an RFC 3339 TIME with Z "
       "or an offset (2024-01-01T00:00:00Z, 2024-01-01T01:00:00+01:00), or nanoseconds since "
       "1970 (1704067200000000000)"},
      {"put timestamp without its ID",
       {"put", "a", "v", "--timestamp", "1970-01-01T00:00:01Z/"},
       "put: invalid timestamp `1970-01-01T00:00:01Z/`: Maximum ID size (16 bytes) exceeded: 0"},
      {"put negative nanoseconds",
       {"put", "a", "v", "--timestamp", "-1"},
       "put: invalid timestamp `-1`: timestamp format is invalid: "
       "--timestamp takes TIME/ID (2024-01-01T00:00:00.000000000Z/01), an RFC 3339 TIME with Z "
       "or an offset (2024-01-01T00:00:00Z, 2024-01-01T01:00:00+01:00), or nanoseconds since "
       "1970 (1704067200000000000)"},
      {"put nanoseconds with a unit",
       {"put", "a", "v", "--timestamp", "1000ns"},
       "put: invalid timestamp `1000ns`: timestamp format is invalid: "
       "--timestamp takes TIME/ID (2024-01-01T00:00:00.000000000Z/01), an RFC 3339 TIME with Z "
       "or an offset (2024-01-01T00:00:00Z, 2024-01-01T01:00:00+01:00), or nanoseconds since "
       "1970 (1704067200000000000)"},
      {"put nanoseconds past 2106",
       {"put", "a", "v", "--timestamp", "4294967296000000000"},
       "put: invalid timestamp `4294967296000000000`: nanoseconds beyond the range of NTP64 (up "
       "to 2106-02-07T06:28:15Z)"},
      {"put nanoseconds beyond 64 bits",
       {"put", "a", "v", "--timestamp", "18446744073709551616"},
       "put: invalid timestamp `18446744073709551616`: nanoseconds beyond the range of NTP64 (up "
       "to 2106-02-07T06:28:15Z)"},
      {"delete bad time",
       {"delete", "a", "--timestamp", "2024-13-01T00:00:00Z"},
       "delete: invalid timestamp `2024-13-01T00:00:00Z`: numeric component is out of range"},
      // Neither UTC nor the Unix time has leap seconds: two samples would share a time
      {"put leap second",
       {"put", "a", "v", "--timestamp", "2016-12-31T23:59:60.5Z"},
       "put: invalid timestamp `2016-12-31T23:59:60.5Z`: leap seconds cannot be stored"},
      {"put second 60 at any minute with its ID",
       {"put", "a", "v", "--timestamp", "2024-01-01T00:00:60Z/01"},
       "put: invalid timestamp `2024-01-01T00:00:60Z/01`: leap seconds cannot be stored"},
      {"delete leap second with an offset",
       {"delete", "a", "--timestamp", "2017-01-01T00:59:60+01:00"},
       "delete: invalid timestamp `2017-01-01T00:59:60+01:00`: leap seconds cannot be stored"},
      {"put time without zone",
       {"put", "a", "v", "--timestamp", "2024-01-01T00:00:00"},
       "put: invalid timestamp `2024-01-01T00:00:00`: timestamp format is invalid: "
       "--timestamp takes TIME/ID (2024-01-01T00:00:00.000000000Z/01), an RFC 3339 TIME with Z "
       "or an offset (2024-01-01T00:00:00Z, 2024-01-01T01:00:00+01:00), or nanoseconds since "
       "1970 (1704067200000000000)"},
      {"put offset out of range",
       {"put", "a", "v", "--timestamp", "2024-01-01T00:00:00+24:00/01"},
       "put: invalid timestamp `2024-01-01T00:00:00+24:00/01`: numeric component is out of "
       "range"},
      {"put both timestamps",
       {"put", "a", "v", "--timestamp", "1970-01-01T00:00:01Z/01", "--no-timestamp"},
       "put: --timestamp and --no-timestamp exclude each other"},
      {"put flag with value",
       {"put", "a", "v", "--no-timestamp=1"},
       "put: option --no-timestamp takes no value"},
      {"delete without key", {"delete"}, "delete: missing KEY"},
      {"delete extra", {"delete", "a", "b"}, "delete: too many arguments"},
      {"delete with encoding",
       {"delete", "a", "--encoding", "1"},
       "delete: unknown option --encoding"},
      {"get without selector", {"get"}, "get: missing SELECTOR"},
      {"get bad key",
       {"get", "a#?x"},
       "get: Invalid Key Expr `a#`: `#` and `?` are forbidden characters"},
      // The time range's message ends with the place that raised its cause.
      {"get bad time range",
       {"get", "a/**?_time=[yesterday..]"},
       "get: Invalid time \"yesterday\" (timestamp format is invalid at "},
      {"get bad time in a leap second",
       {"get", "a/**?_time=[2016-12-31T23:59:60Z..]"},
       "get: Invalid time \"2016-12-31T23:59:60Z\" (leap seconds cannot be stored at "},
      {"get infinite offset",
       {"get", "k?_time=[..now(1e400)]"},
       "get: Invalid TimeRange (an offset from now must be finite and at most "
       "9223372036.854775807 seconds either way): [..now(1e400)]"},
      {"entries extra", {"entries", "a", "b"}, "entries: too many arguments"},
      {"status extra", {"status", "x"}, "status: takes no argument"},
      {"shell extra", {"shell", "x"}, "shell: takes no argument"},
      {"help unknown", {"help", "list"}, "help: unknown command `list`"},
      // quit and exit are the shell's own
      {"quit outside a shell", {"quit"}, "unknown command `quit`"},
      {"exit outside a shell", {"exit"}, "unknown command `exit`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invocation = parse_invocation(c.args);
    // Has to hold before error() is read below, since a successful result carries no error.
    ASSERT_FALSE(invocation);
    EXPECT_TRUE(invocation.error().message().starts_with(c.message))
        << invocation.error().message();
    // Two rows, "get bad time range" and "get bad time in a leap second", give only the beginning
    // of a message that goes on with a source position. All other rows must match to the last
    // character. A new row whose name starts this way would lose the exact comparison, so choose
    // names with care.
    if (!std::string_view(c.name).starts_with("get bad time")) {
      EXPECT_EQ(invocation.error().message(), c.message);
    }
  }
}

// A selector parameter that the storages do not read changes nothing in their answers: it is
// taken, with a warning that names it.
TEST(ParseCommandTest, WarnsOfSelectorParametersThatTheStoragesDoNotRead) {
  // The part of the warning that does not depend on the parameter. A misspelling of a known
  // parameter adds a "did you mean" to it: `time` and `anyke` get one, `limit` does not. `limit`
  // stands twice in its selector but is expected in a single warning, so repeated names are
  // reported once.
  const std::string hint = "changes nothing (they read `_time` and `_anyke`)";
  const struct {
    const char* selector;
    std::vector<std::string> warnings;
  } cases[] = {
      {"demo/**", {}},
      {"demo/**?_time=[now(-1h)..]&_anyke", {}},
      {"demo/**?time=[now(-1h)..]",
       {"get: the storages do not read the selector parameter `time`, which " + hint +
        "; did you mean `_time`?"}},
      {"demo/**?anyke",
       {"get: the storages do not read the selector parameter `anyke`, which " + hint +
        "; did you mean `_anyke`?"}},
      {"demo/**?limit=1&limit=2&_time=[..]",
       {"get: the storages do not read the selector parameter `limit`, which " + hint}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    std::vector<std::string> warnings;
    // The parse succeeds even when there are warnings; they reach the caller through the vector
    // alone. It is created anew for each case so that texts of an earlier selector cannot add up.
    auto get = parse_command(Args{"get", c.selector}, false, &warnings);
    ASSERT_TRUE(get) << get.error().to_string();
    EXPECT_EQ(warnings, c.warnings);
    // The same selector through the outer entry point, which takes no vector: parse_invocation has
    // to hand the warnings on in Invocation::warnings, with the same texts in the same order.
    auto invocation = parse_invocation(Args{"get", c.selector});
    ASSERT_TRUE(invocation) << invocation.error().to_string();
    EXPECT_EQ(invocation->warnings, c.warnings);
  }
}

// export asks for the whole time range when its selector names none; import reads a file or
// the standard input with up to --jobs puts in flight; get takes --raw and --output.
TEST(ParseCommandTest, ExportImportAndGetRaw) {
  // The range `[..]`, open at both ends, is appended after the parameters already there, joined
  // with "&", so `_anyke` becomes `_anyke&_time=[..]`. A selector that brings its own `_time` is
  // left as it was, which keeps a narrower export narrow.
  const struct {
    const char* selector;
    const char* parameters;
  } exports[] = {
      {"demo/**", "_time=[..]"},
      {"demo/**?_anyke", "_anyke&_time=[..]"},
      {"demo/**?_time=[now(-1h)..]", "_time=[now(-1h)..]"},
  };
  for (const auto& e : exports) {
    SCOPED_TRACE(e.selector);
    auto parsed = parse_command(Args{"export", e.selector, "--output", "f.jsonl"});
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    const auto& command = std::get<ExportCommand>(*parsed);
    EXPECT_EQ(command.selector.parameters(), e.parameters);
    EXPECT_EQ(command.output, "f.jsonl");
  }
  // "-" and no argument give the same nullopt, so code that runs the command has one case for the
  // standard input. 1 and 1024 are the two ends of the range --jobs accepts, given once as a
  // separate value and once after "=".
  const struct {
    Args args;
    std::optional<std::string> file;
    std::size_t jobs;
  } imports[] = {
      {{"import"}, std::nullopt, kDefaultImportJobs},
      {{"import", "-"}, std::nullopt, kDefaultImportJobs},
      {{"import", "f.jsonl", "--jobs", "1"}, "f.jsonl", 1},
      {{"import", "--jobs=1024", "f.jsonl"}, "f.jsonl", 1024},
  };
  for (const auto& i : imports) {
    SCOPED_TRACE(testing::PrintToString(i.args));
    auto parsed = parse_command(i.args);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(std::get<ImportCommand>(*parsed).file, i.file);
    EXPECT_EQ(std::get<ImportCommand>(*parsed).jobs, i.jobs);
  }
  // 0 and 1025 lie just outside the accepted range, and "x" is no number. "-1" shows that the word
  // after --jobs is taken as its value even when it starts with a dash: the message is about the
  // number, not about an unknown option.
  for (const char* jobs : {"0", "1025", "x", "-1"}) {
    SCOPED_TRACE(jobs);
    auto parsed = parse_command(Args{"import", "f", "--jobs", jobs});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(),
              fmt::format("import: --jobs takes a whole number from 1 to 1024, not `{}`", jobs));
  }
  auto raw = parse_command(Args{"get", "--raw", "demo/a", "--output=a.bin"});
  ASSERT_TRUE(raw) << raw.error().to_string();
  EXPECT_TRUE(std::get<GetCommand>(*raw).raw);
  EXPECT_EQ(std::get<GetCommand>(*raw).output, "a.bin");
  // Unlike export, get adds no `_time` to a selector without one, so the parameters stay empty.
  EXPECT_EQ(std::get<GetCommand>(*raw).selector.parameters(), "");
  // export needs exactly one selector, and import takes at most one file. Only the failure is
  // checked here, not its wording.
  for (const Args& args : {Args{"export"}, Args{"export", "a", "b"}, Args{"import", "a", "b"}}) {
    EXPECT_FALSE(parse_command(args)) << testing::PrintToString(args);
  }
}

// Shows how --encoding and --suffix combine into one Encoding. A lone ";" after the name is kept
// as a suffix and is not the same as none. When --encoding is repeated the last one counts as a
// whole: `text/plain;a` followed by `5` gives AppJson without the ";a". Numbers 0 and 20 are the
// two ends of the accepted range.
TEST(ParseCommandTest, EncodingByNameOrNumber) {
  const struct {
    const char* name;
    Args args;
    Encoding encoding;
  } cases[] = {
      {"number", {"--encoding", "5"}, Encoding(KnownEncoding::AppJson)},
      {"name", {"--encoding", "application/json"}, Encoding(KnownEncoding::AppJson)},
      {"name in capitals", {"--encoding=Application/JSON"}, Encoding(KnownEncoding::AppJson)},
      {"name with a suffix",
       {"--encoding", "text/plain;charset=utf-8"},
       Encoding(KnownEncoding::TextPlain, ";charset=utf-8")},
      {"name with an empty suffix",
       {"--encoding", "text/csv;"},
       Encoding(KnownEncoding::TextCsv, ";")},
      {"name and --suffix",
       {"--encoding", "application/float", "--suffix", ";unit=C"},
       Encoding(KnownEncoding::AppFloat, ";unit=C")},
      {"the last --encoding",
       {"--encoding", "text/plain;a", "--encoding", "5"},
       Encoding(KnownEncoding::AppJson)},
      {"number 0", {"--encoding", "0"}, Encoding(KnownEncoding::Empty)},
      {"number 20", {"--encoding", "20"}, Encoding(KnownEncoding::ImageGif)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The words in front are a complete put, so whatever differs between the cases comes from the
    // options appended to them.
    Args args = {"put", "demo/a", "v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto command = parse_command(args);
    ASSERT_TRUE(command) << command.error().to_string();
    EXPECT_EQ(std::get<PutCommand>(*command).encoding, c.encoding);
  }
}

// Ties the help text to the encoding table: an encoding whose number or name changes without the
// help following makes this fail.
TEST(ParseCommandTest, HelpOfPutListsTheEncodingNames) {
  auto text = help_text("put");
  ASSERT_TRUE(text);
  // Starts at 1, so number 0 (KnownEncoding::Empty), which the parser does accept, is not looked
  // for in the list.
  for (std::uint64_t n = 1; n <= 20; ++n) {
    KnownEncoding e = known_encoding_from_u64(n).value();
    SCOPED_TRACE(encoding_name(e));
    // The layout is part of the check: the number is right-aligned in four columns and followed by
    // two blanks. 5 is searched as three blanks, "5", two blanks and the name; 20 has two blanks
    // in front.
    EXPECT_NE(text->find(fmt::format("{:>4}  {}", n, encoding_name(e))), std::string::npos);
  }
}

// Runs each accepted form through both put and delete, so the two commands cannot drift apart in
// what they read. The expected times are built from seconds and nanoseconds, independently of the
// text parser.
TEST(ParseCommandTest, TimestampForms) {
  const auto ntp = [](std::uint64_t secs, std::uint32_t nanos) {
    return NTP64::from_duration(secs, nanos).value();
  };
  // 10 is 0x0a, the ID written as "0a" in the texts below.
  const ID id10 = ID::from_u128(10).value();
  // Digits split into seconds and the nanoseconds left over: 1000000001 is 1 s and 1 ns, and
  // 4294967295999999999 is the last nanosecond that fits. For an offset, the time in UTC is the
  // written time minus the offset: 10:00 at +01:00 is 09:00Z (1798621200), at -05:30 it is 15:30Z
  // (1798644600), and at -00:00 it stays 10:00Z (1798624800).
  const struct {
    const char* text;
    GivenTimestamp expected;
  } cases[] = {
      {"1970-01-01T00:00:01Z/0a", {ntp(1, 0), id10}},
      {"1970-01-01T00:00:01Z", {ntp(1, 0), std::nullopt}},
      {"2024-01-01T00:00:00.5Z", {ntp(1704067200, 500000000), std::nullopt}},
      {"1704067200500000000", {ntp(1704067200, 500000000), std::nullopt}},
      {"1000000001", {ntp(1, 1), std::nullopt}},
      {"0", {ntp(0, 0), std::nullopt}},
      {"4294967295999999999", {ntp(4294967295, 999999999), std::nullopt}},
      // RFC 3339's lower-case t and z, and offsets from UTC, for input only
      {"2024-01-01t00:00:00.5z", {ntp(1704067200, 500000000), std::nullopt}},
      {"2026-12-30T10:00:00+01:00", {ntp(1798621200, 0), std::nullopt}},
      {"2026-12-30T10:00:00-05:30", {ntp(1798644600, 0), std::nullopt}},
      {"2026-12-30t10:00:00.25-05:30/0a", {ntp(1798644600, 250000000), id10}},
      {"2026-12-30T10:00:00-00:00", {ntp(1798624800, 0), std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto put = parse_command(Args{"put", "demo/a", "v", "--timestamp", c.text});
    ASSERT_TRUE(put) << put.error().to_string();
    EXPECT_EQ(std::get<PutCommand>(*put).timestamp_choice, TimestampChoice::Given);
    // The defaulted comparison of GivenTimestamp includes the ID. A text without one must
    // therefore leave it nullopt here; the parser may not fill in an ID of its own.
    EXPECT_EQ(std::get<PutCommand>(*put).timestamp, c.expected);
    auto del = parse_command(Args{"delete", "demo/a", "--timestamp", c.text});
    ASSERT_TRUE(del) << del.error().to_string();
    EXPECT_EQ(std::get<DeleteCommand>(*del).timestamp, c.expected);
  }
  // A time without ID takes the clock's; the nanoseconds come back as they were given
  GivenTimestamp given = parse_given_timestamp("1704067200123456789").value();
  EXPECT_EQ(given.with_id(id10).to_string(), "2024-01-01T00:00:00.123456789Z/0A");
  // An NTP64 keeps the fraction of a second in steps of 2^-32 s, about 0.23 ns, so 123456789 ns
  // has no exact representation. The steps are finer than a nanosecond, though, and with matching
  // rounding in both directions the same count comes back, as required here.
  EXPECT_EQ(to_nanos(given.time), u128{1704067200123456789u});
  // An offset is read, not kept: the timestamp's text is in UTC
  GivenTimestamp offset = parse_given_timestamp("2026-12-30T10:00:00+01:00/01").value();
  // The text names the ID 01, so id10 is not used, and 10:00 at +01:00 prints as 09:00 with Z.
  EXPECT_EQ(offset.with_id(id10).to_string(), "2026-12-30T09:00:00.000000000Z/01");
}

// --precision counts an epoch --timestamp in seconds, milliseconds, microseconds or
// nanoseconds; other forms of the timestamp are read as ever.
TEST(ParseCommandTest, PrecisionOfAnEpoch) {
  const auto ntp = [](std::uint64_t secs, std::uint32_t nanos) {
    return NTP64::from_duration(secs, nanos).value();
  };
  // The digits divide by the unit, and the remainder is scaled to nanoseconds: 1798654500123 in ms
  // is 1798654500 s and 123 ms, thus 123000000 ns. 4294967295 s is the last second in range. The
  // two rows with a written time show that --precision neither changes such a text nor makes it a
  // mistake.
  const struct {
    const char* text;
    const char* precision;
    GivenTimestamp expected;
  } cases[] = {
      {"1798654500", "s", {ntp(1798654500, 0), std::nullopt}},
      {"1798654500123", "ms", {ntp(1798654500, 123000000), std::nullopt}},
      {"1798654500123456", "us", {ntp(1798654500, 123456000), std::nullopt}},
      {"1798654500123456789", "ns", {ntp(1798654500, 123456789), std::nullopt}},
      {"4294967295", "s", {ntp(4294967295, 0), std::nullopt}},
      {"2024-01-01T00:00:00Z", "s", {ntp(1704067200, 0), std::nullopt}},
      {"1970-01-01T00:00:01Z/0a", "ms", {ntp(1, 0), ID::from_u128(10).value()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} --precision {}", c.text, c.precision));
    for (const char* command : {"put", "delete"}) {
      Args args = {command, "demo/a"};
      // put needs a VALUE and delete refuses a second argument, so the word is added for put
      // alone.
      if (std::string_view(command) == "put") args.push_back("v");
      args.insert(args.end(), {"--timestamp", c.text, "--precision", c.precision});
      std::vector<std::string> warnings;
      auto parsed = parse_command(args, false, &warnings);
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      // Reads the timestamp without knowing which of the two commands was parsed. Alternatives
      // that have no such member give nullopt, which then fails the comparison with the expected
      // value, since every case expects a timestamp.
      auto given = std::visit(
          [](const auto& cmd) -> std::optional<GivenTimestamp> {
            // The condition depends on the type of `cmd`, so for alternatives without a
            // `timestamp` the first return is discarded and the lambda still compiles for the
            // whole variant.
            if constexpr (requires { cmd.timestamp; }) return cmd.timestamp;
            return std::nullopt;
          },
          *parsed);
      EXPECT_EQ(given, c.expected);
      // Naming the precision, even as ns, settles how digits are meant, so no warning is due. The
      // row of 1970 with an ID is not given in digits and raises none either.
      EXPECT_EQ(warnings, std::vector<std::string>{});
    }
  }
  // 4294967296 s is one second past the range. 18446744073709551615 is the largest 64-bit number:
  // it can be read, but turning microseconds into nanoseconds multiplies it by 1000, which 64 bits
  // cannot hold. The case makes sure that this ends in the range message, naming microseconds, and
  // not in a wrapped time.
  const struct {
    Args args;
    const char* message;
  } mistakes[] = {
      {{"put", "a", "v", "--timestamp", "1", "--precision", "m"},
       "put: --precision takes s, ms, us or ns, not `m`"},
      {{"delete", "a", "--timestamp", "4294967296", "--precision", "s"},
       "delete: invalid timestamp `4294967296`: seconds beyond the range of NTP64 (up to "
       "2106-02-07T06:28:15Z)"},
      {{"put", "a", "v", "--timestamp", "18446744073709551615", "--precision", "us"},
       "put: invalid timestamp `18446744073709551615`: microseconds beyond the range of NTP64 (up "
       "to 2106-02-07T06:28:15Z)"},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(testing::PrintToString(m.args));
    auto parsed = parse_command(m.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), m.message);
  }
}

// Without --precision, an epoch that lands before 2000 as nanoseconds is taken, with a warning
// that names --precision: the seconds of 2026 would otherwise be stored in 1970 unseen.
TEST(ParseCommandTest, WarnsOfAnEpochBefore2000WithoutPrecision) {
  // The limit is 946684800000000000 ns, which is 2000-01-01T00:00:00Z exactly and is taken without
  // a warning. 1798654500 read as nanoseconds is 1.7986545 s after the epoch, and the warning
  // shows that moment so the user can see the mix-up. An explicit `--precision ns` silences it,
  // and a time written out as 1970 is taken at its word.
  const struct {
    Args args;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"put", "a", "v", "--timestamp", "1798654500"},
       {"put: --timestamp 1798654500 counts nanoseconds since 1970: "
        "1970-01-01T00:00:01.798654500Z; --precision s, ms or us counts seconds, milliseconds "
        "or microseconds"}},
      {{"delete", "a", "--timestamp", "0"},
       {"delete: --timestamp 0 counts nanoseconds since 1970: 1970-01-01T00:00:00.000000000Z; "
        "--precision s, ms or us counts seconds, milliseconds or microseconds"}},
      {{"put", "a", "v", "--timestamp", "1798654500", "--precision", "ns"}, {}},
      {{"put", "a", "v", "--timestamp", "946684800000000000"}, {}},
      {{"put", "a", "v", "--timestamp", "1970-01-01T00:00:01Z"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> warnings;
    auto parsed = parse_command(c.args, false, &warnings);
    // The doubtful number is still accepted: the command must succeed with its warning, not fail.
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(warnings, c.warnings);
  }
}

// A "-" in the place of VALUE sets from_stdin and leaves `value` empty, so the dash itself cannot
// end up stored as a payload.
TEST(ParseCommandTest, PutFromTheStandardInput) {
  auto put = parse_command(Args{"put", "demo/a", "-"});
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_TRUE(std::get<PutCommand>(*put).from_stdin);
  EXPECT_EQ(std::get<PutCommand>(*put).value, std::nullopt);
  // Bytes from the standard input get the same default as those of a --file, not the TextPlain of
  // a VALUE typed on the command line.
  EXPECT_EQ(std::get<PutCommand>(*put).encoding, Encoding(KnownEncoding::AppOctetStream));

  // An explicit --encoding replaces that default and leaves the source of the payload as it was.
  auto text = parse_command(Args{"put", "demo/a", "-", "--encoding", "text/plain"});
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_TRUE(std::get<PutCommand>(*text).from_stdin);
  EXPECT_EQ(std::get<PutCommand>(*text).encoding, Encoding(KnownEncoding::TextPlain));

  // "-" is a VALUE only in its place after KEY
  auto dash_key = parse_command(Args{"put", "-", "v"});
  ASSERT_TRUE(dash_key) << dash_key.error().to_string();
  // In the first place the dash is a plain KEY, and the word after it is the payload.
  EXPECT_FALSE(std::get<PutCommand>(*dash_key).from_stdin);
  EXPECT_EQ(std::get<PutCommand>(*dash_key).value, "v");
}

// --version stands in for the command itself: with `status` behind it, the result is still a
// VersionCommand. The second half covers quit and exit, two names that lead to the same
// QuitCommand.
TEST(ParseInvocationTest, VersionAndTheShellsOwnCommands) {
  for (const Args& args :
       {Args{"--version"}, Args{"--config", "c.json", "--version"}, Args{"--version", "status"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto invocation = parse_invocation(args);
    ASSERT_TRUE(invocation) << invocation.error().to_string();
    EXPECT_TRUE(std::holds_alternative<VersionCommand>(invocation->command));
  }
  for (const char* name : {"quit", "exit"}) {
    SCOPED_TRACE(name);
    // The flag makes the difference: the same words without it give "unknown command", as
    // UsageMistakes checks through parse_invocation.
    auto quit = parse_command(Args{name}, /*in_shell=*/true);
    ASSERT_TRUE(quit) << quit.error().to_string();
    EXPECT_TRUE(std::holds_alternative<QuitCommand>(*quit));
    auto extra = parse_command(Args{name, "now"}, /*in_shell=*/true);
    ASSERT_FALSE(extra);
    // The message repeats the name that was typed, although both names give one command type.
    EXPECT_EQ(extra.error().message(), fmt::format("{}: takes no argument", name));
  }
  EXPECT_NE(shell_commands_help().find("quit, exit"), std::string_view::npos);
}

// The help, the lists of commands and the parser read one table: every option that a
// command's help names is one that its parser takes, and every command is in the tool's list
// and, but for shell, in the shell's.
TEST(CommandTableTest, HelpListsAndParsingAgree) {
  const std::string tool = help_text("").value();
  const std::string shell(shell_commands_help());
  // Matches long options: two dashes, a letter, then letters or dashes. A short `-h` or a bare
  // "--" is not picked up, and in `--file PATH` the match ends before the blank.
  const std::regex option("--[a-z][a-z-]*");
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(command_names().empty());
  for (std::string_view name : command_names()) {
    SCOPED_TRACE(name);
    // The line break and two blanks in front tie the match to the start of an entry in the list,
    // so a command mentioned in the middle of a sentence does not count.
    EXPECT_NE(tool.find("\n  " + std::string(name)), std::string::npos) << tool;
    if (name != "shell") {
      EXPECT_NE(shell.find("\n  " + std::string(name)), std::string::npos) << shell;
    }
    const std::string help = help_text(name).value();
    EXPECT_TRUE(help.starts_with("Usage: ormix-storage " + std::string(name))) << help;
    const auto options_at = help.find("\nOptions:\n");
    // A command without an options section has nothing more to compare.
    if (options_at == std::string::npos) continue;
    // Cut off from the usage and the description, so that an option named there in passing is not
    // tried on this command. The string must be a variable of its own, because the regex iterators
    // point into it throughout the loop.
    const std::string options = help.substr(options_at);
    for (std::sregex_iterator it(options.begin(), options.end(), option), end; it != end; ++it) {
      // Whatever else is wrong with the words, the option itself is known
      auto parsed = parse_command(Args{std::string(name), it->str(), "x"});
      // Failure is expected for many of these words. The "x" serves as the value of an option that
      // takes one and as an argument after a flag, so `put` may still lack its KEY or VALUE. What
      // must not appear is "unknown option", which would mean that the help promises something the
      // parser refuses.
      if (!parsed) {
        EXPECT_EQ(parsed.error().message().find("unknown option"), std::string::npos)
            << it->str() << ": " << parsed.error().message();
      }
    }
  }
  // The shell's own commands are neither in the tool's help nor commands outside a shell
  EXPECT_FALSE(help_text("quit"));
  EXPECT_EQ(tool.find("quit"), std::string::npos);
}

// --version fills the place of the command, yet the tool's options are still read after it, with
// the value as the next word or joined by "=". This lets `--version --plugin p.so` choose the
// plug-in whose version is asked for.
TEST(ParseInvocationTest, VersionReadsTheToolsOptionsAroundIt) {
  auto invocation = parse_invocation(Args{"--version", "--plugin", "p.so", "--config=c.json"});
  ASSERT_TRUE(invocation) << invocation.error().to_string();
  EXPECT_TRUE(std::holds_alternative<VersionCommand>(invocation->command));
  EXPECT_EQ(invocation->options.plugin, "p.so");
  EXPECT_EQ(invocation->options.config, "c.json");
  // --help wins over what follows it, a mistake included; an option's value is no --help
  auto help = parse_invocation(Args{"--config", "c.json", "--help", "--bogus"});
  // `--bogus` would be an unknown option, but reading stops at --help, so no error comes from it.
  ASSERT_TRUE(help) << help.error().to_string();
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(help->command));
  auto value = parse_invocation(Args{"--config", "--help", "status"});
  ASSERT_TRUE(value) << value.error().to_string();
  // The word after --config is its value whatever it looks like, dashes included, so the command
  // that follows is parsed as usual.
  EXPECT_EQ(value->options.config, "--help");
  EXPECT_TRUE(std::holds_alternative<StatusCommand>(value->command));
}

}  // namespace
}  // namespace ormix::host
