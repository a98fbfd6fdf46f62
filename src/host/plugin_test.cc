// Choosing the plug-in to load when none is configured.
#include "host/plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "testing/names.h"

namespace ormix::host {
namespace {

namespace fs = std::filesystem;

// A folder of its own for a test's files, removed at the end.
class TempDir {
 public:
  // The folder is made right away, so it exists even in a test that never creates a file in it.
  TempDir() : path_(fs::temp_directory_path() / testing::unique_name("plugin_test")) {
    fs::create_directories(path_);
  }
  // Takes the whole tree below the folder with it, so files and folders that a test made through
  // path() need no cleanup of their own.
  ~TempDir() { fs::remove_all(path_); }

  // Creates the file `name` (and its folders); returns its path.
  std::string touch(const std::string& name) const {
    fs::path path = path_ / name;
    // An output stream creates a missing file but not a missing folder; without this step, opening
    // `build/ormix-storage` in a fresh folder would fail without a word.
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the empty file is on disk
    // before its path is returned.
    std::ofstream(path) << "";
    return path.string();
  }
  // Only joins the names and creates nothing, so a test can also name a file that must be missing.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(PluginCandidatesTest, InstalledThenBuiltThenBesideTheExecutable) {
  // The relative paths start at the executable's folder, not at the executable: from
  // `/src/build/src/host`, `../plugin` leads to `/src/build/src/plugin`. The expected paths hold
  // no `..`, and the test creates none of these folders.
  EXPECT_EQ(
      plugin_candidates("/src/build/src/host/ormix-storage", "../lib/ormix/libobackend_influxdb.so",
                        "../plugin/libobackend_influxdb.so", /*from_build_tree=*/true),
      (std::vector<std::string>{"/src/build/src/lib/ormix/libobackend_influxdb.so",
                                "/src/build/src/plugin/libobackend_influxdb.so",
                                "/src/build/src/host/libobackend_influxdb.so"}));
  // Not from its build tree, as installed: never the build tree's
  EXPECT_EQ(plugin_candidates("/usr/bin/ormix-storage",
                              "../lib/x86_64-linux-gnu/ormix/libobackend_influxdb.so",
                              "../plugin/libobackend_influxdb.so", /*from_build_tree=*/false),
            (std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/ormix/libobackend_influxdb.so",
                                      "/usr/bin/libobackend_influxdb.so"}));
  // Without the executable's path, nothing
  EXPECT_EQ(plugin_candidates("", "../lib/ormix/libobackend_influxdb.so", "../b/lib.so", true),
            std::vector<std::string>{});
}

TEST(IsBuildTreeProgramTest, OnlyInTheFolderWithTheTargetsCMakeFolder) {
  TempDir dir;
  const std::string tool = dir.touch("build/ormix-storage");
  // So far the tool's folder holds no CMakeFiles at all.
  EXPECT_FALSE(is_build_tree_program(tool));
  fs::create_directories(dir.path("build/CMakeFiles/other.dir"));
  EXPECT_FALSE(is_build_tree_program(tool));
  dir.touch("build/CMakeFiles/ormix-storage.dir");  // a file, not CMake's folder
  EXPECT_FALSE(is_build_tree_program(tool));
  // The file has to go first, because create_directories cannot make a folder where a plain file
  // has the name.
  fs::remove(dir.path("build/CMakeFiles/ormix-storage.dir"));
  fs::create_directories(dir.path("build/CMakeFiles/ormix-storage.dir"));
  EXPECT_TRUE(is_build_tree_program(tool));
  EXPECT_FALSE(is_build_tree_program(""));
  // The built tool itself
  EXPECT_TRUE(is_build_tree_program(ORMIX_STORAGE_TOOL));
}

TEST(FindPluginTest, TakesTheFirstFileThatExists) {
  TempDir dir;
  std::string installed = dir.path("lib/ormix/libobackend_influxdb.so");
  std::string built = dir.path("build/libobackend_influxdb.so");
  std::string beside = dir.path("bin/libobackend_influxdb.so");
  // These are only names so far; none of the three files exists yet.
  std::vector<std::string> candidates = {installed, built, beside};

  // The files appear from the last candidate to the first, and the earlier ones stay. Each step
  // must therefore change the answer; created the other way round, the installed file would win
  // every time and the order of the rest would go unchecked.
  dir.touch("bin/libobackend_influxdb.so");
  EXPECT_EQ(find_plugin(candidates), beside);
  dir.touch("build/libobackend_influxdb.so");
  EXPECT_EQ(find_plugin(candidates), built);
  dir.touch("lib/ormix/libobackend_influxdb.so");
  EXPECT_EQ(find_plugin(candidates), installed);
}

TEST(FindPluginTest, NamesEveryPathTriedWhenNoneExists) {
  TempDir dir;
  // A folder of the plug-in's name is not a plug-in
  fs::create_directories(dir.path("lib/ormix/libobackend_influxdb.so"));
  std::vector<std::string> candidates = {dir.path("lib/ormix/libobackend_influxdb.so"),
                                         dir.path("bin/libobackend_influxdb.so")};
  auto found = find_plugin(candidates);
  // Stops the test here if a path was found, since error() may only be read from a failed result.
  ASSERT_FALSE(found);
  // The message lists the paths in the order of the candidates, including the one that exists but
  // is a folder.
  EXPECT_EQ(found.error().message(),
            fmt::format("Found no plug-in library: tried {}, {}; name one with --plugin PATH, "
                        "\"plugin\" in the configuration or $ORMIX_PLUGIN",
                        candidates[0], candidates[1]));
}

}  // namespace
}  // namespace ormix::host
