// Reading the tool's command line.
#include "host/cli.h"

#include <gtest/gtest.h>

namespace ormix::host {
namespace {

using Args = std::vector<std::string>;

TEST(ParseInvocation, OptionsBeforeTheCommand) {
  const struct {
    const char* name;
    Args args;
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
    ASSERT_TRUE(invocation) << invocation.error().to_string();
    EXPECT_EQ(invocation->options.config, c.options.config);
    EXPECT_EQ(invocation->options.plugin, c.options.plugin);
    EXPECT_EQ(invocation->options.verbose, c.options.verbose);
    EXPECT_EQ(invocation->options.apply_closure, c.options.apply_closure);
    EXPECT_TRUE(std::holds_alternative<StatusCommand>(invocation->command));
  }
}

TEST(ParseInvocation, HelpOfTheToolAndOfEachCommand) {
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
    const auto* help = std::get_if<HelpCommand>(&invocation->command);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->topic, c.topic);
    auto text = help_text(help->topic);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Usage: ormix-storage"));
  }
}

TEST(ParseCommand, Put) {
  auto put_of = [](Args args) {
    auto command = parse_command(args);
    EXPECT_TRUE(command) << command.error().to_string();
    return std::get<PutCommand>(*command);
  };
  PutCommand text = put_of({"put", "demo/a", "hello world"});
  EXPECT_EQ(text.key.as_str(), "demo/a");
  EXPECT_EQ(text.value, "hello world");
  EXPECT_EQ(text.file, std::nullopt);
  EXPECT_EQ(text.encoding, Encoding(KnownEncoding::TextPlain));
  EXPECT_EQ(text.timestamp_choice, TimestampChoice::Clock);

  PutCommand file = put_of({"put", "--file", "/tmp/x.bin", "demo/a"});
  EXPECT_EQ(file.value, std::nullopt);
  EXPECT_EQ(file.file, "/tmp/x.bin");
  EXPECT_EQ(file.encoding, Encoding(KnownEncoding::AppOctetStream));

  PutCommand options = put_of({"put", "demo/a", "{}", "--encoding", "5", "--suffix=;v=1",
                               "--timestamp", "1970-01-01T00:00:01Z/0a"});
  EXPECT_EQ(options.encoding, Encoding(KnownEncoding::AppJson, ";v=1"));
  EXPECT_EQ(options.timestamp_choice, TimestampChoice::Given);
  ASSERT_TRUE(options.timestamp);
  EXPECT_EQ(options.timestamp->to_string(), "1970-01-01T00:00:01.000000000Z/0A");

  PutCommand none = put_of({"put", "demo/a", "v", "--no-timestamp"});
  EXPECT_EQ(none.timestamp_choice, TimestampChoice::None);

  PutCommand dashes = put_of({"put", "demo/a", "--", "--v"});
  EXPECT_EQ(dashes.value, "--v");
}

TEST(ParseCommand, DeleteGetEntriesStatusShell) {
  auto del = parse_command(Args{"delete", "demo/a", "--timestamp=2024-01-01T00:00:00Z/01"});
  ASSERT_TRUE(del) << del.error().to_string();
  EXPECT_EQ(std::get<DeleteCommand>(*del).key.as_str(), "demo/a");
  EXPECT_EQ(std::get<DeleteCommand>(*del).timestamp_choice, TimestampChoice::Given);

  auto get = parse_command(Args{"get", "demo/**?_time=[now(-1h)..]"});
  ASSERT_TRUE(get) << get.error().to_string();
  EXPECT_EQ(std::get<GetCommand>(*get).selector.key_expr().as_str(), "demo/**");
  EXPECT_EQ(std::get<GetCommand>(*get).selector.parameters(), "_time=[now(-1h)..]");

  auto all = parse_command(Args{"entries"});
  ASSERT_TRUE(all);
  EXPECT_EQ(std::get<EntriesCommand>(*all).storage, std::nullopt);
  auto one = parse_command(Args{"entries", "demo"});
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<EntriesCommand>(*one).storage, "demo");

  auto status = parse_command(Args{"status"});
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<StatusCommand>(*status));

  auto help = parse_command(Args{"--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(std::get<HelpCommand>(*help).topic, "");

  auto shell = parse_command(Args{"shell", "--echo"});
  ASSERT_TRUE(shell);
  EXPECT_TRUE(std::get<ShellCommand>(*shell).echo);
}

TEST(ParseInvocation, UsageMistakes) {
  const struct {
    const char* name;
    Args args;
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
       "put: --encoding takes a number from 0 to 20, not `21`"},
      {"put encoding not a number",
       {"put", "a", "v", "--encoding", "json"},
       "put: --encoding takes a number from 0 to 20, not `json`"},
      {"put encoding missing",
       {"put", "a", "v", "--encoding"},
       "put: option --encoding needs a value"},
      {"put bad timestamp",
       {"put", "a", "v", "--timestamp", "yesterday"},
       "put: invalid timestamp `yesterday`: No '/' found in String"},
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
      {"get infinite offset",
       {"get", "k?_time=[..now(1e400)]"},
       "get: Invalid TimeRange (an offset from now must be finite and at most "
       "9223372036.854775807 seconds either way): [..now(1e400)]"},
      {"entries extra", {"entries", "a", "b"}, "entries: too many arguments"},
      {"status extra", {"status", "x"}, "status: takes no argument"},
      {"shell extra", {"shell", "x"}, "shell: takes no argument"},
      {"help unknown", {"help", "list"}, "help: unknown command `list`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invocation = parse_invocation(c.args);
    ASSERT_FALSE(invocation);
    EXPECT_TRUE(invocation.error().message().starts_with(c.message))
        << invocation.error().message();
    if (!std::string_view(c.name).starts_with("get bad time")) {
      EXPECT_EQ(invocation.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace ormix::host
