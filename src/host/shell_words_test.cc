// Splitting shell lines into words.
#include "host/shell_words.h"

#include <gtest/gtest.h>

namespace ormix::host {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWordsTest, SplitsLikeAShell) {
  const struct {
    const char* name;
    // Most lines with backslashes are raw literals, so the splitter receives them as written: `\n`
    // in the double quotes case is a backslash and an `n`, not a newline, and both stay in the
    // word.
    const char* line;
    Words words;
  } cases[] = {
      {"empty", "", {}},
      {"blanks only", " \t \r", {}},
      {"plain words", "put  a/b\tvalue", {"put", "a/b", "value"}},
      {"single quotes keep everything",
       R"(get 'demo/**?_time=[now(-1h)..]' 'a\b "c"')",
       {"get", "demo/**?_time=[now(-1h)..]", R"(a\b "c")"}},
      {"double quotes with escapes",
       R"(put k "say \"hi\" \\ \$ \` \n")",
       {"put", "k", R"(say "hi" \ $ ` \n)"}},
      {"backslash outside quotes", R"(a\ b \'c\' \\)", {"a b", "'c'", "\\"}},
      {"quotes join adjacent text", R"(x'y'"z"w)", {"xyzw"}},
      {"empty quoted words", R"(put k "" '')", {"put", "k", "", ""}},
      {"hash inside a line is text", "put k #1", {"put", "k", "#1"}},
      {"trailing carriage return", "status\r", {"status"}},
      {"utf-8 text", "put k \"h\xc3\xa9\"", {"put", "k", "h\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure in this round, as all cases share the same checks.
    SCOPED_TRACE(c.name);
    auto words = split_words(c.line);
    // A failed check leaves the whole test, skipping the later cases; the next line needs it,
    // because only a successful result may be dereferenced.
    ASSERT_TRUE(words) << words.error().to_string();
    EXPECT_EQ(*words, c.words);
  }
}

TEST(SplitWordsTest, RefusesUnfinishedLines) {
  const struct {
    const char* name;
    const char* line;
    // Columns count from 1 and point at the opening quote, not at the end of the line: in `put k
    // 'abc` the `p` is column 1 and the quote column 7.
    const char* message;
  } cases[] = {
      {"single quote", "put k 'abc", "Unterminated single quote at column 7"},
      {"double quote", "put \"k", "Unterminated double quote at column 5"},
      {"escaped closing quote", R"(put "k\")", "Unterminated double quote at column 5"},
      {"lone backslash", "put k \\", "Lone backslash at the end of the line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = split_words(c.line);
    // Guards the read of error() below, which needs a failed result.
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().message(), c.message);
  }
}

TEST(SplitWordsTest, BlankAndCommentLines) {
  const struct {
    const char* line;
    bool skipped;
  } cases[] = {
      {"", true},        {"   ", true},       {"# note", true}, {"  \t# indented note", true},
      {"status", false}, {"put k #v", false},
  };
  for (const auto& c : cases) {
    // These cases have no name, so the line itself labels a failure.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_blank_or_comment(c.line), c.skipped);
  }
}

}  // namespace
}  // namespace ormix::host
