// Time per call of key-expression validation and matching, on short expressions and on
// expressions of 1,000 chunks (the matching must stay far below a millisecond there).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/keyexpr.h"

namespace {

using ormix::keyexpr;

// `count` chunks made by `chunk(i)`, joined with `/`.
template <class Chunk>
std::string joined(int count, Chunk chunk) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    // The separator goes before each chunk but the first, so three chunks of `literal` give
    // `k0/k1/k2` with no trailing slash, and a count of 0 gives an empty text.
    if (i) text += '/';
    text += chunk(i);
  }
  return text;
}

// One row of the table: `name` becomes the suffix of three benchmark names, `a` is the first
// operand and the only text that the validate benchmark reads, and `b` is the second operand.
struct Pair {
  const char* name;
  std::string a;
  std::string b;
};

std::vector<Pair> pairs() {
  const auto literal = [](int i) { return "k" + std::to_string(i % 10); };
  // Every tenth chunk, from index 5 on, becomes a wildcard: 100 of 1,000. The literal at the same
  // index is `k5`, so the long texts line up chunk by chunk.
  const auto starred = [&](int i) { return i % 10 == 5 ? std::string("*") : literal(i); };
  const auto dollar = [&](int i) { return i % 10 == 5 ? std::string("k$*") : literal(i); };
  return {
      {"short_equal", "demo/example/a", "demo/example/a"},
      {"short_star", "demo/*/a", "demo/example/a"},
      {"short_double_star", "demo/**", "demo/example/a/b"},
      {"short_dollar", "demo/ex$*le/a", "demo/example/*"},
      {"long_literal", joined(1000, literal), joined(1000, literal)},
      {"long_star", joined(1000, starred), joined(1000, literal)},
      {"long_dollar", joined(1000, dollar), joined(1000, literal)},
      {"long_double_star_ends", "**/" + joined(998, literal) + "/**", joined(1000, literal)},
      {"long_double_star_every_other",
       joined(1000, [](int i) { return i % 2 ? std::string("k") : "**"; }),
       joined(1000, [](int) { return std::string("k"); })},
      {"long_both_double_star", "**/" + joined(998, literal), joined(998, starred) + "/**"},
  };
}

void register_all() {
  // The texts live as long as the program, since the expressions only view them.
  static const std::vector<Pair> all = pairs();
  for (const Pair& p : all) {
    // Built once per pair and captured by value below, so the timings of intersects and includes
    // leave this step out.
    const keyexpr a = keyexpr::from_str_unchecked(p.a);
    const keyexpr b = keyexpr::from_str_unchecked(p.b);
    benchmark::RegisterBenchmark((std::string("validate/") + p.name).c_str(),
                                 [a](benchmark::State& state) {
                                   // DoNotOptimize makes the result count as used; without it the
                                   // compiler could drop the call and the loop would time nothing.
                                   for (auto _ : state)
                                     benchmark::DoNotOptimize(keyexpr::try_from(a.as_str()));
                                 });
    benchmark::RegisterBenchmark((std::string("intersects/") + p.name).c_str(),
                                 [a, b](benchmark::State& state) {
                                   for (auto _ : state)
                                     benchmark::DoNotOptimize(ormix::intersects(a, b));
                                 });
    benchmark::RegisterBenchmark((std::string("includes/") + p.name).c_str(),
                                 [a, b](benchmark::State& state) {
                                   for (auto _ : state)
                                     benchmark::DoNotOptimize(ormix::includes(a, b));
                                 });
  }
  // strip_prefix tries a cut at every `/` of the expression.
  struct Strip {
    const char* name;
    std::string self;
    std::string prefix;
  };
  const auto literal = [](int i) { return "k" + std::to_string(i % 10); };
  // Static because each lambda below keeps a reference to its element and runs only after
  // register_all has returned; an automatic array would be gone by then.
  static const Strip strips[] = {
      {"short", "demo/example/a/*", "demo/example"},
      {"long_literal", "demo/example/" + joined(998, literal), "demo/example"},
      {"long_double_star", "demo/**/" + joined(998, literal), "demo/example"},
      {"long_stars_any_prefix", joined(1000, [](int) { return std::string("*"); }), "**"},
  };
  for (const Strip& s : strips) {
    benchmark::RegisterBenchmark((std::string("strip_prefix/") + s.name).c_str(),
                                 [&s](benchmark::State& state) {
                                   // Both expressions are made before the loop, hence outside the
                                   // timed part.
                                   const keyexpr self = keyexpr::from_str_unchecked(s.self);
                                   const keyexpr prefix = keyexpr::from_str_unchecked(s.prefix);
                                   for (auto _ : state)
                                     benchmark::DoNotOptimize(ormix::strip_prefix(self, prefix));
                                 });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration must come before RunSpecifiedBenchmarks, which runs what is registered by then.
  // The names come from tables built at run time, so this main stands in for BENCHMARK_MAIN.
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
