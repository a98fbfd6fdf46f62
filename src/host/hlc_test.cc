// The host's hybrid logical clock.
#include "host/hlc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace ormix::host {
namespace {

using std::chrono::system_clock;

TEST(HybridClockTest, FollowsTheWallClockAndNeverGoesBack) {
  // A wall clock that reads the times of `readings` in turn.
  std::vector<system_clock::time_point> readings = {
      system_clock::time_point(std::chrono::seconds(100)),
      system_clock::time_point(std::chrono::seconds(100)),  // stands still
      system_clock::time_point(std::chrono::seconds(50)),   // goes back
      system_clock::time_point(std::chrono::seconds(200)),  // moves on
  };
  std::size_t next = 0;
  HybridClock clock(*ID::from_u128(7), [&] { return readings[next++]; });

  std::uint64_t second_100 = (std::uint64_t{100} << 32) + 1;
  std::uint64_t second_200 = (std::uint64_t{200} << 32) + 1;
  // (The first units of the second's first, second and third nanosecond: 1, 5 and 9.)
  const std::uint64_t expected[] = {second_100, second_100 + 4, second_100 + 8, second_200};
  for (std::uint64_t time : expected) {
    Timestamp ts = clock.new_timestamp();
    EXPECT_EQ(ts.time().as_u64(), time);
    EXPECT_EQ(ts.id(), *ID::from_u128(7));
  }
}

TEST(HybridClockTest, StrictlyIncreasingAcrossThreads) {
  HybridClock clock;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&clock, &mine = seen[t]] {
      for (int i = 0; i < kPerThread; ++i) mine.push_back(clock.new_timestamp().time().as_u64());
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<std::uint64_t> all;
  for (const auto& mine : seen) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a time was given twice";
}

// A storage keeps a point's time in nanoseconds (to_nanos): two stamps on one nanosecond
// would be one point.
TEST(HybridClockTest, ConcurrentStampsFallOnDistinctNanoseconds) {
  HybridClock clock;
  constexpr int kThreads = 16;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<u128>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&clock, &mine = seen[t]] {
      mine.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) mine.push_back(to_nanos(clock.new_timestamp().time()));
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<u128> all;
  for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "two stamps share a nanosecond";
}

// Readings of the wall clock less than a nanosecond apart, as a frozen or coarse clock gives:
// each stamp is a nanosecond on, and the conversion back to nanoseconds agrees.
TEST(HybridClockTest, StampsOfOneReadingAreOneNanosecondApart) {
  auto reading = system_clock::time_point(std::chrono::seconds(100) + std::chrono::nanoseconds(7));
  HybridClock clock(*ID::from_u128(7), [&] { return reading; });
  u128 first = to_nanos(clock.new_timestamp().time());
  EXPECT_EQ(first, u128{100'000'000'007});
  for (u128 i = 1; i < 2000; ++i) {
    ASSERT_EQ(to_nanos(clock.new_timestamp().time()), first + i);
  }
}

TEST(HybridClockTest, IdsAreRandomAndNonZero) {
  HybridClock a;
  HybridClock b;
  EXPECT_NE(a.id().as_u128(), 0u);
  EXPECT_NE(b.id().as_u128(), 0u);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.new_timestamp().id(), a.id());
}

TEST(HybridClockTest, ReadsTheSystemClock) {
  HybridClock clock;
  auto before = system_clock::now();
  Timestamp ts = clock.new_timestamp();
  auto after = system_clock::now();
  auto secs = [](system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(ts.time().as_secs(), secs(before));
  EXPECT_LE(ts.time().as_secs(), secs(after));
}

}  // namespace
}  // namespace ormix::host
