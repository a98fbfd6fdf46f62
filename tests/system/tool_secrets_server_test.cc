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
// ORMIX_LOG=trace, with the variables `env` (NAME=VALUE, shell-quoted already) added to its
// environment, and returns what it wrote to standard output and standard error.
std::string run_tool_at_trace(const std::string& args, const std::string& input,
                              const std::string& env = "") {
  const fs::path dir = fs::temp_directory_path() / unique_name("secrets");
  fs::create_directories(dir);
  std::ofstream(dir / "stdin") << input;
  const std::string command = env + " ORMIX_LOG=trace '" + std::string(ORMIX_STORAGE_TOOL) + "' " +
                              args + " <'" + (dir / "stdin").string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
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

// The configuration takes its server, account and database from the environment (`${NAME}`),
// and a literal `${` from `$${`: the storage works on them, and no value taken shows in
// anything the tool prints at trace level, its status included, where each shows as its
// reference. An unset variable fails, naming it.
TEST(ToolSecretsServerTest, EnvironmentReferencesServeAndShowNowhere) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, /*auth=*/true);
  const std::string user = unique_name("envuser");
  const std::string password = "Ev9#" + user.substr(user.size() - 10) + "%env&secret";
  influx_query(server,
               "CREATE USER \"" + user + "\" WITH PASSWORD '" + password + "' WITH ALL PRIVILEGES");
  const std::string db = unique_name("envdb");
  const std::string literal_db = unique_name("lit") + "_${ORMIX_NOT_SET}";

  const fs::path dir = fs::temp_directory_path() / unique_name("tool_env");
  fs::create_directories(dir);
  const std::string config = (dir / "env.json").string();
  std::ofstream(config) << R"({
    "plugin": ")" << ::ormix::testing::plugin_path()
                        << R"(",
    "volumes": {"influxdb": {
      "url": "${ORMIX_T_URL}", "username": "${ORMIX_T_USER}", "note": "${ORMIX_T_NOTE}",
      "private": {"password": "${ORMIX_T_PASSWORD}"}}},
    "storages": {
      "demo": {"key_expr": "demo/**", "volume": {"id": "influxdb", "db": "${ORMIX_T_DB}",
                                                 "create_db": true}},
      "literal": {"key_expr": "lit/**", "volume": {"id": "influxdb", "db": ")"
                        << literal_db.substr(0, literal_db.find('$')) << R"($${ORMIX_NOT_SET}",
                                                 "create_db": true}}}})";
  // (A value equal to the tool's name leaves the head of its messages as it is.)
  const std::string env = "ORMIX_T_URL='" + server.url + "' ORMIX_T_USER='" + user +
                          "' ORMIX_T_PASSWORD='" + password + "' ORMIX_T_DB='" + db +
                          "' ORMIX_T_NOTE=ormix-storage";

  const std::string out = run_tool_at_trace(
      "--config '" + config + "' --verbose shell --echo",
      "put demo/a one\nget demo/**\nput lit/b two\nentries\nstatus\nput nowhere/c three\n", env);
  if (std::getenv("ORMIX_SHOW_TOOL_OUTPUT")) std::printf("%s\n", out.c_str());
  EXPECT_NE(out.find(R"("key":"demo/a")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("value":"one")"), std::string::npos) << out;
  EXPECT_TRUE(has_database(server, db));
  EXPECT_TRUE(has_database(server, literal_db));
  // The forms show the references as written
  EXPECT_NE(out.find(R"("url":"${ORMIX_T_URL}")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("username":"${ORMIX_T_USER}")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("db":"${ORMIX_T_DB}")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("note":"${ORMIX_T_NOTE}")"), std::string::npos) << out;
  EXPECT_NE(out.find("ormix-storage: line 6: No storage serves the key `nowhere/c`"),
            std::string::npos)
      << out;
  for (const std::string& value : {server.url, user, password, percent_encode(password),
                                   base64_encode(user + ":" + password), db}) {
    EXPECT_EQ(out.find(value), std::string::npos) << value << " in:\n" << out;
  }

  // A variable that is unset fails the configuration, naming it and where it stands
  const std::string unset =
      run_tool_at_trace("--config '" + config + "' status", "",
                        "ORMIX_T_URL='" + server.url + "' ORMIX_T_USER='" + user +
                            "' ORMIX_T_DB='" + db + "' ORMIX_T_NOTE=unused-note");
  // (at trace level, with the place in the sources after it)
  EXPECT_TRUE(unset.starts_with("ormix-storage: " + config +
                                ": the string at /volumes/influxdb/private/password refers to the "
                                "environment variable ORMIX_T_PASSWORD, which is not set (or "
                                "empty) at "))
      << unset;
  fs::remove_all(dir);
}

// With --config, ORMIX_INFLUX_USERNAME and ORMIX_INFLUX_PASSWORD give the account of a volume
// that has none: the storages work with it, and its password shows nowhere.
TEST(ToolSecretsServerTest, EnvironmentAccountServesVolumesWithoutOne) {
  ORMIX_REQUIRE_SERVER(server, ::ormix::testing::auth_server);
  const fs::path dir = fs::temp_directory_path() / unique_name("tool_env_account");
  fs::create_directories(dir);
  Json config = {
      {"plugin", ::ormix::testing::plugin_path()},
      {"volumes", {{"influxdb", {{"url", server.url}}}}},
      {"storages",
       {{"demo",
         {{"key_expr", "demo/**"},
          {"volume",
           {{"id", "influxdb"}, {"db", unique_name("envaccount")}, {"create_db", true}}}}}}}};
  const std::string path = (dir / "account.json").string();
  std::ofstream(path) << config.dump(2);
  const std::string account = "ORMIX_INFLUX_USERNAME='" + server.admin_user +
                              "' ORMIX_INFLUX_PASSWORD='" + server.admin_password + "'";

  const std::string out = run_tool_at_trace("--config '" + path + "' shell --echo",
                                            "put demo/a one\nget demo/**\nstatus\n", account);
  EXPECT_NE(out.find(R"("value":"one")"), std::string::npos) << out;
  EXPECT_EQ(out.find(server.admin_password), std::string::npos) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  // Without the account, the server refuses the volume
  const std::string refused = run_tool_at_trace("--config '" + path + "' status", "");
  EXPECT_NE(refused.find("unable to parse authentication credentials (the server requires an "
                         "account: give `username` and `password` in `private`)"),
            std::string::npos)
      << refused;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ormix::host
