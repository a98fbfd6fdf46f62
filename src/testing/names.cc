/*
 * Makes names from a stem and a randomly seeded 64-bit generator, which a mutex guards between
 * concurrent callers.
 */
#include "testing/names.h"

#include <fmt/format.h>

#include <mutex>
#include <random>

namespace ormix::testing {

std::string unique_name(std::string_view stem) {
  static std::mutex mutex;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mutex);
  return fmt::format("ormix_t_{}_{:016x}", stem, rng());
}

}  // namespace ormix::testing
