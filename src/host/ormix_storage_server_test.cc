// The ormix-storage tool end to end: the built program, the dlopen'd plug-in and a live
// InfluxDB server. Each test works in databases of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "host/server_test_support.h"
#include "model/config.h"
#include "testing/server.h"

namespace ormix::host {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A folder of its own for a test's files, removed at the end.
class TempDir {
 public:
  // The folder has to exist before write() is called, as std::ofstream creates files but no
  // folders.
  TempDir() : path_(fs::temp_directory_path() / unique_name("tool")) {
    fs::create_directories(path_);
  }
  // Takes the files away with the folder, so paths from write() and path() lead nowhere once the
  // object is gone. A test keeps its TempDir alive until its last run of the tool.
  ~TempDir() { fs::remove_all(path_); }

  // Binary mode and the length carried by `bytes` keep NUL bytes and line ends as given. The
  // temporary stream closes at the end of its statement, so the content is on file before the path
  // is returned.
  std::string write(const std::string& name, std::string_view bytes) const {
    auto path = (path_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Builds the name only and creates nothing: run_tool passes such paths to the child, which
  // creates the files, and one test needs a plug-in path where no file exists.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a child that ended before creating its
// output files shows empty text beside its status.
std::string read_all(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct ToolRun {
  // Stays -1 when the fork or the wait fails, a value that no exit code can take.
  int status = -1;
  std::string out;
  std::string err;

  // A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines. Tests to which
  // the last newline matters compare `out` itself.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

// Runs the built tool with `args`, `input` on its standard input and `env` added to its
// environment, and waits for it to end.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "",
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Lives until the end of this call, by when both output files have been read into the result.
  TempDir dir;
  // Files in place of pipes let the parent simply wait: the child cannot block on a full pipe, and
  // its whole input is there before it starts.
  std::string in_path = dir.write("stdin", input);
  std::string out_path = dir.path("stdout");
  std::string err_path = dir.path("stderr");
  std::vector<std::string> argv_text = {ORMIX_STORAGE_TOOL};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_text, which must not change from here until
  // execve. The null pointer at the end is how execve finds the end of the list; envp below
  // follows the same rules.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment, with `env` replacing variables of the same name; built before forking,
  // so that the child only opens files and executes.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The `=` keeps apart names that only begin alike: replacing ORMIX_LOG drops "ORMIX_LOG=info"
    // but keeps "ORMIX_LOG_X=1".
    for (const auto& [name, value] : env) replaced |= entry.starts_with(name + "=");
    if (!replaced) env_text.emplace_back(entry);
  }
  // Added after the loop, so a variable is set whether or not the parent's environment had it.
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit ends the child without running exit handlers or flushing buffers copied from the test
    // program. The code 127, which shells use for a command they cannot run, differs from each
    // status the tests expect.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    // Standard input becomes a file here, so the tool's isatty check sees no terminal.
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails, since it does not return on success.
    _exit(127);
  }
  ToolRun run;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
    // A normal end gives the exit code. An end by a signal gives 128 plus its number, so an abort
    // (SIGABRT, 6) reads as 134 and cannot pass for an expected 0, 1 or 2.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  // Read only after the wait, when the child has written all it will write.
  run.out = read_all(out_path);
  run.err = read_all(err_path);
  return run;
}

// A configuration with one volume on `server` and one storage "s" on demo/example/** with the
// prefix demo/example, in `db`, with the extra storage properties `storage`. On a server with
// authentication, the volume and the storage both use its admin account.
std::string config_text(const testing::InfluxServer& server, const std::string& db,
                        Json storage = Json::object()) {
  Json volume = {{"url", server.url}};
  if (!server.admin_user.empty()) {
    volume["private"] = {{"username", server.admin_user}, {"password", server.admin_password}};
  }
  if (!server.admin_user.empty()) {
    storage["private"] = {{"username", server.admin_user}, {"password", server.admin_password}};
  }
  // Set after the caller's extra properties, so these three win over entries of the same name in
  // `storage`.
  storage["id"] = "influxdb";
  storage["db"] = db;
  storage["create_db"] = true;
  // The JSON library turns a brace list made up of pairs that start with a string into an object:
  // {{"influxdb", volume}} becomes {"influxdb": {...}}.
  Json config = {{"plugin", testing::plugin_path()},
                 {"volumes", {{"influxdb", volume}}},
                 {"storages",
                  {{"s",
                    {{"key_expr", "demo/example/**"},
                     {"strip_prefix", "demo/example"},
                     {"volume", storage}}}}}};
  // The comment line on top means that each test using this text also needs the tool to accept
  // comments in its configuration.
  return "// written by the test\n" + config.dump(2);
}

// Drops the test's database at the end, whatever happened.
// Databases made on the shared servers stay there (the servers are thrown away after the run):
// dropping one while other tests delete points makes InfluxDB 1.6 fail those deletes with
// "engine is closed". Tests that drop databases run on a server of their own.

constexpr const char* kT1 = "2024-01-01T00:00:01.000000000Z/01";
// One second apart from its neighbours and with the same ID after the slash, so time alone decides
// which value is newer.
constexpr const char* kT2 = "2024-01-01T00:00:02.000000000Z/01";
constexpr const char* kT3 = "2024-01-01T00:00:03.000000000Z/01";

TEST(OrmixStorageTool, PutsInOneProcessAndGetsInTheNext) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("put_get");
  std::string config = dir.write("config.json", config_text(server, db));
  // The explicit length of 7 keeps the leading NUL, at which a plain C string would end. The byte
  // 0xff makes the payload invalid UTF-8, so its reply must carry "value_base64".
  std::string binary = dir.write("payload.bin", std::string("\x00\xff\x10 bin", 7));

  // The key demo/example/a is written twice, at kT1 and then at kT2: a plain get must show only
  // the second value, while a get with a time range can still reach the first.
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
    // Without --verbose, a put that succeeds prints nothing.
    EXPECT_EQ(run.out, "");
  }

  // The newest value of each key
  ToolRun newest = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(newest.status, 0) << newest.err;
  std::vector<std::string> lines = newest.lines();
  // Sorted so that the order of the replies does not matter. As each line begins with its
  // encoding, the expected order is by prefix, 1, 3 and 5, and not by key.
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
  // The range ends at 1.5 s, so it takes in the value written at 1 s and leaves out the one at 2
  // s.
  EXPECT_EQ(
      range.lines(),
      (std::vector<std::string>{
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/a","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"first"})",
      }));
  // With both ends open the range covers all times, and the replaced value comes back beside the
  // current one.
  ToolRun all = run_tool({"--config", config, "get", "demo/example/a?_time=[..]"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.lines().size(), 2u) << all.out;
}

TEST(OrmixStorageTool, DeletesListsEntriesAndReportsOutcomes) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("delete");
  std::string config = dir.write("config.json", config_text(server, db));

  // The steps build on each other and must run in this order. The last put carries kT1, which is
  // older than the deletion at kT2, so it is Outdated; the tool still exits with 0, as nothing
  // failed.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* out;
  } steps[] = {
      {"put",
       {"put", "demo/example/a", "1", "--timestamp", kT1},
       "{\"outcome\":\"Inserted\",\"storage\":\"s\"}\n"},
      {"put another key",
       {"put", "demo/example/b", "2", "--timestamp", kT1},
       "{\"outcome\":\"Inserted\",\"storage\":\"s\"}\n"},
      {"delete",
       {"delete", "demo/example/a", "--timestamp", kT2},
       "{\"outcome\":\"Deleted\",\"storage\":\"s\"}\n"},
      {"put older than the delete",
       {"put", "demo/example/a", "old", "--timestamp", kT1},
       "{\"outcome\":\"Outdated\",\"storage\":\"s\"}\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // --verbose makes the tool print the outcome line that each step compares.
    std::vector<std::string> args = {"--config", config, "--verbose"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, step.out);
  }

  // Only b is left, which shows that the outdated put did not bring a back.
  ToolRun get = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(
      get.lines(),
      (std::vector<std::string>{
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/b","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"2"})",
      }));

  // The deleted key shows its deletion marker
  for (std::vector<std::string> args : {std::vector<std::string>{"entries"}, {"entries", "s"}}) {
    // The count tells the two forms apart in a failure: 1 is plain `entries`, 2 is `entries s`.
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
  // A storage name that is not configured counts as a failed operation, status 1, and not as a
  // usage mistake, status 2.
  ToolRun unknown = run_tool({"--config", config, "entries", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  // Only the start is compared, as the rest of the message names a place in the source that moves
  // with edits.
  EXPECT_TRUE(unknown.err.starts_with("ormix-storage: No storage is named `nope` at src/host/"))
      << unknown.err;
}

TEST(OrmixStorageTool, UnservedKeysAndFailingOperationsExitWithOne) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("unserved");
  std::string config = dir.write("config.json", config_text(server, db));
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {"put", {"put", "other/x", "v"}, "ormix-storage: No storage serves the key `other/x` at "},
      {"delete",
       {"delete", "demo/other"},
       "ormix-storage: No storage serves the key `demo/other` at "},
      {"get",
       {"get", "other/**"},
       "ormix-storage: No storage serves keys that intersect `other/**` at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--config", config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
  }
}

TEST(OrmixStorageTool, ShellRunsEveryLineAndReportsTheFailingOnes) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("shell");
  std::string config = dir.write("config.json", config_text(server, db));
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
  // --echo repeats a command as it was written, quotes included, and passes over comments and
  // blank lines. The stored value has lost its quotes, and failing lines leave only their echo
  // here, with their messages on standard error.
  EXPECT_EQ(
      run.lines(),
      (std::vector<std::string>{
          fmt::format("> put demo/example/a 'quoted value' --timestamp {}", kT1),
          "> put other/x lost",
          "> put demo/example/b \"unterminated",
          "> get demo/example/a",
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/a","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"quoted value"})",
          "> entries s",
          R"({"key":"demo/example/a","storage":"s","timestamp":"2024-01-01T00:00:01.000000000Z/01"})",
      }));
  EXPECT_NE(run.err.find("ormix-storage: line 4: No storage serves the key `other/x` at "),
            std::string::npos)
      << run.err;
  // Columns count from 1: "put " takes 4, "demo/example/b" the next 14 and a space the 19th, so
  // the quote stands at column 20.
  EXPECT_NE(run.err.find("ormix-storage: line 5: Unterminated double quote at column 20\n"),
            std::string::npos)
      << run.err;

  // Without --echo the output starts directly with the first result, and the blank line in the
  // middle is no failure.
  ToolRun clean = run_tool({"--config", config, "shell"}, "status\n\nhelp get\n");
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_TRUE(clean.out.starts_with("{\"storages\":")) << clean.out;
  EXPECT_NE(clean.out.find("Usage: ormix-storage get SELECTOR"), std::string::npos);
}

TEST(OrmixStorageTool, StatusShowsEveryFormAndNoSecret) {
  ORMIX_REQUIRE_SERVER(server, testing::auth_server);
  TempDir dir;
  std::string db = unique_name("status");
  std::string config = dir.write("config.json", config_text(server, db));
  // Trace logging gives the search for the password in standard error something to look through.
  ToolRun run = run_tool({"--config", config, "status"}, "", {{"ORMIX_LOG", "trace"}});
  EXPECT_EQ(run.status, 0) << run.err;
  // Asserted, because the text is parsed as a single JSON value next.
  ASSERT_EQ(run.lines().size(), 1u) << "logs must not reach standard output: " << run.out;
  // With exceptions turned off, bad text gives a discarded value instead of a throw, so the check
  // below can print what the tool wrote.
  Json status = Json::parse(run.out, nullptr, false);
  ASSERT_FALSE(status.is_discarded()) << run.out;
  EXPECT_EQ(status["storages"]["s"]["key_expr"], "demo/example/**");
  EXPECT_EQ(status["storages"]["s"]["strip_prefix"], "demo/example");
  EXPECT_EQ(status["storages"]["s"]["volume"]["db"], db);
  EXPECT_EQ(status["storages"]["s"]["volume"]["id"], "influxdb");
  EXPECT_EQ(status["volumes"]["influxdb"]["url"], server.url);
  EXPECT_TRUE(status["volumes"]["influxdb"].contains("version"));
  // config_text writes a "private" object into the volume when the server has an admin account, so
  // its absence here means that status leaves it out.
  EXPECT_FALSE(status["volumes"]["influxdb"].contains("private"));
  // An empty log would pass the password check below without proving anything.
  EXPECT_NE(run.err, "") << "trace logging writes to standard error";
  // Searching for an empty text succeeds at position 0, so both checks also need the server to
  // have a password.
  EXPECT_EQ(run.out.find(server.admin_password), std::string::npos);
  EXPECT_EQ(run.err.find(server.admin_password), std::string::npos);
}

TEST(OrmixStorageTool, AppliesTheClosurePolicyAtExit) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, false);
  TempDir dir;
  const struct {
    const char* policy;
    bool database_remains;
  } cases[] = {{"drop_db", false}, {"do_nothing", true}, {"drop_series", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // A new database for each policy, so that no case sees what an earlier one left behind.
    std::string db = unique_name("closure");
    std::string config =
        dir.write("config.json", config_text(server, db, {{"on_closure", c.policy}}));
    // The policy acts while the tool closes its storages. run_tool returns only after the process
    // has ended, so the server can be checked at once.
    ToolRun put = run_tool({"--config", config, "put", "demo/example/a", "v"});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(has_database(server, db), c.database_remains);
    if (c.database_remains) {
      std::string series = influx_query(server, "SHOW SERIES", db);
      // Both sides are booleans: the series must be there exactly when the policy is do_nothing,
      // as drop_series keeps the database but not its series. The series is named `a` because the
      // prefix demo/example is stripped from the key.
      EXPECT_EQ(series.find("\"a,kind=PUT\"") != std::string::npos,
                std::string(c.policy) == "do_nothing")
          << series;
    }
  }
}

TEST(OrmixStorageTool, ConfigurationMistakesExitWithTwo) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string unknown = dir.write("unknown.json", R"({"volumes": {"influxdb": {"url": "x"}},
    "storages": {"s": {"key_expr": "a/**", "volume": "nope"}}})");
  // The second line is `  "v": [}`: two spaces, three characters for the name, a colon, a space
  // and the bracket make 8, so the brace that breaks the syntax is at column 9.
  std::string not_json = dir.write("bad.json", "{\"volumes\": {\n  \"v\": [}\n}");
  const struct {
    const char* name;
    std::vector<std::string> args;
    // A std::string and not a literal, because the messages contain paths of this test's folder.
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

  // A storage that the plug-in refuses is an operation that failed
  std::string db = unique_name("refused");
  // The file itself is well formed, and only the value "later" is refused when the storage is
  // created. That is why the status is 1 here and 2 in the cases above.
  std::string refused =
      dir.write("refused.json", config_text(server, db, {{"on_closure", "later"}}));
  ToolRun run = run_tool({"--config", refused, "status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("ormix-storage: Cannot create the storage `s` at src/host/"))
      << run.err;
  // The error keeps its cause: the plug-in's own message follows the host's in the same text.
  EXPECT_NE(run.err.find(" - Caused by `on_closure` property of storage `s` must be one of "
                         "\"do_nothing\" (default), \"drop_db\" and \"drop_series\" at "),
            std::string::npos)
      << run.err;
}

TEST(OrmixStorageTool, DefaultConfigurationUsesTheEnvironmentsServer) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  // The default storage writes to a fixed database, so here a key of its own, and not a database,
  // keeps the test's data apart.
  std::string key = unique_name("default") + "/k";
  std::vector<std::pair<std::string, std::string>> env = {{"ORMIX_INFLUX_URL", server.url},
                                                          {"ORMIX_PLUGIN", testing::plugin_path()}};
  ToolRun put = run_tool({"put", key, "v", "--timestamp", kT1}, "", env);
  EXPECT_EQ(put.status, 0) << put.err;
  ToolRun get = run_tool({"get", key}, "", env);
  EXPECT_EQ(get.status, 0) << get.err;
  // In the format string {{ stands for one brace. The newline is in a literal of its own, since a
  // raw string would keep the backslash and the n.
  EXPECT_EQ(
      get.out,
      fmt::format(
          R"({{"encoding":{{"prefix":3,"suffix":""}},"key":"{}","timestamp":"{}","value":"v"}})"
          "\n",
          key, kT1));
  ToolRun status = run_tool({"status"}, "", env);
  // With no configuration file, a single storage named `default` covers all keys.
  EXPECT_NE(
      status.out.find(
          R"("default":{"key_expr":"**","volume":{"create_db":true,"db":"ormix","id":"influxdb"}})"),
      std::string::npos)
      << status.out;
}

// Neither run needs a server: help ends with 0 and writes only to standard output, while a missing
// argument ends with 2 and a hint on standard error.
TEST(OrmixStorageTool, HelpAndUsage) {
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

}  // namespace
}  // namespace ormix::host
