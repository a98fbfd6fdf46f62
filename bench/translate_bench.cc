// Time per call of the statement builders that every query and every stored sample go
// through: the measurement pattern and WHERE clause of a query, the key of a measurement read
// back, quoted identifiers, measurement names, and the stored point of a put.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/keyexpr.h"
#include "model/selector.h"
#include "plugin/point_model.h"
#include "plugin/statements.h"
#include "plugin/translate.h"

namespace {

using namespace ormix;

void BM_InfluxRegex(benchmark::State& state) {
  const std::vector<std::string> texts = {"demo/example/**", "a/*/c/d$*e", "sensor/+room/(1)/temp"};
  std::vector<keyexpr> exprs;
  for (const auto& t : texts) exprs.push_back(keyexpr::from_str_unchecked(t));
  for (auto _ : state) benchmark::DoNotOptimize(plugin::path_exprs_to_influx_regex(exprs));
}
BENCHMARK(BM_InfluxRegex);

void BM_WhereClause(benchmark::State& state) {
  struct Case {
    const char* name;
    const char* selector;
  };
  static const Case cases[] = {
      {"newest", "demo/**"},
      {"relative range", "demo/**?_time=[now(-1h)..now()]"},
      {"fixed range", "demo/**?_time=[2024-01-01T00:00:00Z..2024-01-02T00:00:00.5Z["},
  };
  const auto selector = *Selector::parse(cases[state.range(0)].selector);
  state.SetLabel(cases[state.range(0)].name);
  for (auto _ : state) benchmark::DoNotOptimize(plugin::clauses_from_selector(selector));
}
BENCHMARK(BM_WhereClause)->DenseRange(0, 2);

void BM_KeyFromSeries(benchmark::State& state) {
  const std::optional<OwnedKeyExpr> prefix = OwnedKeyExpr::from_str_unchecked("demo/example");
  for (auto _ : state)
    benchmark::DoNotOptimize(plugin::keyexpr_from_serie(prefix, "room/12/temperature"));
}
BENCHMARK(BM_KeyFromSeries);

void BM_MeasurementName(benchmark::State& state) {
  const std::optional<OwnedKeyExpr> prefix = OwnedKeyExpr::from_str_unchecked("demo/example");
  for (auto _ : state) {
    benchmark::DoNotOptimize(plugin::measurement_name("demo/example/room/12/temperature", prefix));
  }
}
BENCHMARK(BM_MeasurementName);

void BM_QuoteIdentifier(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(plugin::quote_identifier("room/12/\"temperature\""));
}
BENCHMARK(BM_QuoteIdentifier);

// The stored point of a put and its line, as sample ingestion builds them.
void BM_PutPointLine(benchmark::State& state) {
  const auto id = *ID::from_u128((u128{0x0123456789abcdef} << 64) | 0xfedcba9876543210);
  const Timestamp ts(*NTP64::from_duration(1714557600, 123456789), id);
  const Value value(ZBuf::from_string(std::string(static_cast<std::size_t>(state.range(0)), 'v')));
  for (auto _ : state) {
    auto line = plugin::put_point("room/12/temperature", ts, value).line();
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PutPointLine)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
