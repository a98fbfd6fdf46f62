#include "model/hidden_text.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "model/log.h"

namespace ormix {
namespace {

TEST(HideTextsTest, ReplacesEveryOccurrenceTheLongestFirst) {
  const std::vector<HiddenText> hidden = {
      {"secret", "${PASSWORD}"}, {"secret2", "${OTHER}"}, {"", "${EMPTY}"}, {"ab", "${AB}"}};
  const struct {
    const char* name;
    const char* text;
    const char* shown;
  } cases[] = {
      {"none", "nothing here", "nothing here"},
      {"one", "password=secret;", "password=${PASSWORD};"},
      {"several, side by side", "secretsecret", "${PASSWORD}${PASSWORD}"},
      {"the longest where two begin", "secret2 secret", "${OTHER} ${PASSWORD}"},
      {"overlapping ones, from the start", "aab", "a${AB}"},
      {"an empty text hides nothing", "", ""},
      {"a shown text is not looked at again", "${AB}", "${AB}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hide_texts(c.text, hidden), c.shown);
  }
}

// The process's list: what hide() adds stays, and the log records written through the back end
// show the hidden texts replaced in their messages, from every thread, their heads (time,
// level, target) as they are.
TEST(HideTextsTest, TheProcessListHidesItsTextsInRecordsAndRedact) {
  log::install();
  const std::string secret = "Hx7-process-secret";
  EXPECT_EQ(redact("a " + secret), "a " + secret);
  const std::vector<HiddenText> first = {{secret, "${SECRET}"}};
  hide(first);
  const std::vector<HiddenText> second = {
      {"other-hidden", "${OTHER}"}, {"", "${EMPTY}"}, {"hidden_test", "${TARGET}"}};
  hide(second);
  EXPECT_TRUE(has_hidden_texts());
  EXPECT_EQ(redact("a " + secret + " b other-hidden"), "a ${SECRET} b ${OTHER}");

  // The back end's records, as standard error gets them
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&secret, i] { log::logger("hidden_test").warn("{} {} in hidden_test", i, secret); });
  }
  for (auto& t : threads) t.join();
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written.find(secret), std::string::npos) << written;
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(
        written.find("[warning] [hidden_test] " + std::to_string(i) + " ${SECRET} in ${TARGET}"),
        std::string::npos)
        << written;
  }
}

}  // namespace
}  // namespace ormix
