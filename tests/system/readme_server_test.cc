// README's "Try it by hand" as a user runs it: the shell block read out of README itself, run
// with bash from the project's folder, the built tool standing in for build/'s.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tool_run.h"

namespace ormix::host {
namespace {

using namespace testing_support;

// The lines of the first ```sh block after the heading `heading` of `text`, or nothing.
std::string shell_block_after(const std::string& text, const std::string& heading) {
  const auto section = text.find("\n" + heading + "\n");
  if (section == std::string::npos) return "";
  const auto start = text.find("\n```sh\n", section);
  if (start == std::string::npos) return "";
  const auto body = start + 7;
  const auto end = text.find("\n```\n", body);
  return end == std::string::npos ? "" : text.substr(body, end - body + 1);
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ReadmeServerTest, TryItByHandRunsAsWritten) {
  std::ifstream file(ORMIX_README);
  ASSERT_TRUE(file) << "cannot read " << ORMIX_README;
  const std::string readme{std::istreambuf_iterator<char>(file), {}};
  std::string block = shell_block_after(readme, "## Try it by hand");
  ASSERT_FALSE(block.empty()) << "no shell block under \"## Try it by hand\" in README.md";
  block = replace_all(block, "build/src/host/ormix-storage", ORMIX_STORAGE_TOOL);

  // The block stops its server at its end; a block that fails before stops it on the way out
  TempDir dir;
  const std::string script = dir.write(
      "try.sh", "set -euo pipefail\ncd " ORMIX_SOURCE_DIR "\n"
                "trap '[ -z \"${ORMIX_SANDBOX_DIR:-}\" ] || [ ! -d \"$ORMIX_SANDBOX_DIR\" ] || "
                "scripts/influxd-sandbox stop \"$ORMIX_SANDBOX_DIR\"' EXIT\n" +
                    block);
  ToolRun run = run_tool_command({"/bin/bash", script});
  ASSERT_EQ(run.status, 0) << run.err << "\n" << block;
  // The put's outcome, the get's reply, the entry, the delete's outcome; the last get nothing
  const auto lines = run.lines();
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], R"({"outcome":"Inserted","storage":"default"})");
  const Json reply = Json::parse(lines[1], nullptr, false);
  EXPECT_EQ(reply.value("key", ""), "demo/example/temp") << lines[1];
  EXPECT_EQ(reply.value("value", ""), "21.5") << lines[1];
  const Json entry = Json::parse(lines[2], nullptr, false);
  EXPECT_EQ(entry.value("key", ""), "demo/example/temp") << lines[2];
  EXPECT_EQ(entry.value("timestamp", ""), reply.value("timestamp", "-")) << lines[2];
  EXPECT_EQ(lines[3], R"({"outcome":"Deleted","storage":"default"})");
}

}  // namespace
}  // namespace ormix::host
