// The ormix-storage tool end to end: the built program, the dlopen'd plug-in and a live
// InfluxDB server. Each test works in databases of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "model/config.h"
#include "testing/server.h"
#include "testing/server_test_support.h"

namespace ormix::host {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A folder of its own for a test's files, removed at the end.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / unique_name("tool")) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }

  std::string write(const std::string& name, std::string_view bytes) const {
    auto path = (path_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string read_all(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

// Runs the built tool with `args`, `input` on its standard input and `env` added to its
// environment, and waits for it to end. With `closed_output`, its standard output is a pipe
// whose reading end is closed before the tool starts.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "",
                 const std::vector<std::pair<std::string, std::string>>& env = {},
                 bool closed_output = false) {
  TempDir dir;
  std::string in_path = dir.write("stdin", input);
  std::string out_path = dir.path("stdout");
  std::string err_path = dir.path("stderr");
  std::vector<std::string> argv_text = {ORMIX_STORAGE_TOOL};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment, with `env` replacing variables of the same name; built before forking,
  // so that the child only opens files and executes.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) replaced |= entry.starts_with(name + "=");
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_ends[2] = {-1, -1};
  if (closed_output && pipe(pipe_ends) != 0) return ToolRun{};
  if (closed_output) close(pipe_ends[0]);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out =
        closed_output ? pipe_ends[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    // As from a shell: a write to a pipe without a reader raises SIGPIPE
    if (closed_output) signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (closed_output) close(pipe_ends[1]);
  ToolRun run;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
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
  storage["id"] = "influxdb";
  storage["db"] = db;
  storage["create_db"] = true;
  Json config = {{"plugin", testing::plugin_path()},
                 {"volumes", {{"influxdb", volume}}},
                 {"storages",
                  {{"s",
                    {{"key_expr", "demo/example/**"},
                     {"strip_prefix", "demo/example"},
                     {"volume", storage}}}}}};
  return "// written by the test\n" + config.dump(2);
}

// Drops the test's database at the end, whatever happened.
// Databases made on the shared servers stay there (the servers are thrown away after the run):
// dropping one while other tests delete points makes InfluxDB 1.6 fail those deletes with
// "engine is closed". Tests that drop databases run on a server of their own.

constexpr const char* kT1 = "2024-01-01T00:00:01.000000000Z/01";
constexpr const char* kT2 = "2024-01-01T00:00:02.000000000Z/01";
constexpr const char* kT3 = "2024-01-01T00:00:03.000000000Z/01";

TEST(OrmixStorageTool, PutsInOneProcessAndGetsInTheNext) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("put_get");
  std::string config = dir.write("config.json", config_text(server, db));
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
    EXPECT_EQ(run.out, "");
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
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// README's configuration example, as it stands there, runs against a server with
// authentication: the account in the volume's `private` serves the storage, which has none of
// its own. Only the URL, the account and the plug-in's path are the test's.
TEST(OrmixStorageTool, ReadmeConfigurationWorksAgainstAnAuthenticatedServer) {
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

TEST(OrmixStorageTool, DeletesListsEntriesAndReportsOutcomes) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("delete");
  std::string config = dir.write("config.json", config_text(server, db));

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
    std::vector<std::string> args = {"--config", config, "--verbose"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, step.out);
  }

  ToolRun get = run_tool({"--config", config, "get", "demo/example/**"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(
      get.lines(),
      (std::vector<std::string>{
          R"({"encoding":{"prefix":3,"suffix":""},"key":"demo/example/b","timestamp":"2024-01-01T00:00:01.000000000Z/01","value":"2"})",
      }));

  // The deleted key shows its deletion marker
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
  EXPECT_NE(run.err.find("ormix-storage: line 5: Unterminated double quote at column 20\n"),
            std::string::npos)
      << run.err;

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

TEST(OrmixStorageTool, AppliesTheClosurePolicyAtExit) {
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
    ToolRun put = run_tool({"--config", config, "put", "demo/example/a", "v"});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(has_database(server, db), c.database_remains);
    if (c.database_remains) {
      std::string series = influx_query(server, "SHOW SERIES", db);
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
  const struct {
    const char* name;
    std::string config;
    std::string err_start;
    std::string cause;
  } refused[] = {
      {"bad on_closure", config_text(server, db, {{"on_closure", "later"}}),
       "ormix-storage: Cannot create the storage `s` at src/host/",
       " - Caused by `on_closure` property of storage `s` must be one of \"do_nothing\" "
       "(default), \"drop_db\" and \"drop_series\" at "},
      {"missing url", no_url.dump(),
       "ormix-storage: Cannot create the volume `influxdb` at src/host/",
       " - Caused by Mandatory property `url` for InfluxDb Backend must be a string at "},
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

TEST(OrmixStorageTool, WildcardDeleteDeletesEveryStoredKeyItMatches) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("wild");
  std::string config = dir.write("config.json", config_text(server, db));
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
  EXPECT_TRUE(unserved.err.starts_with(
      "ormix-storage: No storage serves keys that intersect `other/**` at "))
      << unserved.err;
}

TEST(OrmixStorageTool, PutFileTakesRegularFilesUpToTheLimit) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("file");
  std::string config = dir.write("config.json", config_text(server, db));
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun put = run_tool({"--config", config, "put", "demo/example/f", "--file", c.path});
    EXPECT_EQ(put.status, 2);
    EXPECT_EQ(put.err, c.err);
  }
  ToolRun get = run_tool({"--config", config, "get", "demo/example/f"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "");
}

TEST(OrmixStorageTool, ClosedOutputStillClosesTheStorages) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, false);
  TempDir dir;
  std::string db = unique_name("closed_out");
  std::string config =
      dir.write("config.json", config_text(server, db, {{"on_closure", "drop_db"}}));
  // The first output line finds the output closed; the shell stops there
  std::string script = fmt::format("put demo/example/a v --timestamp {}\nget demo/example/a\n"
                                   "put demo/example/b v --timestamp {}\n",
                                   kT1, kT1);
  ToolRun run = run_tool({"--config", config, "shell"}, script, {}, /*closed_output=*/true);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "ormix-storage: line 2: cannot write the output: its reader closed it\n");
  EXPECT_FALSE(has_database(server, db)) << "the drop_db closure policy did not run";
}

TEST(OrmixStorageTool, ThreadCountVariablesAreClampedOrIgnoredWithAWarning) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  std::string db = unique_name("threads");
  std::string config = dir.write("config.json", config_text(server, db));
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

TEST(OrmixStorageTool, DefaultConfigurationUsesTheEnvironmentsServer) {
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
