// Running the built ormix-storage tool in the system tests: a folder of a test's own, one run
// of the tool with its status and outputs, and the configuration of one storage on a live
// server.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/config.h"
#include "testing/server.h"
#include "testing/server_test_support.h"

namespace ormix::host::testing_support {

namespace fs = std::filesystem;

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

inline std::string read_all(const std::string& path) {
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

// Runs the program `command` (its path, then its arguments), `input` on its standard input
// and `env` added to its environment, and waits for it to end. With `closed_output`, its
// standard output is a pipe whose reading end is closed before the program starts.
inline ToolRun run_tool_command(std::vector<std::string> argv_text, const std::string& input = "",
                                const std::vector<std::pair<std::string, std::string>>& env = {},
                                bool closed_output = false) {
  TempDir dir;
  std::string in_path = dir.write("stdin", input);
  std::string out_path = dir.path("stdout");
  std::string err_path = dir.path("stderr");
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

// Runs the built tool with `args`, as run_tool_command does.
inline ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "",
                        const std::vector<std::pair<std::string, std::string>>& env = {},
                        bool closed_output = false) {
  std::vector<std::string> argv_text = {ORMIX_STORAGE_TOOL};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  return run_tool_command(std::move(argv_text), input, env, closed_output);
}

// A configuration of one volume at `url` with the volume properties `volume` and one storage
// "s" on demo/example/** (prefix demo/example) with the storage properties `storage`.
inline std::string config_at(const std::string& url, Json volume, Json storage) {
  volume["url"] = url;
  storage["id"] = "influxdb";
  Json config = {{"plugin", testing::plugin_path()},
                 {"volumes", {{"influxdb", volume}}},
                 {"storages",
                  {{"s",
                    {{"key_expr", "demo/example/**"},
                     {"strip_prefix", "demo/example"},
                     {"volume", storage}}}}}};
  return config.dump(2);
}

// A configuration with one volume on `server` and one storage "s" on demo/example/** with the
// prefix demo/example, in `db`, with the extra storage properties `storage`. On a server with
// authentication, the volume and the storage both use its admin account.
inline std::string config_text(const testing::InfluxServer& server, const std::string& db,
                               Json storage = Json::object()) {
  Json volume = {{"url", server.url}};
  if (!server.admin_user.empty()) {
    volume["private"] = {{"username", server.admin_user}, {"password", server.admin_password}};
    storage["private"] = volume["private"];
  }
  storage["db"] = db;
  storage["create_db"] = true;
  return "// written by the test\n" + config_at(server.url, volume, storage);
}

// A test's folder holding "config.json", written by config_text for a new database named after
// `label` (unique_name) and the extra storage properties `storage`: taken apart where it is made,
// `auto [dir, db, config] = ToolSetup(server, "put_get");`, with `config` the file's path.
struct ToolSetup {
  ToolSetup(const testing::InfluxServer& server, std::string_view label,
            Json storage = Json::object())
      : db(unique_name(label)),
        config(dir.write("config.json", config_text(server, db, std::move(storage)))) {}

  TempDir dir;
  std::string db;
  std::string config;
};

}  // namespace ormix::host::testing_support
