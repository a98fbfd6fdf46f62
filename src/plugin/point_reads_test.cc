// The runs of a read statement (the last run, the pauses between runs, the message that a
// read's runs leave) and the resume point of a read whose statement runs again: which
// series and rows a new run passes over, in the order of the oldest points first and of the
// newest first.
#include "plugin/point_reads.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "model/log.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

using namespace std::chrono_literals;

TEST(ReadRunsTest, RunsUpToTheLastWithGrowingPauses) {
  const struct {
    int run;  // after run - 1 calls of next()
    bool last;
    bool next_is_last;
    std::chrono::milliseconds pause;  // before the next run, when there is one
  } cases[] = {
      {1, false, false, 5ms},
      {2, false, false, 20ms},
      {3, false, true, 50ms},
      {4, true, false, 0ms},
  };
  static_assert(std::size(cases) == kReadRuns);
  boost::asio::io_context io;
  ReadRuns runs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    ASSERT_EQ(runs.run(), c.run);
    EXPECT_EQ(runs.last(), c.last);
    EXPECT_EQ(runs.next_is_last(), c.next_is_last);
    if (runs.last()) break;
    EXPECT_EQ(runs.pause(), c.pause);
    // next() waits the pause on a timer of the awaiting coroutine's executor
    const auto start = std::chrono::steady_clock::now();
    auto waited = boost::asio::co_spawn(io, runs.next(), boost::asio::use_future);
    io.restart();
    io.run();
    waited.get();
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.pause);
  }
  EXPECT_EQ(runs.run(), kReadRuns);
}

// A read that ran once leaves nothing; one that ran again says how often (debug), naming its
// statement.
TEST(ReadRunsTest, NoteLogsTheRunsOfAStatementThatRanAgain) {
  const struct {
    int runs;
    const char* message;  // "" for none
  } cases[] = {
      {1, ""},
      {2, "Ran the Influx query 'SELECT 1' 2 times: its answer held points still being written"},
      {4, "Ran the Influx query 'SELECT 1' 4 times: its answer held points still being written"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runs);
    ReadRuns runs;
    for (int i = 1; i < c.runs; ++i) {
      auto waited = boost::asio::co_spawn(io, runs.next(), boost::asio::use_future);
      io.restart();
      io.run();
      waited.get();
    }
    testing::LogCapture logs(log::plugin());
    runs.note("SELECT 1");
    const std::vector<std::string> debug = logs.messages(spdlog::level::debug);
    if (*c.message == '\0') {
      EXPECT_TRUE(debug.empty());
    } else {
      EXPECT_EQ(debug, std::vector<std::string>{c.message});
    }
  }
}

TEST(ResumePointTest, PassesOverWhatTheRunsBeforeTook) {
  // A step of the read: the row at `time` of `series` taken, or with no time the series passed
  struct Step {
    const char* series;
    std::optional<u128> time;
  };
  const struct {
    const char* name;
    bool newest_first;
    std::vector<Step> steps;
    const char* series;  // the row asked about
    u128 time;
    bool passed;   // its series taken whole
    bool reached;  // the row taken from the series being taken
  } cases[] = {
      {"nothing taken yet", false, {}, "a", 1, false, false},
      {"nothing taken yet, newest first", true, {}, "a", 1, false, false},
      // Series
      {"a series before the one passed", false, {{"b", {}}}, "a", 9, true, false},
      {"the series passed", false, {{"b", {}}}, "b", 9, true, false},
      {"a series after the one passed", false, {{"b", {}}}, "c", 0, false, false},
      {"newest first: a series after the one passed by name",
       true,
       {{"b", {}}},
       "c",
       0,
       true,
       false},
      {"newest first: the series passed", true, {{"b", {}}}, "b", 0, true, false},
      {"newest first: a series before the one passed by name",
       true,
       {{"b", {}}},
       "a",
       9,
       false,
       false},
      {"names in byte order: '0' after '/'", false, {{"a/z", {}}}, "a0", 0, false, false},
      {"names in byte order: capitals before small letters",
       false,
       {{"a", {}}},
       "B",
       0,
       true,
       false},
      {"the last series passed counts", false, {{"c", {}}, {"d", {}}}, "c", 0, true, false},
      // A series taken after one passed that comes later (answers not in order): its rows are
      // new, its time its own
      {"a series taken after one passed", false, {{"c", {}}, {"b", 5}}, "b", 6, true, false},
      {"a series taken after one passed, its last row",
       false,
       {{"c", {}}, {"b", 5}},
       "b",
       5,
       true,
       true},
      // Rows of the series being taken
      {"a row before the last taken", false, {{"a", 5}}, "a", 4, false, true},
      {"the row last taken", false, {{"a", 5}}, "a", 5, false, true},
      {"a row after the last taken", false, {{"a", 5}}, "a", 6, false, false},
      {"the last row taken counts", false, {{"a", 5}, {"a", 7}}, "a", 6, false, true},
      {"newest first: a newer row", true, {{"a", 5}}, "a", 6, false, true},
      {"newest first: the row last taken", true, {{"a", 5}}, "a", 5, false, true},
      {"newest first: an older row", true, {{"a", 5}}, "a", 4, false, false},
      {"the time of another series", false, {{"a", 5}}, "b", 1, false, false},
      {"times past the 64 bits",
       false,
       {{"a", u128{1} << 70}},
       "a",
       (u128{1} << 70) + 1,
       false,
       false},
      // Passing a series forgets the time of its last row
      {"a series after the one passed, with rows taken",
       false,
       {{"a", 5}, {"a", {}}, {"b", 9}},
       "b",
       3,
       false,
       true},
      {"a row of the next series, its time below the last one passed",
       false,
       {{"a", 5}, {"a", {}}},
       "b",
       3,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResumePoint point(c.newest_first);
    for (const Step& step : c.steps) {
      if (step.time) {
        point.take(step.series, *step.time);
      } else {
        point.pass(step.series);
      }
    }
    EXPECT_EQ(point.passed(c.series), c.passed);
    EXPECT_EQ(point.reached(c.series, c.time), c.reached);
  }
}

}  // namespace
}  // namespace ormix::plugin
