// What the fuzz entry points share: a check that aborts with its place, and a row type of three
// columns, one of each kind, for decoding answers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "influx/decode.h"

// Aborts, naming the place and the condition, unless `condition` holds (assert would vanish
// from a build without NDEBUG off).
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace ormix::fuzz {

// A row of a text, a boolean and an unsigned column, named "a", "b" and "c".
struct FuzzRow {
  std::string a;
  bool b = false;
  std::uint64_t c = 0;
  static constexpr auto columns =
      std::tuple{ormix::influx::column("a", &FuzzRow::a), ormix::influx::column("b", &FuzzRow::b),
                 ormix::influx::column("c", &FuzzRow::c)};
};

}  // namespace ormix::fuzz
