// The ormix-storage tool end to end: the built program, the dlopen'd plug-in and a live
// InfluxDB server. Each test works in databases of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "host/output.h"
#include "model/config.h"
#include "model/timestamp.h"
#include "model/value.h"
#include "plugin/point_model.h"
#include "testing/server.h"
#include "testing/server_test_support.h"
#include "tool_run.h"

namespace ormix::host {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Runs the built tool with `args` and `env` added to its environment, with a pseudo-terminal
// as its standard input and error and its standard output going to a file, types `input` at
// the terminal, and waits for it to end. `err` holds what the terminal showed: the echo of the
// input and the tool's standard error.
ToolRun run_tool_at_terminal(const std::vector<std::string>& args, const std::string& input,
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // The output file lives in a directory that belongs to this call, so its content has to be
  // copied into the result before the function returns.
  TempDir dir;
  std::string out_path = dir.path("stdout");
  // argv_text owns the characters and argv holds bare pointers into them. The strings must be
  // complete before the pointers are taken: adding another one later could reallocate the vector
  // and leave the pointers dangling. The closing nullptr marks the end of the array for execve.
  std::vector<std::string> argv_text = {ORMIX_STORAGE_TOOL};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is put together before the fork, for the same reason as the arguments: after
  // it the child makes a few system calls and allocates no memory. env_text owns the "NAME=value"
  // strings that envp points into.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // forkpty makes the pseudo-terminal and forks in one call. In the parent, terminal becomes the
  // controlling side; the child starts in a session of its own with the other side as its
  // descriptors 0, 1 and 2.
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // This branch runs in the child and must not return into the test program, or two copies of
    // the tests would go on. Each failure therefore ends with _exit(127), the status that shells
    // use for a command that could not be started, and _exit skips the parent's exit handlers and
    // buffered output.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) _exit(127);
    // Only descriptor 1 moves to the file. Descriptors 0 and 2 stay on the terminal, so prompts
    // and errors can be told apart from real output.
    dup2(out, 1);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ToolRun run;
  // Without a child there is nothing to wait for and no terminal to close, so the result goes back
  // as it was constructed.
  if (pid < 0) return run;
  // Type the input (the terminal keeps it until the tool reads it), then read what the
  // terminal shows until the tool has closed it
  if (write(terminal, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    // The input is written in one go before anything is read back, so it has to fit into the
    // terminal's input buffer; the scripts used here are a few short lines. A short write is noted
    // in err, where the message of a failing check shows it.
    run.err = "could not type the input";
  }
  for (;;) {
    pollfd ready{.fd = terminal, .events = POLLIN, .revents = 0};
    // The 30 seconds limit one wait, not the whole run: each piece of output starts a new wait. A
    // timeout (0) and a poll error (-1) both end the reading.
    if (poll(&ready, 1, 30000) <= 0) break;
    char buffer[4096];
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the tool's side is closed
    run.err.append(buffer, static_cast<std::size_t>(n));
  }
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid) {
    // A normal exit gives its own code, a death by signal gives 128 plus the signal's number, as
    // shells report it. A segmentation fault (signal 11) becomes 139, which no test mistakes for
    // the tool's own 0, 1 or 2.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  // The terminal is closed after the wait, because closing its controlling side hangs it up, and
  // the SIGHUP could kill a tool that is still finishing its work.
  close(terminal);
  // The child has ended by now, so the file holds its complete output.
  run.out = read_all(out_path);
  return run;
}

// How often `part` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view part) {
  // The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa". An empty part would match at each position, the end included, and give the text's
  // length plus one.
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Drops the test's database at the end, whatever happened.
// Databases made on the shared servers stay there (the servers are thrown away after the run):
// dropping one while other tests delete points makes InfluxDB 1.6 fail those deletes with
// "engine is closed". Tests that drop databases run on a server of their own.

constexpr const char* kT1 = "2024-01-01T00:00:01.000000000Z/01";
// The three times are one second apart and share the ID after the slash, so the time alone orders
// them. Fixed values let the tests compare whole output lines.
constexpr const char* kT2 = "2024-01-01T00:00:02.000000000Z/01";
constexpr const char* kT3 = "2024-01-01T00:00:03.000000000Z/01";

TEST(OrmixStorageToolServerTest, PutsInOneProcessAndGetsInTheNext) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "put_get");
  std::string binary = dir.write("payload.bin", std::string("\x00\xff\x10 bin", 7));

  const struct {
    const char* name;
    std::vector<std::string> args;
  } puts[] = {
      {"text", {"put", "demo/example/a", "first", "--timestamp", kT1}},
      {"text again", {"put", "demo/example/a", "hello world", "--timestamp", kT2}},
      {"encoding and suffix",
       {"put", "demo/example/json", "{\"t\": 21.5}", "--encoding", "5", "--suffix",
        ";charset=utf-8", "--timestamp", kT1}},
      {"file", {"put", "demo/example/bin", "--file", binary, "--timestamp", kT3}},
  };
  for (const auto& p : puts) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), p.args.begin(), p.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"outcome\":\"Inserted\",\"storage\":\"s\"}\n");
  }

  // The newest value of each key
  ToolRun newest = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(newest.status, 0) << newest.err;
  std::vector<std::string> lines = newest.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"encoding":{"prefix":1,"suffix":""},"key":"demo/example/bin","timestamp":"2024-01-01T00:00:03.000000000Z/01","value_base64":"AP8QIGJpbg=="})",
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/a","timestamp":"2024-01-01T00:00:02.000000000Z/01","value":"hello world"})",
          R"({"encoding":{"prefix":5,"suffix":";charset=utf-8"},"key":"demo/example/json","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"{\"t\": 21.5}"})",
      }));

  // Every value of one key in a time range
  ToolRun range = run_tool({"--config", config, "get",
                            "demo/example/a?_time=[2024-01-01T00:00:00Z..2024-01-01T00:00:01.5Z]"});
  EXPECT_EQ(range.status, 0) << range.err;
  EXPECT_EQ(
      range.lines(),
      (std::vector<std::string>{
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/a","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"first"})",
      }));
  ToolRun all = run_tool({"--config", config, "get", "demo/example/a?_time=[..]"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.lines().size(), 2u) << all.out;
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again, which would go on for ever. `from` must not be empty: an empty one matches at
  // every position, and the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// README's configuration example, as it stands there, runs against a server with
// authentication: the account in the volume's `private` serves the storage, which has none of
// its own. Only the URL, the account and the plug-in's path are the test's.
TEST(OrmixStorageToolServerTest, ReadmeConfigurationWorksAgainstAnAuthenticatedServer) {
  ORMIX_REQUIRE_SERVER(server, testing::auth_server);
  const std::string readme = read_all(ORMIX_README);
  const std::size_t section = readme.find("\n## Configuration\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t start = readme.find("```json\n", section);
  ASSERT_NE(start, std::string::npos);
  const std::size_t body = start + std::string_view("```json\n").size();
  const std::size_t end = readme.find("```", body);
  ASSERT_NE(end, std::string::npos);
  std::string example = readme.substr(body, end - body);
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"\"http://127.0.0.1:8086\"", "\"" + server.url + "\""},
        {"\"username\": \"admin\"", "\"username\": \"" + server.admin_user + "\""},
        {"\"password\": \"secret\"", "\"password\": \"" + server.admin_password + "\""},
        {"\"build/src/plugin/libobackend_influxdb.so\"", "\"" + testing::plugin_path() + "\""}}) {
    ASSERT_NE(example.find(from), std::string::npos) << from << " in\n" << example;
    example = replaced(example, from, to);
  }
  TempDir dir;
  const std::string config = dir.write("config.json", example);

  ToolRun put =
      run_tool({"--config", config, "put", "demo/example/temp", "21.5", "--timestamp", kT1});
  EXPECT_EQ(put.status, 0) << put.err;
  ToolRun get = run_tool({"--config", config, "get", "demo/example/temp"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(
      get.lines(),
      (std::vector<std::string>{
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/temp","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"21.5"})"}));
}

// Every put and delete prints its outcome in each storage; a put that a newer delete of its
// key outdates is not stored, says so, and exits with 3.
TEST(OrmixStorageToolServerTest, DeletesListsEntriesAndReportsOutcomes) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "delete");

  const std::string outdated =
      "ormix-storage: storage `s` did not store the put on `demo/example/a`: a newer delete of "
      "the key stands (deleted at 2024-01-01T00:00:02.000000000Z/01; the put's timestamp "
      "2024-01-01T00:00:01.000000000Z/01 is older)\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    int status;
    std::string err;
  } steps[] = {
      {"put",
       {"put", "demo/example/a", "1", "--timestamp", kT1},
       "{\"outcome\":\"Inserted\",\"storage\":\"s\"}\n",
       0,
       ""},
      {"put another key",
       {"put", "demo/example/b", "2", "--timestamp", kT1},
       "{\"outcome\":\"Inserted\",\"storage\":\"s\"}\n",
       0,
       ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), step.args.begin(), step.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, step.status) << run.err;
    EXPECT_EQ(run.out, step.out);
    EXPECT_EQ(run.err, step.err);
  }
  // The delete's marker refuses older puts until it is dropped, which the tool waits for
  const auto start = std::chrono::steady_clock::now();
  ToolRun deleted = run_tool({"--config", config, "--verbose", "shell"},
                             fmt::format("delete demo/example/a --timestamp {0}\n"
                                         "put demo/example/a old --timestamp {1}\n",
                                         kT2, kT1));
  EXPECT_EQ(deleted.status, 3) << deleted.err;
  EXPECT_EQ(deleted.out, "{\"outcome\":\"Deleted\",\"storage\":\"s\"}\n"
                         "{\"outcome\":\"Outdated\",\"storage\":\"s\"}\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  // and leaves no marker behind
  const std::string measurements = influx_query(server, "SHOW MEASUREMENTS", db);
  EXPECT_EQ(measurements.find("\"a\""), std::string::npos) << measurements;
  EXPECT_NE(measurements.find("\"b\""), std::string::npos) << measurements;

  // A delete that a running router made: its marker stands in the database
  ASSERT_EQ(
      testing::post_to_server(server, "/write?precision=ns&db=" + db,
                              fmt::format("a,kind=DEL timestamp=\"{}\" 1704067202000000000\n", kT2))
          .status,
      204u);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } outdated_puts[] = {
      {"put older than the delete", {"put", "demo/example/a", "old", "--timestamp", kT1}},
      {"the same with --verbose",
       {"--verbose", "put", "demo/example/a", "old", "--timestamp", kT1}},
  };
  for (const auto& step : outdated_puts) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), step.args.begin(), step.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "{\"outcome\":\"Outdated\",\"storage\":\"s\"}\n");
    EXPECT_EQ(run.err, outdated);
  }

  ToolRun get = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(
      get.lines(),
      (std::vector<std::string>{
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/b","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"2"})",
      }));

  for (std::vector<std::string> args : {std::vector<std::string>{"entries"}, {"entries", "s"}}) {
    SCOPED_TRACE(args.size());
    args.insert(args.begin(), {"--config", config});
    ToolRun entries = run_tool(args);
    EXPECT_EQ(entries.status, 0) << entries.err;
    std::vector<std::string> lines = entries.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            R"({"key":"demo/example/a","storage":"s","timestamp":"2024-01-01T00:00:02.000000000Z/01"})",
            R"({"key":"demo/example/b","storage":"s","timestamp":"2024-01-01T00:00:01.000000000Z/01"})",
        }));
  }
  ToolRun unknown = run_tool({"--config", config, "entries", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "ormix-storage: No storage is named `nope`\n");
  // A key that was never stored is deleted all the same
  ToolRun never = run_tool({"--config", config, "delete", "demo/example/never"});
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.out, "{\"outcome\":\"Deleted\",\"storage\":\"s\"}\n");

  // In a shell, the line says it, and the shell goes on; its status is 3 unless a line failed
  const std::string script = fmt::format(
      "put demo/example/a old --timestamp {0}\nput demo/example/c new --timestamp {0}\n", kT1);
  const struct {
    const char* name;
    std::string script;
    int status;
  } shells[] = {
      {"outdated", script, 3},
      {"outdated, then a failure", script + "put other/x v\n", 1},
  };
  for (const auto& c : shells) {
    SCOPED_TRACE(c.name);
    ToolRun shell = run_tool({"--config", config, "shell"}, c.script);
    EXPECT_EQ(shell.status, c.status) << shell.err;
    EXPECT_EQ(shell.lines(), (std::vector<std::string>{R"({"outcome":"Outdated","storage":"s"})",
                                                       R"({"outcome":"Inserted","storage":"s"})"}));
    EXPECT_TRUE(shell.err.starts_with("ormix-storage: line 1: storage `s` did not store the put "
                                      "on `demo/example/a`: a newer delete of the key stands"))
        << shell.err;
  }
}

// A selector parameter that the storages do not read is warned of, by name; the query runs.
TEST(OrmixStorageToolServerTest, WarnsOfASelectorParameterThatTheStoragesDoNotRead) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "parameters");
  ToolRun load =
      run_tool({"--config", config, "shell"}, fmt::format("put demo/example/a 1 --timestamp {}\n"
                                                          "put demo/example/a 2 --timestamp {}\n",
                                                          kT1, kT2));
  ASSERT_EQ(load.status, 0) << load.err;
  const std::string warning =
      "warning: get: the storages do not read the selector parameter `time`, which changes "
      "nothing (they read `_time` and `_anyke`); did you mean `_time`?\n";
  ToolRun get = run_tool({"--config", config, "get", "demo/example/a?time=[..]"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.err, "ormix-storage: " + warning);
  // Only the newest value: without `_time`, the whole range was not asked for
  ASSERT_EQ(get.lines().size(), 1u) << get.out;
  EXPECT_NE(get.out.find(R"("value":"2")"), std::string::npos) << get.out;
  ToolRun shell = run_tool({"--config", config, "shell"}, "status\nget demo/example/a?time=[..]\n");
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.err, "ormix-storage: line 2: " + warning);
}

// purge-markers removes the markers that a process stopped before their drop left behind: those
// older than the drop delay in keys without puts, one line per key.
TEST(OrmixStorageToolServerTest, PurgeMarkersRemovesWhatStoppedProcessesLeft) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "purge");
  ASSERT_EQ(run_tool({"--config", config, "put", "demo/example/kept", "v"}).status, 0);
  // Markers as a storage writes them: 2024's, and one of now
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string lines =
      "a,kind=DEL timestamp=\"2024-01-01T00:00:02.000000000Z/01\" 1704067202000000000\n"
      "b/c,kind=DEL timestamp=\"2024-01-01T00:00:02.000000000Z/01\" 1704067202000000000\n"
      "kept,kind=DEL timestamp=\"2024-01-01T00:00:02.000000000Z/01\" 1704067202000000000\n" +
      fmt::format("fresh,kind=DEL timestamp=\"{}/01\" {}000000000\n", format_rfc3339(secs, 0, true),
                  secs);
  ASSERT_EQ(testing::post_to_server(server, "/write?precision=ns&db=" + db, lines).status, 204u);

  ToolRun none = run_tool({"--config", config, "purge-markers", "demo/example/b/d"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  ToolRun purged = run_tool({"--config", config, "purge-markers"});
  EXPECT_EQ(purged.status, 0) << purged.err;
  std::vector<std::string> keys = purged.lines();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{R"({"key":"demo/example/a","storage":"s"})",
                                            R"({"key":"demo/example/b/c","storage":"s"})"}));
  const std::string measurements = influx_query(server, "SHOW MEASUREMENTS", db);
  for (const char* gone : {"\"a\"", "\"b/c\""}) {
    EXPECT_EQ(measurements.find(gone), std::string::npos) << measurements;
  }
  for (const char* left : {"\"kept\"", "\"fresh\""}) {
    EXPECT_NE(measurements.find(left), std::string::npos) << measurements;
  }
  ToolRun outside = run_tool({"--config", config, "purge-markers", "elsewhere/**"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err, "ormix-storage: No storage serves keys that intersect `elsewhere/**`\n");
}

TEST(OrmixStorageToolServerTest, UnservedKeysAndFailingOperationsExitWithOne) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "unserved");
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {"put", {"put", "other/x", "v"}, "ormix-storage: No storage serves the key `other/x`\n"},
      {"delete",
       {"delete", "demo/other"},
       "ormix-storage: No storage serves the key `demo/other`\n"},
      {"get",
       {"get", "other/**"},
       "ormix-storage: No storage serves keys that intersect `other/**`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// Errors show their messages; with --verbose or a log at debug level, also the places in the
// source that raised them.
TEST(OrmixStorageToolServerTest, ErrorsShowTheirPlacesInTheSourceOnlyWhenAskedFor) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "places");
  // A storage that cannot be made, for an error with a cause
  Json bad = Json::parse(config_text(server, db), nullptr, true, true);
  bad["storages"]["s"]["volume"]["create_db"] = "yes";
  std::string refused = dir.write("refused.json", bad.dump());
  const std::string create_error =
      "ormix-storage: Cannot create the storage `s` - Caused by `create_db` property of storage "
      "`s` must be a boolean\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string err;  // without places, or with them when empty
  } cases[] = {
      {"operation",
       {"--config", config, "put", "other/x", "v"},
       {},
       1,
       "ormix-storage: No storage serves the key `other/x`\n"},
      {"operation, verbose", {"--config", config, "--verbose", "put", "other/x", "v"}, {}, 1, ""},
      {"operation, debug log",
       {"--config", config, "put", "other/x", "v"},
       {{"ORMIX_LOG", "debug"}},
       1,
       ""},
      {"creation", {"--config", refused, "status"}, {}, 2, create_error},
      {"creation, verbose", {"--config", refused, "--verbose", "status"}, {}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = run_tool(c.args, "", c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_NE(run.err.find(" at src/host/"), std::string::npos) << run.err;
    }
  }
}

TEST(OrmixStorageToolServerTest, ShellRunsEveryLineAndReportsTheFailingOnes) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "shell");
  std::string script = fmt::format(R"(# a comment, then a blank line

put demo/example/a 'quoted value' --timestamp {}
put other/x lost
put demo/example/b "unterminated
get demo/example/a
  # an indented comment
entries s
)",
                                   kT1);
  ToolRun run = run_tool({"--config", config, "shell", "--echo"}, script);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.lines(),
      (std::vector<std::string>{
          fmt::format("> put demo/example/a 'quoted value' --timestamp {}", kT1),
          R"({"outcome":"Inserted","storage":"s"})",
          "> put other/x lost",
          "> put demo/example/b \"unterminated",
          "> get demo/example/a",
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/a","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"quoted value"})",
          "> entries s",
          R"({"key":"demo/example/a","storage":"s","timestamp":"2024-01-01T00:00:01.000000000Z/01"})",
      }));
  EXPECT_NE(run.err.find("ormix-storage: line 4: No storage serves the key `other/x`\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("ormix-storage: line 5: Unterminated double quote at column 20\n"),
            std::string::npos)
      << run.err;

  // Without failing lines the shell ends with 0; the blank line between the commands does no harm.
  // Without --echo the output starts directly with the result of status.
  ToolRun clean = run_tool({"--config", config, "shell"}, "status\n\nhelp get\n");
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_TRUE(clean.out.starts_with("{\"storages\":")) << clean.out;
  EXPECT_NE(clean.out.find("Usage: ormix-storage get SELECTOR"), std::string::npos);
}

TEST(OrmixStorageToolServerTest, StatusShowsEveryFormAndNoSecret) {
  ORMIX_REQUIRE_SERVER(server, testing::auth_server);
  auto [dir, db, config] = ToolSetup(server, "status");
  ToolRun run = run_tool({"--config", config, "status"}, "", {{"ORMIX_LOG", "trace"}});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines().size(), 1u) << "logs must not reach standard output: " << run.out;
  Json status = Json::parse(run.out, nullptr, false);
  ASSERT_FALSE(status.is_discarded()) << run.out;
  EXPECT_EQ(status["storages"]["s"]["key_expr"], "demo/example/**");
  EXPECT_EQ(status["storages"]["s"]["strip_prefix"], "demo/example");
  EXPECT_EQ(status["storages"]["s"]["volume"]["db"], db);
  EXPECT_EQ(status["storages"]["s"]["volume"]["id"], "influxdb");
  EXPECT_EQ(status["volumes"]["influxdb"]["url"], server.url);
  EXPECT_TRUE(status["volumes"]["influxdb"].contains("version"));
  EXPECT_FALSE(status["volumes"]["influxdb"].contains("private"));
  EXPECT_NE(run.err, "") << "trace logging writes to standard error";
  EXPECT_EQ(run.out.find(server.admin_password), std::string::npos);
  EXPECT_EQ(run.err.find(server.admin_password), std::string::npos);
}

TEST(OrmixStorageToolServerTest, AppliesTheClosurePolicyAtExit) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, false);
  TempDir dir;
  const struct {
    const char* policy;
    bool database_remains;
  } cases[] = {{"drop_db", false}, {"do_nothing", true}, {"drop_series", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    std::string db = unique_name("closure");
    std::string config =
        dir.write("config.json", config_text(server, db, {{"on_closure", c.policy}}));
    ToolRun put = run_tool({"--config", config, "--apply-closure", "put", "demo/example/a", "v"});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.err, "");
    EXPECT_EQ(has_database(server, db), c.database_remains);
    if (c.database_remains) {
      std::string series = influx_query(server, "SHOW SERIES", db);
      EXPECT_EQ(series.find("\"a,kind=PUT\"") != std::string::npos,
                std::string(c.policy) == "do_nothing")
          << series;
    }
  }
}

// Without --apply-closure, a closure policy that removes data is not applied: the storage keeps
// its data, and one line names it and its policy. With several storages, each has its line.
TEST(OrmixStorageToolServerTest, ClosurePoliciesThatRemoveDataRunOnlyWhenAskedFor) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, false);
  TempDir dir;
  const struct {
    const char* name;
    const char* policy;
    std::vector<std::string> command;
    std::string input;
  } cases[] = {
      {"drop_db, put", "drop_db", {"put", "demo/example/a", "v"}, ""},
      {"drop_series, put", "drop_series", {"put", "demo/example/a", "v"}, ""},
      {"drop_db, status", "drop_db", {"status"}, ""},
      {"drop_db, shell", "drop_db", {"shell"}, "put demo/example/a v\nstatus\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string db = unique_name("kept");
    Json config =
        Json::parse(config_text(server, db, {{"on_closure", c.policy}}), nullptr, true, true);
    // A second storage with the same policy, on keys of its own, in a database of its own (the
    // first one's measurements, under its prefix, may be any name)
    Json second = config["storages"]["s"];
    second["key_expr"] = "other/**";
    second.erase("strip_prefix");
    second["volume"]["db"] = db + "_t";
    config["storages"]["t"] = second;
    std::vector<std::string> args = {"--config", dir.write("config.json", config.dump())};
    args.insert(args.end(), c.command.begin(), c.command.end());
    ToolRun run = run_tool(args, c.input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, fmt::format("ormix-storage: storage `s` keeps its data: its closure policy "
                                   "\"{0}\" removes data only with --apply-closure\n"
                                   "ormix-storage: storage `t` keeps its data: its closure policy "
                                   "\"{0}\" removes data only with --apply-closure\n",
                                   c.policy));
    EXPECT_TRUE(has_database(server, db));
    if (!c.input.empty() || c.command[0] == "put") {
      std::string series = influx_query(server, "SHOW SERIES", db);
      EXPECT_NE(series.find("\"a,kind=PUT\""), std::string::npos) << series;
    }
  }
}

// A closure policy that the server refuses fails the run, with its message.
TEST(OrmixStorageToolServerTest, AClosureThatFailsExitsWithOne) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, /*auth=*/true);
  // An account that may write the database but not drop it
  const std::string db = unique_name("refused_drop");
  const std::string user = unique_name("writer");
  influx_query(server, "CREATE DATABASE \"" + db + "\"");
  influx_query(server, "CREATE USER \"" + user + "\" WITH PASSWORD 'w-secret'");
  influx_query(server, "GRANT ALL ON \"" + db + "\" TO \"" + user + "\"");
  Json account = {{"username", user}, {"password", "w-secret"}};
  Json config = {
      {"plugin", testing::plugin_path()},
      {"volumes", {{"influxdb", {{"url", server.url}, {"private", account}}}}},
      {"storages",
       {{"s",
         {{"key_expr", "demo/**"},
          {"volume",
           {{"id", "influxdb"}, {"db", db}, {"on_closure", "drop_db"}, {"private", account}}}}}}}};
  TempDir dir;
  std::string path = dir.write("config.json", config.dump());
  ToolRun run = run_tool({"--config", path, "--apply-closure", "put", "demo/a", "v"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("ormix-storage: Storage `s` failed to apply its closure policy - Caused "
                         "by Failed to drop InfluxDb database '" +
                         db + "' : "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find(" at src/"), std::string::npos) << run.err;
  EXPECT_TRUE(has_database(server, db));
}

// Misspelt keys are warned about, naming them and where they stand, and a server URL with a
// trailing "/" works: the run goes on.
TEST(OrmixStorageToolServerTest, UnknownKeysAreWarnedAboutAndATrailingSlashIsTaken) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("unknown_keys");
  Json config =
      Json::parse(config_text(server, db, {{"on_closur", "drop_db"}}), nullptr, true, true);
  config["volumes"]["influxdb"]["url"] = server.url + "/";
  config["volumes"]["influxdb"]["usrename"] = "someone";
  std::string path = dir.write("config.json", config.dump());
  ToolRun put = run_tool({"--config", path, "put", "demo/example/a", "v"});
  EXPECT_EQ(put.status, 0) << put.err;
  for (const char* warning :
       {"[warning] [obackend_influxdb] Unknown property `usrename` of volume `influxdb` is "
        "ignored\n",
        "[warning] [obackend_influxdb] Unknown property `on_closur` of storage `s` is ignored\n"}) {
    EXPECT_NE(put.err.find(warning), std::string::npos) << put.err;
  }
  ToolRun get = run_tool({"--config", path, "get", "demo/example/a"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.lines().size(), 1u) << get.out;
}

TEST(OrmixStorageToolServerTest, ConfigurationMistakesExitWithTwo) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string unknown = dir.write("unknown.json", R"({"volumes": {"influxdb": {"url": "x"}},
    "storages": {"s": {"key_expr": "a/**", "volume": "nope"}}})");
  std::string not_json = dir.write("bad.json", "{\"volumes\": {\n  \"v\": [}\n}");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"unknown volume",
       {"--config", unknown, "status"},
       "ormix-storage: " + unknown +
           ": storage `s` uses the volume `nope`, which is not configured\n"},
      {"not JSON",
       {"--config", not_json, "status"},
       "ormix-storage: " + not_json +
           " is not valid JSON: parse error at line 2, column 9: syntax "
           "error while parsing value - unexpected '}'; expected '[', '{', or a literal\n"},
      {"missing plug-in",
       {"--plugin", dir.path("none.so"), "status"},
       "ormix-storage: Cannot load the plug-in " + dir.path("none.so") + ": " +
           dir.path("none.so") + ": cannot open shared object file: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }

  // Volumes and storages that the plug-in refuses at start-up are configuration mistakes too
  std::string db = unique_name("refused");
  Json no_url = Json::parse(config_text(server, db), nullptr, true, true);
  no_url["volumes"]["influxdb"].erase("url");
  Json db_number = Json::parse(config_text(server, db), nullptr, true, true);
  db_number["storages"]["s"]["volume"]["db"] = 5;
  const struct {
    const char* name;
    std::string config;
    std::string err_start;
    std::string cause;
  } refused[] = {
      {"bad on_closure", config_text(server, db, {{"on_closure", "later"}}),
       "ormix-storage: Cannot create the storage `s`",
       " - Caused by `on_closure` property of storage `s` must be one of \"do_nothing\" "
       "(default), \"drop_db\" and \"drop_series\"\n"},
      {"db not a string", db_number.dump(), "ormix-storage: Cannot create the storage `s`",
       " - Caused by `db` property of storage `s` must be a string (the database's name), not "
       "number\n"},
      {"missing url", no_url.dump(), "ormix-storage: Cannot create the volume `influxdb`",
       " - Caused by Mandatory property `url` for InfluxDb Backend must be a string\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ToolRun run = run_tool({"--config", dir.write("refused.json", c.config), "status"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
  }
  EXPECT_FALSE(has_database(server, db));
}

TEST(OrmixStorageToolServerTest, WildcardDeleteDeletesEveryStoredKeyItMatches) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "wild");
  for (const char* key : {"demo/example/w/a", "demo/example/w/b/c", "demo/example/wx"}) {
    ToolRun put = run_tool({"--config", config, "put", key, "v", "--timestamp", kT1});
    ASSERT_EQ(put.status, 0) << key << ": " << put.err;
  }

  // A put names one key
  for (const char* key : {"demo/example/w/*", "demo/example/w/**", "demo/example/w$*"}) {
    SCOPED_TRACE(key);
    ToolRun put = run_tool({"--config", config, "put", key, "x"});
    EXPECT_EQ(put.status, 2);
    EXPECT_EQ(put.err, fmt::format("ormix-storage: put: the key `{}` holds wildcards; a put "
                                   "stores one key\nTry 'ormix-storage --help' for more "
                                   "information.\n",
                                   key));
  }

  // A delete with wildcards deletes each stored key it matches, and only those
  ToolRun nothing = run_tool({"--config", config, "--verbose", "delete", "demo/example/none/**"});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "");
  ToolRun del = run_tool(
      {"--config", config, "--verbose", "delete", "demo/example/w/**", "--timestamp", kT2});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.lines(), (std::vector<std::string>{
                             R"({"key":"demo/example/w/a","outcome":"Deleted","storage":"s"})",
                             R"({"key":"demo/example/w/b/c","outcome":"Deleted","storage":"s"})",
                         }));
  ToolRun get = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(
      get.lines(),
      (std::vector<std::string>{
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/wx","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"v"})",
      }));

  // No measurement was made of a key with wildcards
  std::string measurements = influx_query(server, "SHOW MEASUREMENTS", db);
  EXPECT_EQ(measurements.find('*'), std::string::npos) << measurements;
  EXPECT_NE(measurements.find("\"wx\""), std::string::npos) << measurements;

  // Outside every storage, it fails as a delete of one key does
  ToolRun unserved = run_tool({"--config", config, "delete", "other/**"});
  EXPECT_EQ(unserved.status, 1);
  EXPECT_EQ(unserved.err, "ormix-storage: No storage serves keys that intersect `other/**`\n");
}

TEST(OrmixStorageToolServerTest, PutFileTakesRegularFilesUpToTheLimit) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "file");
  std::string fifo = dir.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file one byte over the limit
  std::string large = dir.path("large");
  {
    std::ofstream file(large, std::ios::binary);
    file.seekp((64 << 20));
    file.put('x');
  }
  ASSERT_EQ(fs::file_size(large), (64u << 20) + 1);
  const struct {
    const char* name;
    std::string path;
    std::string err;
  } cases[] = {
      {"endless device", "/dev/zero",
       "ormix-storage: put: cannot read /dev/zero: it is not a regular file\n"},
      {"pipe without writer", fifo,
       "ormix-storage: put: cannot read " + fifo + ": it is not a regular file\n"},
      {"folder", dir.path(""),
       "ormix-storage: put: cannot read " + dir.path("") + ": it is a directory\n"},
      {"over the limit", large,
       "ormix-storage: put: cannot read " + large +
           ": it is larger than 64 MiB, the most that put --file takes\n"},
      {"missing", dir.path("none"),
       "ormix-storage: put: cannot read " + dir.path("none") + ": No such file or directory\n"},
      {"read error", "/proc/self/mem",
       "ormix-storage: put: cannot read /proc/self/mem: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun put = run_tool({"--config", config, "put", "demo/example/f", "--file", c.path});
    EXPECT_EQ(put.status, 2);
    EXPECT_EQ(put.err, c.err);
  }
  // In a shell, such a line fails the run with 1, and the next line runs
  ToolRun shell = run_tool({"--config", config, "shell"},
                           "put demo/example/f --file " + dir.path("none") + "\nstatus\n");
  EXPECT_EQ(shell.status, 1);
  EXPECT_EQ(shell.err, "ormix-storage: line 1: put: cannot read " + dir.path("none") +
                           ": No such file or directory\n");
  EXPECT_TRUE(shell.out.starts_with("{\"storages\":")) << shell.out;

  ToolRun get = run_tool({"--config", config, "get", "demo/example/f"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "");
}

// An output that its reader closed ends the tool quietly, as SIGPIPE ends other programs, once
// its storages are closed: a shell reads no further line.
TEST(OrmixStorageToolServerTest, ClosedOutputStillClosesTheStorages) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, false);
  auto [dir, db, config] = ToolSetup(server, "closed_out", {{"on_closure", "drop_db"}});
  // The first output line finds the output closed; the shell stops there
  std::string script = fmt::format("put demo/example/a v --timestamp {}\nget demo/example/a\n"
                                   "put demo/example/b v --timestamp {}\n",
                                   kT1, kT1);
  ToolRun run = run_tool({"--config", config, "--apply-closure", "shell"}, script, {},
                         /*closed_output=*/true);
  EXPECT_EQ(run.status, 128 + SIGPIPE) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(has_database(server, db)) << "the drop_db closure policy did not run";
}

// `entries | head -1` and the like: each command ends quietly at its first line, whatever it
// had still to write; a long answer stops being taken.
TEST(OrmixStorageToolServerTest, EveryCommandEndsQuietlyAtAClosedOutput) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "quiet_end");
  std::string script;
  for (int i = 0; i < 300; ++i) {
    script += fmt::format("put demo/example/k{} v{} --timestamp {}\n", i % 3, i,
                          fmt::format("2024-01-01T00:00:00.{:09}Z/01", i + 1));
  }
  ToolRun load = run_tool({"--config", config, "shell"}, script);
  ASSERT_EQ(load.status, 0) << load.err;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool refused_replies;  // the storage may log the replies refused after the end
  } cases[] = {
      {"entries", {"entries"}, "", false},
      {"status", {"status"}, "", false},
      {"put", {"put", "demo/example/k0", "w"}, "", false},
      {"get", {"get", "demo/example/k0"}, "", false},
      {"get of a long answer", {"get", "demo/example/**?_time=[..]"}, "", true},
      {"shell", {"shell"}, "entries\nput demo/example/k1 w\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool(args, c.input, {}, /*closed_output=*/true);
    EXPECT_EQ(run.status, 128 + SIGPIPE) << run.err;
    if (c.refused_replies) {
      EXPECT_EQ(run.err.find("ormix-storage:"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
  // The shell read no line after the closed output: k1 keeps its value
  ToolRun get = run_tool({"--config", config, "get", "demo/example/k1"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_NE(get.out.find("\"value\":\"v298\""), std::string::npos) << get.out;
}

TEST(OrmixStorageToolServerTest, ThreadCountVariablesAreClampedOrIgnoredWithAWarning) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "threads");
  ToolRun put = run_tool({"--config", config, "put", "demo/example/a", "v", "--timestamp", kT1});
  ASSERT_EQ(put.status, 0) << put.err;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string warning;
  } cases[] = {
      {"overflowing number",
       {{"ORMIX_RUNTIME_THREADS", "99999999999"}},
       "ORMIX_RUNTIME_THREADS=99999999999 is more than the 64 threads allowed; using 64"},
      {"many threads",
       {{"ORMIX_RUNTIME_THREADS", "5000"}},
       "ORMIX_RUNTIME_THREADS=5000 is more than the 64 threads allowed; using 64"},
      {"many compute threads",
       {{"ORMIX_RUNTIME_COMPUTE_THREADS", "100000"}},
       "ORMIX_RUNTIME_COMPUTE_THREADS=100000 is more than the 64 threads allowed; using 64"},
      {"not a number",
       {{"ORMIX_RUNTIME_THREADS", "4x"}},
       "ORMIX_RUNTIME_THREADS=\"4x\" is not a number of threads; using 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun get = run_tool({"--config", config, "get", "demo/example/a"}, "", c.env);
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.lines().size(), 1u) << get.out;
    EXPECT_NE(get.err.find(c.warning), std::string::npos) << get.err;
  }
}

TEST(OrmixStorageToolServerTest, DefaultConfigurationUsesTheEnvironmentsServer) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  std::string key = unique_name("default") + "/k";
  std::vector<std::pair<std::string, std::string>> env = {{"ORMIX_INFLUX_URL", server.url},
                                                          {"ORMIX_PLUGIN", testing::plugin_path()}};
  ToolRun put = run_tool({"put", key, "v", "--timestamp", kT1}, "", env);
  EXPECT_EQ(put.status, 0) << put.err;
  ToolRun get = run_tool({"get", key}, "", env);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(
      get.out,
      fmt::format(
          R"({{"encoding":{{"prefix":3,"suffix":""}},"key":"{}","timestamp":"{}","value":"v"}})"
          "\n",
          key, kT1));
  ToolRun status = run_tool({"status"}, "", env);
  EXPECT_NE(
      status.out.find(
          R"("default":{"key_expr":"**","volume":{"create_db":true,"db":"ormix","id":"influxdb"}})"),
      std::string::npos)
      << status.out;
}

TEST(OrmixStorageToolServerTest, HelpAndUsage) {
  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: ormix-storage [--config FILE]")) << help.out;
  EXPECT_EQ(help.err, "");
  ToolRun usage = run_tool({"get"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(
      usage.err,
      "ormix-storage: get: missing SELECTOR\nTry 'ormix-storage --help' for more information.\n");
}

TEST(OrmixStorageToolServerTest, VersionNamesTheToolAndThePlugInWithoutAServer) {
  // No server listens on port 1; --version loads the plug-in and asks it nothing
  std::vector<std::pair<std::string, std::string>> env = {
      {"ORMIX_INFLUX_URL", "http://127.0.0.1:1"}};
  const std::string version = "v" ORMIX_PROJECT_VERSION ORMIX_VERSION_SUFFIX;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--plugin", testing::plugin_path(), "--version"},
        std::vector<std::string>{"--version", "--plugin", testing::plugin_path()}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ToolRun run = run_tool(args, "", env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines = run.lines();
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], "ormix-storage " + version);
    EXPECT_TRUE(lines[1].starts_with("plug-in " + version + " built with ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" (" + testing::plugin_path() + ")")) << lines[1];
  }
  // The plug-in states the same text in its volumes' "version" property
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  env = {{"ORMIX_INFLUX_URL", server.url}, {"ORMIX_PLUGIN", testing::plugin_path()}};
  ToolRun versions = run_tool({"--version"}, "", env);
  ToolRun status = run_tool({"status"}, "", env);
  ASSERT_EQ(versions.lines().size(), 2u) << versions.out;
  std::string stated = versions.lines()[1].substr(std::string_view("plug-in ").size());
  stated.erase(stated.rfind(" ("));
  EXPECT_NE(status.out.find(fmt::format(R"("version":"{}")", stated)), std::string::npos)
      << status.out;
}

TEST(OrmixStorageToolServerTest, EncodingNamesAndTimestampsWithoutID) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "names");
  // In one shell, so that both puts carry the same clock's ID
  ToolRun run = run_tool({"--config", config, "shell"},
                         "put demo/example/t 'x y' --encoding 'text/plain;charset=utf-8' "
                         "--timestamp 2024-01-01T00:00:00Z\n"
                         "put demo/example/j '{}' --encoding application/json "
                         "--timestamp 1704067200123456789\n"
                         "put demo/example/g v --encoding image/gif --timestamp " +
                             std::string(kT1) + "\nget demo/example/**\n");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  for (const std::string& line : run.lines()) {
    if (!line.starts_with(R"({"outcome":)")) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 3u) << run.out;
  // The tool's own ID, as its clock gives it to puts without a timestamp: not the 01 of kT1
  const std::string kMarker = "Z/";
  auto id_of = [&](const std::string& line) {
    auto at = line.find(kMarker);
    return at == std::string::npos ? "" : line.substr(at + 2, line.find('"', at) - at - 2);
  };
  std::string id = id_of(lines[1]);
  EXPECT_EQ(id.size() % 2, 0u);
  EXPECT_NE(id, "01");
  EXPECT_EQ(id_of(lines[2]), id);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"encoding":{"prefix":20,"suffix":""},"key":"demo/example/g","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"v"})",
          R"({"encoding":{"prefix":3,"suffix":";charset=utf-8"},"key":"demo/example/t","timestamp":"2024-01-01T00:00:00.000000000Z/)" +
              id + R"(","value":"x y"})",
          R"({"encoding":{"prefix":5,"suffix":""},"key":"demo/example/j","timestamp":"2024-01-01T00:00:00.123456789Z/)" +
              id + R"(","value":"{}"})",
      }));
}

// --precision counts an epoch in seconds (as the influx CLI's); without it, an epoch read as
// nanoseconds that lands before 2000 is stored as given, with a warning naming --precision.
TEST(OrmixStorageToolServerTest, PrecisionOfAnEpochTimestamp) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "precision");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } puts[] = {
      {"seconds",
       {"put", "demo/example/s", "v", "--timestamp", "1798654500", "--precision", "s"},
       ""},
      {"milliseconds",
       {"put", "demo/example/ms", "v", "--precision=ms", "--timestamp", "1798654500250"},
       ""},
      {"seconds taken for nanoseconds",
       {"put", "demo/example/ns", "v", "--timestamp", "1798654500"},
       "ormix-storage: warning: put: --timestamp 1798654500 counts nanoseconds since 1970: "
       "1970-01-01T00:00:01.798654500Z; --precision s, ms or us counts seconds, milliseconds or "
       "microseconds\n"},
  };
  for (const auto& p : puts) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), p.args.begin(), p.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, p.err);
  }
  ToolRun get = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(get.status, 0) << get.err;
  std::map<std::string, std::string> times;
  for (const std::string& line : get.lines()) {
    Json reply = Json::parse(line, nullptr, false);
    const std::string ts = reply.value("timestamp", "");
    times[reply.value("key", "")] = ts.substr(0, ts.find('/'));
  }
  EXPECT_EQ(times, (std::map<std::string, std::string>{
                       {"demo/example/s", "2026-12-30T18:15:00.000000000Z"},
                       {"demo/example/ms", "2026-12-30T18:15:00.250000000Z"},
                       {"demo/example/ns", "1970-01-01T00:00:01.798654500Z"},
                   }));
  // A delete 1 ms after the put in seconds removes it; one before leaves the put in milliseconds
  for (const auto& [key, at] : {std::pair{"demo/example/s", "1798654500001"},
                                std::pair{"demo/example/ms", "1798654500100"}}) {
    ToolRun del =
        run_tool({"--config", config, "delete", key, "--timestamp", at, "--precision", "ms"});
    EXPECT_EQ(del.status, 0) << del.err;
  }
  ToolRun after = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(after.status, 0) << after.err;
  std::vector<std::string> keys;
  for (const std::string& line : after.lines()) {
    keys.push_back(Json::parse(line, nullptr, false).value("key", ""));
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"demo/example/ms", "demo/example/ns"}));
}

// The lines of `path`, sorted.
std::vector<std::string> sorted_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_all(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A configuration of one storage "s" on demo/example/** (prefix demo/example) in `db`.
std::string storage_config(const TempDir& dir, const testing::InfluxServer& server,
                           const std::string& db, const std::string& name) {
  return dir.write(name, config_text(server, db));
}

// What export writes, import reads back: from one storage into one of another database, and
// exported again, the lines are the same, byte for byte, for every encoding, binary payloads,
// awkward keys and every point of each key's history.
TEST(OrmixStorageToolServerTest, ExportAndImportCarryEveryPointFromOneDatabaseToAnother) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  const std::string first = storage_config(dir, server, unique_name("export_a"), "a.json");
  const std::string second = storage_config(dir, server, unique_name("export_b"), "b.json");

  // Every encoding, with and without a suffix; text, JSON-escaped text and binary payloads;
  // keys with blanks, quotes, commas, equal signs, backslashes and letters beyond ASCII; three
  // points of history on each key
  std::string binary;
  for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
  const std::vector<std::string> keys = {"demo/example/plain",       "demo/example/with space",
                                         "demo/example/quote\"d",    "demo/example/comma,eq=x",
                                         "demo/example/back\\slash", "demo/example/ünï/cødé",
                                         "demo/example/deep/a/b/c"};
  const std::vector<std::string> payloads = {"21.5", "line\n\"quoted\"\ttab \\ ü", binary,
                                             std::string("\xff\xfe", 2), ""};
  std::string source;
  std::size_t n = 0;
  for (const std::string& key : keys) {
    for (int point = 0; point < 3; ++point, ++n) {
      Sample sample{.key_expr = KeyExpr::try_from(key).value(),
                    .value = Value(ZBuf::from_string(payloads[n % payloads.size()]),
                                   n % 2 ? Encoding(known_encoding_from_u64(n % 21).value(), ";v=1")
                                         : Encoding(known_encoding_from_u64(n % 21).value())),
                    .timestamp = Timestamp(NTP64::from_duration(1704067200 + n, 1000 * n).value(),
                                           ID::from_u128(n + 1).value())};
      source += reply_line(sample) + "\n";
    }
  }
  const std::string source_path = dir.write("source.jsonl", source);
  ToolRun load = run_tool({"--config", first, "import", source_path});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.out, "");
  EXPECT_TRUE(load.err.starts_with(
      fmt::format("ormix-storage: import: {0} read, {0} inserted, 0 outdated, 0 failed, ", n)))
      << load.err;

  // All of the history, not only the newest point; to a file or to the standard output
  const std::string exported = dir.path("exported.jsonl");
  ToolRun out = run_tool({"--config", first, "export", "demo/example/**", "--output", exported});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(sorted_lines(exported), sorted_lines(source_path));
  ToolRun piped = run_tool({"--config", first, "export", "demo/example/**"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, read_all(exported));
  ToolRun newest = run_tool({"--config", first, "get", "demo/example/**"});
  EXPECT_EQ(newest.lines().size(), keys.size()) << newest.out;

  // Into another database, from the standard input, and out again
  ToolRun into = run_tool({"--config", second, "import", "-", "--jobs", "4"}, read_all(exported));
  ASSERT_EQ(into.status, 0) << into.err;
  const std::string again = dir.path("again.jsonl");
  ToolRun back = run_tool({"--config", second, "export", "demo/example/**", "--output", again});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(sorted_lines(again), sorted_lines(exported));

  // A time range of the selector bounds the export; the binary payload comes back raw
  ToolRun ranged =
      run_tool({"--config", second, "export", "demo/example/plain?_time=[2024-01-01T00:00:01Z..]"});
  EXPECT_EQ(ranged.lines().size(), 2u) << ranged.out;
  const std::string raw = dir.path("raw.bin");
  ToolRun raw_get = run_tool(
      {"--config", second, "get", "--raw", "demo/example/plain?_time=[..]", "--output", raw});
  EXPECT_EQ(raw_get.status, 0) << raw_get.err;
  EXPECT_EQ(read_all(raw), binary) << "the newest of the plain key's points is the binary one";
  ToolRun raw_out = run_tool({"--config", second, "get", "--raw", "demo/example/with space"});
  EXPECT_EQ(raw_out.status, 0) << raw_out.err;
  EXPECT_EQ(raw_out.out, payloads[5 % payloads.size()]);
}

// get --raw writes one key's value: a selector answered on several keys, or on none, fails,
// and leaves no file. Answered on more keys than the reply channel holds, the storage is still
// replying when the tool walks away at the second key: that refusal is not the failure told.
TEST(OrmixStorageToolServerTest, GetRawRefusesMoreThanOneKey) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  const std::string config = storage_config(dir, server, unique_name("raw"), "c.json");
  std::string script = fmt::format(
      "put demo/example/a 1 --timestamp {0}\nput demo/example/b 2 --timestamp {0}\n", kT1);
  for (int i = 0; i < 200; ++i) {
    script += fmt::format("put demo/example/many/k{:03} {} --timestamp {}\n", i, i, kT1);
  }
  ToolRun load = run_tool({"--config", config, "shell"}, script);
  ASSERT_EQ(load.status, 0) << load.err;
  const struct {
    const char* selector;
    std::string err;
  } cases[] = {
      {"demo/example/*",
       "ormix-storage: get: --raw writes the value of one key, but replies came on "},
      {"demo/example/many/*",
       "ormix-storage: get: --raw writes the value of one key, but replies came on "},
      {"demo/example/none",
       "ormix-storage: get: --raw: no value is stored on `demo/example/none`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    ToolRun run =
        run_tool({"--config", config, "get", "--raw", c.selector, "--output", dir.path("o")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    EXPECT_FALSE(fs::exists(dir.path("o")));
  }
  ToolRun one = run_tool({"--config", config, "get", "--raw", "demo/example/$*a"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "1");
}

// Each line of an import keeps its own outcome: a bad line is reported with its number and the
// reason, the rest go on, an outdated put is counted, and the status is 1 when a line failed.
TEST(OrmixStorageToolServerTest, ImportReportsEachBadLineWithItsNumber) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  const std::string db = unique_name("bad_lines");
  const std::string config = storage_config(dir, server, db, "c.json");
  influx_query(server, "CREATE DATABASE \"" + db + "\"");
  // A delete that a running router made: its marker stands in the database
  ASSERT_EQ(testing::post_to_server(
                server, "/write?precision=ns&db=" + db,
                fmt::format("gone,kind=DEL timestamp=\"{}\" 1704067202000000000\n", kT2))
                .status,
            204u);
  const std::string good =
      R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/ok","timestamp":")" +
      std::string(kT1) + R"(","value":"v"})";
  const std::vector<std::string> lines = {
      good,
      "not json",
      R"({"encoding":{"prefix":3,"suffix":""},"timestamp":"2024-01-01T00:00:01Z/01","value":"v"})",
      R"({"encoding":{"prefix":3,"suffix":""},"key":5,"timestamp":"2024-01-01T00:00:01Z/01","value":"v"})",
      R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/*","timestamp":"2024-01-01T00:00:01Z/01","value":"v"})",
      R"({"encoding":{"prefix":3,"suffix":""},"key":"other/x","timestamp":"2024-01-01T00:00:01Z/01","value":"v"})",
      "",
      R"({"encoding":{"prefix":25,"suffix":""},"key":"demo/example/e","timestamp":"2024-01-01T00:00:01Z/01","value":"v"})",
      R"({"encoding":{"prefix":1,"suffix":""},"key":"demo/example/b","timestamp":"2024-01-01T00:00:01Z/01","value_base64":"%%%"})",
      R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/t","timestamp":"yesterday","value":"v"})",
      R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/gone","timestamp":")" +
          std::string(kT1) + R"(","value":"late"})",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      R"({"encoding":{"prefix":3},"key":"demo/example/s","timestamp":"2024-01-01T00:00:01Z/01","value":"v"})",
  };
  std::string input;
  for (const std::string& line : lines) input += line + "\n";
  const std::string path = dir.write("lines.jsonl", input);
  ToolRun run = run_tool({"--config", config, "import", path});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  for (const char* reported : {
           "ormix-storage: import: line 2: not JSON: column 2: syntax error while parsing value",
           "ormix-storage: import: line 3: `key` is missing\n",
           "ormix-storage: import: line 4: `key` must be a string, not number\n",
           "ormix-storage: import: line 5: the key `demo/example/*` holds wildcards; a point is "
           "stored on one key\n",
           "ormix-storage: import: line 6: No storage serves the key `other/x`\n",
           "ormix-storage: import: line 8: `encoding.prefix` must be a known encoding's number (0 "
           "to 20), not 25\n",
           "ormix-storage: import: line 9: `value_base64` is not base64: ",
           "ormix-storage: import: line 10: `timestamp` `yesterday` cannot be read: ",
           "ormix-storage: import: line 12: not JSON of export: it nests deeper than 8 levels\n",
           "ormix-storage: import: line 13: `encoding.suffix` is missing\n",
       }) {
    EXPECT_NE(run.err.find(reported), std::string::npos) << reported << " in\n" << run.err;
  }
  EXPECT_EQ(run.err.find("line 1:"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("line 7:"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("line 11:"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ormix-storage: import: 12 read, 1 inserted, 1 outdated, 10 failed, "),
            std::string::npos)
      << run.err;

  // An outdated put alone fails nothing; the one good line was stored
  ToolRun outdated = run_tool({"--config", config, "import", "-"}, lines[10] + "\n" + good + "\n");
  EXPECT_EQ(outdated.status, 0) << outdated.err;
  EXPECT_TRUE(
      outdated.err.starts_with("ormix-storage: import: 2 read, 1 inserted, 1 outdated, 0 failed, "))
      << outdated.err;
  ToolRun get = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(get.lines(), std::vector<std::string>{good}) << get.out;

  // Usage: a file that cannot be read, the standard input inside a shell, --jobs out of range
  ToolRun missing = run_tool({"--config", config, "import", dir.path("none")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "ormix-storage: import: cannot read " + dir.path("none") +
                             ": No such file or directory\n");
  ToolRun shell = run_tool({"--config", config, "shell"}, "import\nimport " + path + "\n");
  EXPECT_EQ(shell.status, 1);
  EXPECT_TRUE(shell.err.starts_with("ormix-storage: line 1: import: cannot read the standard "
                                    "input inside a shell"))
      << shell.err;
  EXPECT_NE(shell.err.find("ormix-storage: line 2: import: line 2: not JSON"), std::string::npos)
      << shell.err;
  ToolRun jobs = run_tool({"--config", config, "import", path, "--jobs", "0"});
  EXPECT_EQ(jobs.status, 2);
  EXPECT_TRUE(jobs.err.starts_with(
      "ormix-storage: import: --jobs takes a whole number from 1 to 1024, not `0`"))
      << jobs.err;
}

// At a terminal, import writes over one progress line on standard error while it runs; away
// from one, only the summary.
TEST(OrmixStorageToolServerTest, ImportShowsItsProgressAtATerminalOnly) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  const std::string config = storage_config(dir, server, unique_name("progress"), "c.json");
  std::string lines;
  for (int i = 0; i < 40000; ++i) {
    lines += fmt::format(
        R"({{"encoding":{{"prefix":3,"suffix":""}},"key":"demo/example/k{}","timestamp":"{}","value":"v"}})"
        "\n",
        i % 20, 1704067200000000000 + i);
  }
  const std::string path = dir.write("lines.jsonl", lines);
  ToolRun terminal = run_tool_at_terminal({"--config", config, "import", path}, "");
  EXPECT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_NE(terminal.err.find("\rormix-storage: import: "), std::string::npos) << terminal.err;
  EXPECT_NE(terminal.err.find(" lines done, "), std::string::npos) << terminal.err;
  EXPECT_NE(terminal.err.find("\r\x1b[Kormix-storage: import: 40000 read, 40000 inserted, 0 "
                              "outdated, 0 failed, "),
            std::string::npos)
      << terminal.err;
  ToolRun piped = run_tool({"--config", config, "import", path});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.err.starts_with(
      "ormix-storage: import: 40000 read, 40000 inserted, 0 outdated, 0 failed, "))
      << piped.err;
  EXPECT_EQ(piped.err.find("lines done"), std::string::npos) << piped.err;
}

// export streams its answer: a million points take no more memory than a few.
TEST(OrmixStorageToolServerTest, ExportOfAMillionPointsTakesConstantMemory) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  const std::string db = unique_name("export_million");
  const std::string config = storage_config(dir, server, db, "c.json");
  ToolRun small = run_tool({"--config", config, "put", "demo/example/k0", "v"});
  ASSERT_EQ(small.status, 0) << small.err;
  ToolRun first =
      run_tool({"--config", config, "export", "demo/example/**", "--output", "/dev/null"});
  ASSERT_EQ(first.status, 0) << first.err;
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);

  // A million points over 10 keys, written straight to the server
  constexpr std::size_t kPoints = 1'000'000;
  constexpr std::size_t kBatch = 50'000;
  const std::string payload(32, 'x');
  const ID id = ID::from_u128(7).value();
  std::string lines;
  for (std::size_t i = 0; i < kPoints; ++i) {
    const Timestamp ts(
        NTP64::from_duration(1704067200 + i / 1000, static_cast<std::uint32_t>(i % 1000) * 1000000)
            .value(),
        id);
    auto line =
        plugin::put_point(fmt::format("k{}", i % 10), ts, Value(ZBuf::from_string(payload))).line();
    ASSERT_TRUE(line);
    lines += *line;
    lines += '\n';
    if ((i + 1) % kBatch == 0) {
      ASSERT_EQ(testing::post_to_server(server, "/write?precision=ns&db=" + db, lines).status,
                204u);
      lines.clear();
    }
  }

  const std::string out = dir.path("million.jsonl");
  ToolRun run = run_tool({"--config", config, "export", "demo/example/**", "--output", out});
  ASSERT_EQ(run.status, 0) << run.err;
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  std::size_t count = 0;
  {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) ++count;
  }
  EXPECT_EQ(count, kPoints + 1);
  // ru_maxrss: the largest child so far, in KiB
  const long growth_kib = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(growth_kib, 32L * 1024) << "the export's peak RSS grew by " << growth_kib << " KiB";
  fs::remove(out);
}

TEST(OrmixStorageToolServerTest, PutReadsTheStandardInputUpToTheLimit) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "stdin");

  // Bytes of any kind, to the end of the input
  ToolRun put = run_tool({"--config", config, "put", "demo/example/in", "-", "--timestamp", kT1},
                         std::string("line\n\x00\xff", 7));
  EXPECT_EQ(put.status, 0) << put.err;
  ToolRun text = run_tool({"--config", config, "put", "demo/example/text", "-", "--encoding",
                           "text/plain", "--timestamp", kT1},
                          "");
  EXPECT_EQ(text.status, 0) << text.err;
  ToolRun get = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(get.status, 0) << get.err;
  std::vector<std::string> lines = get.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"encoding":{"prefix":1,"suffix":""},"key":"demo/example/in","timestamp":"2024-01-01T00:00:01.000000000Z/01","value_base64":"bGluZQoA/w=="})",
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/text","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":""})",
      }));

  // An endless pipe: the tool stops reading one byte past 64 MiB, and stores nothing
  std::string err_path = dir.path("err");
  int status = std::system(fmt::format("cat /dev/zero | '{}' --config '{}' put demo/example/big - "
                                       "2>'{}'; exit $?",
                                       ORMIX_STORAGE_TOOL, config, err_path)
                               .c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_all(err_path),
            "ormix-storage: put: the standard input is larger than 64 MiB, the most that put KEY "
            "- takes\n");
  ToolRun big = run_tool({"--config", config, "get", "demo/example/big"});
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.out, "");

  // Inside a shell, the standard input holds the commands
  ToolRun shell = run_tool({"--config", config, "shell"}, "put demo/example/s -\nstatus\n");
  EXPECT_EQ(shell.status, 1);
  EXPECT_EQ(shell.err,
            "ormix-storage: line 1: put: KEY - cannot read the standard input inside a shell, "
            "which reads its commands from it; use --file PATH\n");
  EXPECT_TRUE(shell.out.starts_with("{\"storages\":")) << shell.out;
}

// Runs `command` with /bin/sh and returns its exit status (-1 when it did not exit).
int shell_status(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A standard input that is closed or a folder is no payload: nothing is stored, and the tool
// says why. Any pipe is read to its end.
TEST(OrmixStorageToolServerTest, PutStoresNothingFromAStandardInputThatCannotBeRead) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "unreadable_stdin");
  const std::string err_path = dir.path("err");
  const struct {
    const char* name;
    const char* key;
    std::string shell;  // what the standard input is
    int status;
    std::string err;
  } cases[] = {
      {"closed", "closed", "TOOL <&-", 2,
       "ormix-storage: put: cannot read the standard input: it is closed or not open for "
       "reading\n"},
      {"open for writing only", "written", "TOOL 0>'" + dir.path("written") + "'", 2,
       "ormix-storage: put: cannot read the standard input: it is closed or not open for "
       "reading\n"},
      {"a folder", "folder", "TOOL <'" + dir.path("") + "'", 2,
       "ormix-storage: put: cannot read the standard input: it is a directory\n"},
      {"a pipe", "piped", "printf 'piped\\n' | TOOL", 0, ""},
      {"a pipe with a late writer", "late", "{ sleep 1; printf late; } | TOOL", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tool = fmt::format("'{}' --config '{}' put demo/example/{} - --timestamp {}",
                                   ORMIX_STORAGE_TOOL, config, c.key, kT1);
    std::string command = replaced(c.shell, "TOOL", tool) + " 2>'" + err_path + "'";
    EXPECT_EQ(shell_status(command), c.status) << command;
    EXPECT_EQ(read_all(err_path), c.err);
  }
  ToolRun get = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(get.status, 0) << get.err;
  std::vector<std::string> lines = get.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"encoding":{"prefix":1,"suffix":""},"key":"demo/example/late","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"late"})",
          R"({"encoding":{"prefix":1,"suffix":""},"key":"demo/example/piped","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"piped\n"})",
      }));
}

// Whether the main thread of the process `pid` waits in poll (or ppoll).
bool waits_in_poll(pid_t pid) {
  std::string call = read_all(fmt::format("/proc/{}/syscall", pid));
  return call.starts_with("7 ") || call.starts_with("271 ");
}

// A non-blocking pipe whose writer pauses has not ended: the tool waits for the rest, however
// often it finds nothing to read yet, and stores the whole payload.
TEST(OrmixStorageToolServerTest, PutWaitsOnANonBlockingStandardInputUntilItsEnd) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "nonblocking_stdin");
  std::string err_path = dir.path("err");
  std::vector<std::string> argv_text = {ORMIX_STORAGE_TOOL,    "--config", config,        "put",
                                        "demo/example/paused", "-",        "--timestamp", kT1};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0) _exit(127);
    dup2(ends[0], 0), dup2(err, 2), close(ends[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(ends[0]);
  // Each part waits until the tool has found the pipe empty and waits on it (or has ended)
  int wstatus = 0;
  bool ended = false;
  // Waiting: in poll with the pipe empty, as seen once (the tool may leave poll and come back
  // between two looks)
  const auto waits = [&] {
    int unread = -1;
    return ioctl(ends[1], FIONREAD, &unread) == 0 && unread == 0 && waits_in_poll(pid);
  };
  for (std::string_view part : {"first ", "second ", "third"}) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    while (!(ended = waitpid(pid, &wstatus, WNOHANG) == pid) && !(waiting = waits()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended) break;
    EXPECT_TRUE(waiting) << "the tool does not wait on its input";
    EXPECT_EQ(write(ends[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  close(ends[1]);
  if (!ended) {
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  }
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << read_all(err_path);
  EXPECT_FALSE(ended) << "the tool ended before its input did";

  ToolRun get = run_tool({"--config", config, "get", "demo/example/paused"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(
      get.lines(),
      (std::vector<std::string>{
          R"({"encoding":{"prefix":1,"suffix":""},"key":"demo/example/paused","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"first second third"})"}));
}

// A leap second would fold onto second 59 and replace what is stored there: it is refused.
// A time with an offset from UTC is stored, and read back, in UTC.
TEST(OrmixStorageToolServerTest, TimestampsTakeOffsetsAndNoLeapSecond) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "leap");
  ToolRun a = run_tool({"--config", config, "put", "demo/example/leap", "A", "--timestamp",
                        "2016-12-31T23:59:59.5Z/01"});
  EXPECT_EQ(a.status, 0) << a.err;
  for (const char* leap : {"2016-12-31T23:59:60.5Z/01", "2016-12-31T23:59:60.5Z",
                           "2024-01-01T00:00:60Z", "2017-01-01T00:59:60.5+01:00"}) {
    SCOPED_TRACE(leap);
    ToolRun b =
        run_tool({"--config", config, "put", "demo/example/leap", "B", "--timestamp", leap});
    EXPECT_EQ(b.status, 2);
    EXPECT_EQ(b.err, fmt::format("ormix-storage: put: invalid timestamp `{}`: leap seconds "
                                 "cannot be stored\nTry 'ormix-storage --help' for more "
                                 "information.\n",
                                 leap));
  }
  ToolRun offsets = run_tool({"--config", config, "shell"},
                             "put demo/example/plus P --timestamp 2026-12-30T10:00:00+01:00/01\n"
                             "put demo/example/minus M --timestamp "
                             "2026-12-30t10:00:00.25-05:30/01\n"
                             "put demo/example/lower L --timestamp 2026-12-30t10:00:00z/01\n");
  EXPECT_EQ(offsets.status, 0) << offsets.err;

  ToolRun get = run_tool({"--config", config, "get", "demo/example/**?_time=[..]"});
  EXPECT_EQ(get.status, 0) << get.err;
  std::vector<std::string> lines = get.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/leap","timestamp":"2016-12-31T23:59:59.500000000Z/01","value":"A"})",
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/lower","timestamp":"2026-12-30T10:00:00.000000000Z/01","value":"L"})",
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/minus","timestamp":"2026-12-30T15:30:00.250000000Z/01","value":"M"})",
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/plus","timestamp":"2026-12-30T09:00:00.000000000Z/01","value":"P"})",
      }));
  // The entries list the same UTC times; a time range takes lower-case t and z
  ToolRun entries = run_tool({"--config", config, "entries"});
  EXPECT_EQ(entries.status, 0) << entries.err;
  EXPECT_NE(entries.out.find("\"timestamp\":\"2026-12-30T15:30:00.250000000Z/01\""),
            std::string::npos)
      << entries.out;
  ToolRun range = run_tool({"--config", config, "get",
                            "demo/example/**?_time=[2026-12-30t09:30:00z..2026-12-30t10:00:00z]"});
  EXPECT_EQ(range.status, 0) << range.err;
  EXPECT_EQ(
      range.lines(),
      (std::vector<std::string>{
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/lower","timestamp":"2026-12-30T10:00:00.000000000Z/01","value":"L"})"}));
  ToolRun leap_range =
      run_tool({"--config", config, "get", "demo/example/**?_time=[2016-12-31T23:59:60Z..]"});
  EXPECT_EQ(leap_range.status, 2);
  EXPECT_TRUE(leap_range.err.starts_with("ormix-storage: get: Invalid time "
                                         "\"2016-12-31T23:59:60Z\" (leap seconds cannot be "
                                         "stored"))
      << leap_range.err;
}

TEST(OrmixStorageToolServerTest, EnvironmentGivesTheDefaultConfigurationsAccount) {
  ORMIX_REQUIRE_SERVER(server, testing::auth_server);
  std::string key = unique_name("account") + "/k";
  std::vector<std::pair<std::string, std::string>> env = {
      {"ORMIX_INFLUX_URL", server.url},
      {"ORMIX_PLUGIN", testing::plugin_path()},
      {"ORMIX_INFLUX_USERNAME", server.admin_user},
      {"ORMIX_INFLUX_PASSWORD", server.admin_password}};
  ToolRun put = run_tool({"put", key, "v", "--timestamp", kT1}, "", env);
  EXPECT_EQ(put.status, 0) << put.err;
  ToolRun get = run_tool({"get", key}, "", env);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.lines().size(), 1u) << get.out;
  ToolRun status = run_tool({"status"}, "", env);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.find(server.admin_password), std::string::npos);
  EXPECT_EQ(status.err.find(server.admin_password), std::string::npos);
  EXPECT_EQ(status.out.find("private"), std::string::npos) << status.out;

  // Without the account the server refuses the volume; with half of it, the tool refuses
  ToolRun refused = run_tool({"status"}, "", {env[0], env[1]});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("authorization error"), std::string::npos) << refused.err;
  // (an empty variable counts as unset)
  const std::pair<std::string, std::string> halves[][2] = {
      {env[2], {"ORMIX_INFLUX_PASSWORD", ""}},
      {{"ORMIX_INFLUX_USERNAME", ""}, env[3]},
  };
  for (const auto& half : halves) {
    SCOPED_TRACE(half[0].second.empty() ? "password only" : "user name only");
    ToolRun run = run_tool({"status"}, "", {env[0], env[1], half[0], half[1]});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "ormix-storage: ORMIX_INFLUX_USERNAME and ORMIX_INFLUX_PASSWORD must be set "
                       "together (or neither)\n");
  }
}

TEST(OrmixStorageToolServerTest, ShellAtATerminalPromptsOnStandardErrorAndQuits) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "terminal");
  for (const char* quit : {"quit", "exit"}) {
    SCOPED_TRACE(quit);
    ToolRun run = run_tool_at_terminal({"--config", config, "shell"},
                                       fmt::format("status\nhelp\n{}\nstatus\n", quit));
    EXPECT_EQ(run.status, 0) << run.err;
    // A prompt before each line up to quit; nothing after it runs
    EXPECT_EQ(occurrences(run.err, "ormix> "), 3u) << run.err;
    EXPECT_EQ(occurrences(run.out, "{\"storages\":"), 1u) << run.out;
    EXPECT_EQ(run.out.find("ormix>"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  quit, exit           end the shell\n"), std::string::npos) << run.out;
  }
  // The end of the input ends it too, on a line of its own
  ToolRun eof = run_tool_at_terminal({"--config", config, "shell"}, "status\n\x04");
  EXPECT_EQ(eof.status, 0) << eof.err;
  EXPECT_EQ(occurrences(eof.err, "ormix> "), 2u) << eof.err;
  EXPECT_TRUE(eof.err.ends_with("ormix> \r\n")) << eof.err;

  // Away from a terminal: no prompt, and quit still ends the shell
  ToolRun piped = run_tool({"--config", config, "shell"}, "status\nquit\nstatus\n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(occurrences(piped.out, "{\"storages\":"), 1u) << piped.out;
}

// `get` over a long range into `head -1`: once head has its line and the output is closed, the
// tool walks away from the query and ends at once. The storage stops reading the answer at its
// first refused reply (the answer of 200,000 points comes in 20 chunks, each of whose series
// is logged at debug level as it is taken), logging that refusal once.
TEST(OrmixStorageToolServerTest, GetIntoHeadEndsAtOnce) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  const std::string db = unique_name("head");
  influx_query(server, "CREATE DATABASE \"" + db + "\"");
  for (int k = 0; k < 10; ++k) {
    std::string lines;
    for (std::uint64_t i = 0; i < 20000; ++i) {
      const Timestamp t(*NTP64::from_duration(1704067200 + i, 0), *ID::from_u128(1));
      auto line = plugin::put_point(fmt::format("k/k{}", k), t,
                                    Value(ZBuf::from_string(fmt::format("value {}", i))))
                      .line();
      ASSERT_TRUE(line) << line.error().to_string();
      lines.append(*line).push_back('\n');
    }
    ASSERT_EQ(
        testing::post_to_server(server, "/write?precision=ns&db=" + db, std::move(lines)).status,
        204u);
  }
  const std::string config = dir.write("config.json", config_text(server, db));
  // The shell's status is 124 when the tool has not ended within a minute
  const std::string command = fmt::format(
      "timeout -k 5 60 '{}' --config '{}' get 'demo/example/k/**?_time=[..]' | head -1; "
      "[ ${{PIPESTATUS[0]}} != 124 ] || exit 124",
      ORMIX_STORAGE_TOOL, config);
  // The lines of `text` but for the closed-output notice
  const auto other_lines = [](const std::string& text) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      n += line.find("cannot write the output") == std::string::npos;
    }
    return n;
  };

  const auto started = std::chrono::steady_clock::now();
  ToolRun plain = run_tool_command({"/bin/bash", "-c", command});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(plain.status, 124) << "the tool did not end";
  EXPECT_EQ(plain.lines().size(), 1u) << plain.out;
  EXPECT_THAT(plain.lines(), ::testing::Each(::testing::HasSubstr("demo/example/k/k0")));
  EXPECT_LE(other_lines(plain.err), 1u) << plain.err;
  std::printf("head: get | head -1 over 200000 points ended after %.0f ms\n",
              std::chrono::duration<double, std::milli>(took).count());

  ToolRun logged = run_tool_command({"/bin/bash", "-c", command}, "",
                                    {{"ORMIX_LOG", "info,obackend_influxdb=debug"}});
  EXPECT_NE(logged.status, 124) << "the tool did not end";
  EXPECT_EQ(logged.lines().size(), 1u) << logged.out;
  EXPECT_LE(occurrences(logged.err, "] Replying "), 2u) << "the answer was read on";
  EXPECT_EQ(occurrences(logged.err, "] Error replying to query on demo/example/k/** with "), 1u)
      << logged.err;
}

}  // namespace
}  // namespace ormix::host
