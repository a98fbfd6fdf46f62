// Tests of RowTimestamps: the timestamps of a run of stored rows read as decode_row_timestamp
// reads each of them alone, whichever clock IDs follow one another.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/log.h"
#include "plugin/point_model.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

// How one text reads: its timestamp's text, or "none".
std::string shown(const std::optional<Timestamp>& ts) { return ts ? ts->to_string() : "none"; }

// Uses decode_row_timestamp as the reference instead of fixed texts: a change to both readers
// alike passes, a difference between them fails.
TEST(RowTimestampsTest, ReadsEachTextAsAloneWithTheSameWarnings) {
  // The order within `texts` is the point of each case. In "bad clocks after a good one", clock 01
  // returns after three bad suffixes, which shows whether a failed read disturbs the next good
  // one.
  const struct {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"one clock",
       {"1970-01-01T00:00:01.000000000Z/5B6F", "1970-01-01T00:00:02.5Z/5B6F",
        "1970-01-01T00:00:03Z/5B6F"}},
      {"clocks taking turns",
       {"1970-01-01T00:00:01Z/01", "1970-01-01T00:00:02Z/02", "1970-01-01T00:00:03Z/01",
        "1970-01-01T00:00:04Z/01"}},
      {"bad time with a known clock",
       {"1970-01-01T00:00:01Z/01", "yesterday/01", "1970-01-01T00:00:02Z/01"}},
      {"bad clocks after a good one",
       {"1970-01-01T00:00:01Z/01", "1970-01-01T00:00:02Z/1", "1970-01-01T00:00:03Z/",
        "1970-01-01T00:00:04Z/01/01", "1970-01-01T00:00:05Z/01"}},
      {"no slash", {"1970-01-01T00:00:01Z/01", "1970-01-01T00:00:02Z"}},
      {"bad first", {"x/01", "1970-01-01T00:00:01Z/01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> alone, together;
    std::vector<std::string> alone_warnings, together_warnings;
    {
      // Each capture lives in its own block, so the first ends before the second starts and the
      // two lists of warnings don't mix.
      testing::LogCapture logs(log::plugin());
      for (const auto& text : c.texts) alone.push_back(shown(decode_row_timestamp("m", text)));
      alone_warnings = logs.messages(spdlog::level::warn);
    }
    {
      testing::LogCapture logs(log::plugin());
      // One reader serves all the texts of a case, so whatever it keeps from one row is there for
      // the next.
      RowTimestamps timestamps;
      for (const auto& text : c.texts) together.push_back(shown(timestamps.read("m", text)));
      together_warnings = logs.messages(spdlog::level::warn);
    }
    EXPECT_EQ(together, alone);
    EXPECT_EQ(together_warnings, alone_warnings);
  }
}

// Two rows share clock 0A and the third changes to 0B, with a different time each, so a timestamp
// carried over from the previous row would show.
TEST(RowTimestampsTest, DecodedPointsCarryTheTimestampOfTheirOwnRow) {
  RowTimestamps timestamps;
  std::vector<std::string> got;
  for (const char* text :
       {"1970-01-01T00:00:01Z/0A", "1970-01-01T00:00:02Z/0A", "1970-01-01T00:00:03Z/0B"}) {
    OrmixPoint row{"PUT", text, 0, "", false, "v"};
    auto point = decode_point("m", row, timestamps);
    // Both layers must hold a value before the double dereference below.
    ASSERT_TRUE(point.has_value() && point->has_value());
    got.push_back((**point).second.to_string());
  }
  // to_string writes nine fractional digits, so 01Z comes back as 01.000000000Z.
  EXPECT_EQ(got, (std::vector<std::string>{"1970-01-01T00:00:01.000000000Z/0A",
                                           "1970-01-01T00:00:02.000000000Z/0A",
                                           "1970-01-01T00:00:03.000000000Z/0B"}));
}

}  // namespace
}  // namespace ormix::plugin
