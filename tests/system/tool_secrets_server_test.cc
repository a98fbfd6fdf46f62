// The ormix-storage tool at trace log level with accounts given privately in its
// configuration: neither password appears in anything it prints, its status included, nor in
// what it prints for a wrong password. Prints "secrets:" lines of figures.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/base64.h"
#include "model/config.h"
#include "testing/server.h"
#include "testing/server_test_support.h"

namespace ormix::host {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Runs the built tool with `args` (already shell-quoted), `input` on its standard input and
// ORMIX_LOG=trace, and returns what it wrote to standard output and standard error.
std::string run_tool_at_trace(const std::string& args, const std::string& input) {
  const fs::path dir = fs::temp_directory_path() / unique_name("secrets");
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell below opens it.
  std::ofstream(dir / "stdin") << input;
  // The shell splits `args` into words, so callers quote their paths themselves. `2>&1` is needed
  // because popen captures standard output only, and the log has to be searched too wherever it is
  // written.
  const std::string command = "ORMIX_LOG=trace '" + std::string(ORMIX_STORAGE_TOOL) + "' " + args +
                              " <'" + (dir / "stdin").string() + "' 2>&1";
  std::string out;
  // If the shell can't be started, the result stays empty, and the caller's check for "[debug]"
  // then fails.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // pclose waits for the command to end, so its input file is removed only afterwards.
    pclose(pipe);
  }
  fs::remove_all(dir);
  return out;
}

// Writes a configuration with two separate accounts, one under the volume and one under the
// storage's own "volume" section, so that either password can be made wrong alone. Returns the
// path as text for the command line.
std::string write_config(const fs::path& path, const ::ormix::testing::InfluxServer& server,
                         const std::string& db, const std::string& volume_user,
                         const std::string& volume_password, const std::string& storage_user,
                         const std::string& storage_password) {
  Json config = {
      {"volumes",
       {{"influxdb",
         {{"url", server.url},
          {"private", {{"username", volume_user}, {"password", volume_password}}}}}}},
      {"storages",
       {{"demo",
         {{"key_expr", "demo/**"},
          {"volume",
           {{"id", "influxdb"},
            {"db", db},
            {"create_db", true},
            {"on_closure", "drop_series"},
            {"private", {{"username", storage_user}, {"password", storage_password}}}}}}}}}};
  std::ofstream(path) << config.dump(2);
  return path.string();
}

TEST(ToolSecretsServerTest, PasswordsAppearNowhereInTheToolsOutputAtTraceLevel) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, /*auth=*/true);
  const std::string volume_user = unique_name("volume");
  const std::string storage_user = unique_name("storage");
  // The last ten characters of the user name make the password differ from run to run; the name
  // must have at least ten, or substr throws. The characters #, % and & change under
  // percent-encoding, so the encoded form is a different text to search for. There is no single
  // quote, which would end the string in the query below.
  const std::string volume_password =
      "Vt7#" + volume_user.substr(volume_user.size() - 10) + "%tool&secret";
  const std::string storage_password =
      "St7#" + storage_user.substr(storage_user.size() - 10) + "%tool&secret";
  influx_query(server, "CREATE USER \"" + volume_user + "\" WITH PASSWORD '" + volume_password +
                           "' WITH ALL PRIVILEGES");
  influx_query(server,
               "CREATE USER \"" + storage_user + "\" WITH PASSWORD '" + storage_password + "'");

  const fs::path dir = fs::temp_directory_path() / unique_name("tool_secrets");
  fs::create_directories(dir);
  const std::string db = unique_name("db");
  const std::string good = write_config(dir / "good.json", server, db, volume_user, volume_password,
                                        storage_user, storage_password);
  // The wrong password is the right one with "x" in front, so a search for the right one also
  // finds the wrong one where it is printed as plain text.
  const std::string wrong_volume =
      write_config(dir / "wrong_volume.json", server, db, volume_user, "x" + volume_password,
                   storage_user, storage_password);
  const std::string wrong_storage =
      write_config(dir / "wrong_storage.json", server, db, volume_user, volume_password,
                   storage_user, "x" + storage_password);

  // The puts come before the gets so that there are values to read, and the delete follows them.
  const std::string session =
      "put demo/a one\nput demo/b two\nget demo/**\nget 'demo/*?_time=[..]'\ndelete demo/a\n"
      "entries\nstatus\nhelp\n";
  struct {
    const char* name;
    std::string args;
    std::string input;
  } runs[] = {
      {"shell session", "--config '" + good + "' --verbose shell --echo", session},
      {"status", "--config '" + good + "' status", ""},
      {"wrong volume password", "--config '" + wrong_volume + "' status", ""},
      {"wrong storage password", "--config '" + wrong_storage + "' entries", ""},
  };
  // Each password is searched for as it stands, percent-encoded as in a URL ("Vt7#" becomes
  // "Vt7%23"), and within the base64 of "user:password", as HTTP Basic authentication sends it.
  const std::vector<std::string> secrets = {volume_password,
                                            storage_password,
                                            percent_encode(volume_password),
                                            percent_encode(storage_password),
                                            base64_encode(volume_user + ":" + volume_password),
                                            base64_encode(storage_user + ":" + storage_password)};
  std::size_t lines = 0, found = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string out = run_tool_at_trace(run.args, run.input);
    if (std::getenv("ORMIX_SHOW_TOOL_OUTPUT")) std::printf("%s\n", out.c_str());
    // Without this, a run that logged nothing would pass, as there would be no text to find a
    // secret in.
    EXPECT_NE(out.find("[debug]"), std::string::npos) << out;
    for (char c : out) lines += c == '\n';
    for (const std::string& secret : secrets) {
      if (out.find(secret) != std::string::npos) {
        // Counts a secret once per run however often it occurs, so four runs and six forms give at
        // most 24. The failure isn't fatal, so the remaining forms and runs are still checked and
        // the figures printed.
        ++found;
        ADD_FAILURE() << "a secret in:\n" << out;
      }
    }
  }
  fs::remove_all(dir);
  std::printf("secrets: ormix-storage at trace level: %zu texts checked, %zu secrets found\n",
              lines, found);
}

}  // namespace
}  // namespace ormix::host
