// The manual page of ormix-storage against the tool's own help texts.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/cli.h"

namespace ormix::host {
namespace {

// `text` as troff writes it in the page: every hyphen as "\-".
std::string troff_form(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-') out += '\\';
    out += c;
  }
  return out;
}

// Every command of the tool's table and every option that the help of the tool and of its
// commands name is in the manual page, so that the page does not fall behind the help.
TEST(ManualPageTest, NamesEveryCommandAndOptionOfTheHelp) {
  std::ifstream file(ORMIX_MAN_PAGE);
  ASSERT_TRUE(file) << "cannot read " << ORMIX_MAN_PAGE;
  const std::string page{std::istreambuf_iterator<char>(file), {}};
  const std::regex option("--[a-z][a-z-]*");
  std::vector<std::string> topics = {""};
  for (std::string_view name : command_names()) topics.emplace_back(name);
  ASSERT_GT(topics.size(), 1u);
  for (const std::string& topic : topics) {
    SCOPED_TRACE(topic.empty() ? "the tool" : topic);
    auto text = help_text(topic);
    ASSERT_TRUE(text);
    if (!topic.empty()) {
      // The command's entry: a bold line that starts with its name.
      const std::regex entry(std::string("\n\\.B[IR]? \"?") + topic + "[ \"\n]");
      EXPECT_TRUE(std::regex_search(page, entry)) << "no entry for the command " << topic;
    }
    for (std::sregex_iterator it(text->begin(), text->end(), option), end; it != end; ++it) {
      EXPECT_NE(page.find(troff_form(it->str())), std::string::npos)
          << it->str() << " is not in the manual page";
    }
  }
}

}  // namespace
}  // namespace ormix::host
