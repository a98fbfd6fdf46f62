// Benchmarks of the InfluxDB access layer's text work: decoding a large read answer (bytes
// per second over the body) and building line-protocol lines (time per line).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "influx/decode.h"
#include "influx/line_protocol.h"
#include "plugin/stored_layout.h"

namespace {

using namespace ormix::influx;

// An answer of one statement with `rows` points spread over 100 measurements, as the server
// sends it for a SELECT over a storage (about 100 bytes per row).
std::string make_answer(int rows) {
  std::string body = R"({"results":[{"statement_id":0,"series":[)";
  const int per_series = rows / 100;
  for (int s = 0; s < 100; ++s) {
    if (s > 0) body += ',';
    body += fmt::format(
        R"({{"name":"demo/example/key{}","columns":["time","base64","encoding_prefix","encoding_suffix","kind","timestamp","value"],"values":[)",
        s);
    for (int i = 0; i < per_series; ++i) {
      if (i > 0) body += ',';
      long long t = 1714557600000000000LL + (static_cast<long long>(s) * per_series + i) * 1000;
      body += fmt::format(
          R"(["2024-05-01T10:00:00.{:09}Z",false,{},"","PUT","2024-05-01T10:00:00.{:09}Z/5b6f","value {}"])",
          t % 1000000000, i % 8, t % 1000000000, i);
    }
    body += "]}";
  }
  body += "]}]}";
  return body;
}

void BM_DecodeAnswer(benchmark::State& state) {
  const std::string answer = make_answer(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body;
    body.reserve(answer.size() + kBodyPadding);
    body = answer;
    state.ResumeTiming();
    auto results = StatementResults::parse(std::move(body));
    if (!results) {
      state.SkipWithError(results.error().to_string().c_str());
      break;
    }
    auto series = results->decode_next<ormix::plugin::OrmixPoint>();
    if (!series) {
      state.SkipWithError(series.error().to_string().c_str());
      break;
    }
    rows = 0;
    for (const auto& s : *series) rows += s.rows.size();
    benchmark::DoNotOptimize(series);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["body_MB"] = static_cast<double>(answer.size()) / 1e6;
}
BENCHMARK(BM_DecodeAnswer)->Arg(100000)->Unit(benchmark::kMillisecond);

// The envelope pass alone, without decoding rows.
void BM_ParseEnvelope(benchmark::State& state) {
  const std::string answer = make_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::string body;
    body.reserve(answer.size() + kBodyPadding);
    body = answer;
    state.ResumeTiming();
    auto results = StatementResults::parse(std::move(body));
    benchmark::DoNotOptimize(results);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ParseEnvelope)->Arg(100000)->Unit(benchmark::kMillisecond);

// The line of a stored put, as sample ingestion writes it.
void BM_PutLine(benchmark::State& state) {
  const std::string timestamp = "2024-05-01T10:00:00.123456789Z/5b6f0e1d2c3b4a59";
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  for (auto _ : state) {
    WritePoint point(TimePrecision::Nanoseconds, 1714557600123456789u, "demo/example/a b,c");
    point.push_tag("kind", "PUT")
        .push_field("timestamp", timestamp)
        .push_field("encoding_prefix", std::uint8_t{0})
        .push_field("encoding_suffix", "")
        .push_field("base64", false)
        .push_field("value", value);
    auto line = point.line();
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PutLine)->Arg(16)->Arg(1024);

// Building the line alone, for a point made once.
void BM_LineOnly(benchmark::State& state) {
  WritePoint point(TimePrecision::Nanoseconds, 1714557600123456789u, "demo/example/key");
  point.push_tag("kind", "PUT")
      .push_field("timestamp", "2024-05-01T10:00:00.123456789Z/5b6f0e1d2c3b4a59")
      .push_field("encoding_prefix", std::uint8_t{0})
      .push_field("encoding_suffix", "")
      .push_field("base64", false)
      .push_field("value", "a \"quoted\" value, with commas");
  for (auto _ : state) {
    auto line = point.line();
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_LineOnly);

}  // namespace

BENCHMARK_MAIN();
