// The ormix-storage tool copied into an install layout (bin, and the plug-in folder found from
// it) finds its plug-in there with nothing configured, and a live InfluxDB server answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "testing/server.h"
#include "testing/server_test_support.h"

namespace ormix::host {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A prefix of the test's own, holding bin/ormix-storage, a copy of the built tool, and when
// asked the built plug-in where an install puts it; removed at the end.
class StagedInstall {
 public:
  explicit StagedInstall(bool with_plugin)
      : prefix_(fs::temp_directory_path() / unique_name("install")),
        tool_(prefix_ / "bin" / "ormix-storage"),
        plugin_((tool_.parent_path() / ORMIX_HOST_INSTALLED_PLUGIN).lexically_normal()) {
    fs::create_directories(tool_.parent_path());
    fs::copy_file(ORMIX_STORAGE_TOOL, tool_);
    if (with_plugin) {
      fs::create_directories(plugin_.parent_path());
      fs::copy_file(testing::plugin_path(), plugin_);
    }
  }
  ~StagedInstall() { fs::remove_all(prefix_); }

  const fs::path& plugin() const { return plugin_; }

  // Runs `ormix-storage status` from the prefix with the debug log on, no $ORMIX_PLUGIN and
  // the default configuration at `url`. Returns the exit status; `out` and `err` get the output.
  int status(const std::string& url, std::string& out, std::string& err) const {
    std::string command = fmt::format(
        "cd '{0}' && env -u ORMIX_PLUGIN ORMIX_LOG=debug ORMIX_INFLUX_URL='{1}' '{2}' status "
        ">'{0}/out' 2>'{0}/err' </dev/null",
        prefix_.string(), url, tool_.string());
    int status = std::system(command.c_str());
    out = read_all(prefix_ / "out");
    err = read_all(prefix_ / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path prefix_;
  fs::path tool_;
  fs::path plugin_;
};

TEST(InstalledToolServerTest, LoadsTheInstalledPluginBeforeTheBuildTrees) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  StagedInstall install(/*with_plugin=*/true);
  std::string out, err;
  ASSERT_EQ(install.status(server.url, out, err), 0) << err;
  EXPECT_NE(err.find("Loaded the plug-in " + install.plugin().string() + "\n"), std::string::npos)
      << err;
  EXPECT_TRUE(out.starts_with(R"({"storages":{"default":)")) << out;
}

// A copy of the tool outside the build tree folder that made it never looks in the build tree:
// whoever could create the path there would get code loaded.
TEST(InstalledToolServerTest, NeverLoadsTheBuildTreesPluginWhenNoneIsInstalled) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  StagedInstall install(/*with_plugin=*/false);
  std::string out, err;
  EXPECT_EQ(install.status(server.url, out, err), 2) << err;
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("Found no plug-in library: tried " + install.plugin().string() + ", "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(testing::plugin_path()), std::string::npos) << err;
}

// The tool in its build tree folder finds the build tree's plug-in.
TEST(InstalledToolServerTest, TheBuildTreesToolLoadsTheBuildTreesPlugin) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  std::string command = fmt::format(
      "env -u ORMIX_PLUGIN ORMIX_LOG=debug ORMIX_INFLUX_URL='{}' '{}' status 2>&1 >/dev/null "
      "</dev/null",
      server.url, ORMIX_STORAGE_TOOL);
  std::string err;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) err.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << err;
  }
  EXPECT_NE(err.find("Loaded the plug-in " +
                     fs::path(testing::plugin_path()).lexically_normal().string() + "\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace ormix::host
