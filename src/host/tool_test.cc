// The tool's usage and configuration mistakes, which it reports before touching any server.
#include "host/tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ormix::host {
namespace {

// What one run leaves behind: its exit status and the whole text of each stream, kept apart so
// that a test can require one stream to be empty while it checks the other.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool in this process with string streams in place of the standard ones. Both terminal
// flags keep their default of false, so no prompt or progress text joins `err`, and the expected
// messages can be compared whole.
Outcome run(std::vector<std::string> args, std::string input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  int status = run_tool(args, in, out, err);
  return {status, out.str(), err.str()};
}

TEST(ToolTest, PrintsHelpOnStandardOutput) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"help"}, {"put", "--help"}, {"help", "shell"}}) {
    // Reading args[0] needs a non-empty list, which each of the four has; the second word is added
    // only where there is one.
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Outcome o = run(args);
    EXPECT_EQ(o.status, kExitOk);
    // Only the start is compared, so the same check serves the general help and that of a single
    // command.
    EXPECT_TRUE(o.out.starts_with("Usage: ormix-storage")) << o.out;
    EXPECT_EQ(o.err, "");
  }
}

class ToolFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart the directories of tests that run at the same
    // time, in one process or several.
    dir_ = std::filesystem::temp_directory_path() /
           ("ormix_tool_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so the tool finds the whole text once the path is returned.
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ToolFilesTest, UsageAndConfigurationMistakesExitWithTwo) {
  std::string bad_json =
      write("bad.json", "{\n  \"volumes\": {\n    \"v\": {\"password\": \"hunter2\n");
  std::string unknown = write("unknown.json", R"({"volumes": {"v": {"url": "http://x"}},
    "storages": {"s": {"key_expr": "a/**", "volume": "w"}}})");
  // Volume `v` exists here, which leaves the key expression as the one mistake to report.
  std::string bad_key = write("key.json", R"({"volumes": {"v": {"url": "http://x"}},
    "storages": {"s": {"key_expr": "a/**/**", "volume": "v"}}})");
  std::string no_plugin = write("plugin.json", R"({"plugin": "/nonexistent/lib.so"})");
  // The 60,000 brackets are balanced, so this is well-formed JSON and depth alone must refuse it,
  // with a message instead of an exhausted stack.
  std::string deep =
      write("deep.json", R"({"volumes": {"v": {"url": "http://x", "p": )" +
                             std::string(60'000, '[') + std::string(60'000, ']') + "}}}");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no command",
       {},
       "ormix-storage: missing COMMAND\nTry 'ormix-storage --help' for more information.\n"},
      {"bad argument",
       {"put", "a"},
       "ormix-storage: put: missing VALUE (or --file PATH)\nTry 'ormix-storage --help' for more "
       "information.\n"},
      {"missing file",
       {"--config", (dir_ / "none.json").string(), "status"},
       "ormix-storage: Cannot read the configuration file " + (dir_ / "none.json").string() +
           ": No such file or directory\n"},
      {"not JSON",
       {"--config", bad_json, "status"},
       "ormix-storage: " + bad_json +
           " is not valid JSON: parse error at line 3, column 31: "
           "syntax error while parsing value - invalid string: control character U+000A (LF) must "
           "be "
           "escaped to \\u000A or \\n\n"},
      {"unknown volume",
       {"--config", unknown, "status"},
       "ormix-storage: " + unknown +
           ": storage `s` uses the volume `w`, which is not configured\n"},
      {"invalid key expression",
       {"--config", bad_key, "status"},
       "ormix-storage: " + bad_key +
           ": \"key_expr\" of storage `s` is not a valid key "
           "expression: Invalid Key Expr `a/**/**`: `**/**` must be replaced by `**` to reach "
           "canon-form\n"},
      {"nested too deep",
       {"--config", deep, "status"},
       "ormix-storage: " + deep + ": arrays and objects nest deeper than 256 levels\n"},
      {"plugin of the file",
       {"--config", no_plugin, "status"},
       "ormix-storage: Cannot load the plug-in /nonexistent/lib.so: /nonexistent/lib.so: cannot "
       "open shared object file: No such file or directory\n"},
      {"plugin of the option",
       {"--plugin", "/nonexistent/other.so", "--config", no_plugin, "status"},
       "ormix-storage: Cannot load the plug-in /nonexistent/other.so: /nonexistent/other.so: "
       "cannot open shared object file: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    // The password stands in bad.json just before the parser stops. This check still fails if an
    // expected message is ever edited to quote the file's text.
    EXPECT_EQ(o.err.find("hunter2"), std::string::npos);
  }
}

// The library itself loads, so the run gets past the loading errors of the cases above and fails
// at the symbol lookup.
TEST_F(ToolFilesTest, ReportsALibraryWithoutCreateVolume) {
  // The C library is a shared object that exports no create_volume.
  Outcome o = run({"--plugin", "libc.so.6", "status"});
  EXPECT_EQ(o.status, kExitUsage);
  // What follows the colon is left out of the comparison, as its wording is not the tool's to fix.
  EXPECT_TRUE(
      o.err.starts_with("ormix-storage: The plug-in libc.so.6 does not export `create_volume`: "))
      << o.err;
}

}  // namespace
}  // namespace ormix::host
