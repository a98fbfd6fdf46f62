// Nanoseconds per timestamp parse and format, for the texts that the storage writes into every
// point and reads back from every row, and per time-range parse.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/time_range.h"
#include "model/timestamp.h"

namespace {

// A spread of times (all fractions) with a full-size clock id.
std::vector<ormix::Timestamp> sample_timestamps() {
  std::vector<ormix::Timestamp> out;
  auto id = *ormix::ID::from_u128((ormix::u128{0x0123456789abcdef} << 64) | 0xfedcba9876543210);
  // The upper 32 bits hold whole seconds, the lower 32 the fraction of a second.
  std::uint64_t t = 1'700'000'000ull << 32;
  for (int i = 0; i < 256; ++i) {
    out.emplace_back(ormix::NTP64(t), id);
    // The step is 0x9e3779b97f: 0x9e = 158 seconds in the upper part and a fraction of about
    // 0.217, so both the seconds and the fraction change from one stamp to the next. The 256
    // stamps span some 11 hours.
    t += 0x9e3779b97f4a7c15ull >> 24;
  }
  return out;
}

void BM_TimestampFormat(benchmark::State& state) {
  auto stamps = sample_timestamps();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string text = stamps[i++ % stamps.size()].to_string();
    // Keeps the compiler from dropping the formatting as unused work.
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TimestampFormat);

void BM_TimestampParse(benchmark::State& state) {
  std::vector<std::string> texts;
  // The texts are made before the timed loop, so that only parsing is measured.
  for (const auto& ts : sample_timestamps()) texts.push_back(ts.to_string());
  std::size_t i = 0;
  for (auto _ : state) {
    auto ts = ormix::Timestamp::parse(texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_TimestampParse);

void BM_NTP64Format(benchmark::State& state) {
  auto stamps = sample_timestamps();
  std::size_t i = 0;
  for (auto _ : state) {
    // Formats the time alone, without the clock id that BM_TimestampFormat includes.
    std::string text = stamps[i++ % stamps.size()].time().to_string();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NTP64Format);

void BM_NTP64Parse(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& ts : sample_timestamps()) texts.push_back(ts.time().to_string());
  std::size_t i = 0;
  for (auto _ : state) {
    auto t = ormix::NTP64::parse(texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NTP64Parse);

void BM_TimeRangeParse(benchmark::State& state) {
  // One text relative to now with an open end, one with two fixed dates and outward brackets, one
  // with a start and a length. The loop takes them in turn, so the result is a mean over the
  // three.
  const std::string texts[] = {"[now(-1h)..]", "]2023-04-01T00:00:00Z..2023-04-02T00:00:00.5Z[",
                               "[2020-01-01T00:00:00Z;1d]"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = ormix::TimeRange::parse(texts[i++ % 3]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TimeRangeParse);

}  // namespace

BENCHMARK_MAIN();
