#include "plugin/deletion_times.h"

#include <gtest/gtest.h>

#include "plugin/point_model.h"

namespace ormix::plugin {
namespace {

// A timestamp `secs` seconds into the epoch and `nanos` nanoseconds, from clock `id`.
Timestamp ts(std::uint64_t secs, std::uint64_t nanos = 0, u128 id = 1) {
  return Timestamp(*NTP64::from_duration(secs, static_cast<std::uint32_t>(nanos)),
                   *ID::from_u128(id));
}

// What `times` knows of `measurement`, without a ticket.
std::optional<DeletionTime> known(DeletionTimes& times, std::string_view measurement) {
  return times.find(measurement).time;
}

// Known to be `time`.
std::optional<DeletionTime> is(DeletionTime time) { return std::optional<DeletionTime>(time); }

TEST(DeletionTimesTest, AnswersAreKnownUntilForgotten) {
  DeletionTimes times(10);
  EXPECT_EQ(known(times, "a"), std::nullopt);
  times.learn("a", times.find("a").ticket, ts(5));
  times.learn("b", times.find("b").ticket, std::nullopt);
  EXPECT_EQ(known(times, "a"), is(ts(5)));
  EXPECT_EQ(known(times, "b"), is(std::nullopt));  // known to have no marker

  const auto before = times.forget("a");
  EXPECT_EQ(before.time, is(ts(5)));
  EXPECT_EQ(known(times, "a"), std::nullopt);
  EXPECT_EQ(known(times, "b"), is(std::nullopt));
  // The outcome of the delete, learnt with the ticket of its forget.
  times.learn("a", before.ticket, ts(7));
  EXPECT_EQ(known(times, "a"), is(ts(7)));
}

// The least recently used (found or learnt) goes first; a forgotten one is unknown again.
TEST(DeletionTimesTest, KeepsAtMostItsCapacityLeastRecentlyUsedOutFirst) {
  DeletionTimes times(2);
  times.learn("a", times.find("a").ticket, ts(1));
  times.learn("b", times.find("b").ticket, ts(2));
  EXPECT_TRUE(known(times, "a"));  // now used after b
  times.learn("c", times.find("c").ticket, ts(3));
  EXPECT_EQ(times.size(), 2U);
  EXPECT_EQ(known(times, "b"), std::nullopt);
  EXPECT_EQ(known(times, "a"), is(ts(1)));
  EXPECT_EQ(known(times, "c"), is(ts(3)));
  times.learn("b", times.find("b").ticket, ts(2));  // asked again
  EXPECT_EQ(known(times, "b"), is(ts(2)));
  EXPECT_EQ(known(times, "a"), std::nullopt);
  EXPECT_EQ(times.size(), 2U);
}

TEST(DeletionTimesTest, NoCapacityKnowsNothing) {
  DeletionTimes times(0);
  times.learn("a", times.find("a").ticket, ts(1));
  const auto before = times.forget("a");
  times.learn("a", before.ticket, ts(2));
  EXPECT_EQ(known(times, "a"), std::nullopt);
  EXPECT_EQ(times.size(), 0U);
}

// An answer asked before a change of its measurement (a delete, a drop, the closure) arrives
// after it: it is refused, whatever happened to the listing in between; answers for other
// measurements are not.
TEST(DeletionTimesTest, AnAnswerOvertakenByAChangeIsRefused) {
  const struct {
    const char* name;
    std::size_t capacity;
    // Runs between the ticket of "a" and its answer.
    void (*between)(DeletionTimes& times);
    bool learnt;
  } cases[] = {
      {"nothing", 4, [](DeletionTimes&) {}, true},
      {"forget of a", 4, [](DeletionTimes& t) { t.forget("a"); }, false},
      {"forget of b", 4, [](DeletionTimes& t) { t.forget("b"); }, true},
      {"delete of a, its outcome learnt", 4,
       [](DeletionTimes& t) {
         auto before = t.forget("a");
         t.learn("a", before.ticket, ts(9));
       },
       false},
      {"clear", 4, [](DeletionTimes& t) { t.clear(); }, false},
      {"forget of a, then a pushed out", 1,
       [](DeletionTimes& t) {
         t.forget("a");
         t.learn("b", t.find("b").ticket, ts(1));
       },
       false},
      {"forget of a, pushed out, then a newer answer for a learnt", 1,
       [](DeletionTimes& t) {
         t.forget("a");
         t.learn("b", t.find("b").ticket, ts(1));
         t.learn("a", t.find("a").ticket, ts(9));
       },
       false},
      {"another measurement pushed out, unchanged", 1,
       [](DeletionTimes& t) { t.learn("b", t.find("b").ticket, ts(1)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeletionTimes times(c.capacity);
    const auto ticket = times.find("a").ticket;
    c.between(times);
    const auto before = known(times, "a");
    times.learn("a", ticket, ts(3));  // the stale answer
    if (c.learnt) {
      EXPECT_EQ(known(times, "a"), is(ts(3)));
    } else {
      EXPECT_EQ(known(times, "a"), before);
    }
  }
}

// As a lookup gives it back: the marker of the later point time, the text's timestamp.
TEST(DeletionTimesTest, MarkerAfterDelete) {
  // A time with a fraction of an NTP64 unit beyond its nanosecond, and its marker's text read
  // back: a few units apart, in the same nanosecond.
  const Timestamp fine(NTP64((std::uint64_t{5} << 32) | 1000), *ID::from_u128(3));
  const Timestamp fine_read = *Timestamp::parse(fine.to_string());
  ASSERT_NE(fine, fine_read);
  ASSERT_EQ(point_time(fine), point_time(fine_read));
  const Timestamp same_nanosecond(fine.time(), *ID::from_u128(2));
  const Timestamp same_nanosecond_read = *Timestamp::parse(same_nanosecond.to_string());
  const struct {
    const char* name;
    DeletionTime before;
    Timestamp ts;
    Timestamp newest;
  } cases[] = {
      {"no marker before", std::nullopt, ts(5), ts(5)},
      {"an older marker", ts(4), ts(5), ts(5)},
      {"a newer marker", ts(6), ts(5), ts(6)},
      {"a newer marker in the same nanosecond replaced", ts(5, 100, 9), ts(5, 100, 2),
       ts(5, 100, 2)},
      {"a time finer than nanoseconds, read back", ts(4), fine, fine_read},
      {"a marker of a larger id in its nanosecond replaced", fine_read, same_nanosecond,
       same_nanosecond_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marker_after_delete(c.before, c.ts), is(c.newest));
  }
}

}  // namespace
}  // namespace ormix::plugin
