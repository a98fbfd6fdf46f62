// Fuzzes the reading of time ranges, time expressions, durations and selector parameters: no
// input may crash, every failure is an error value, and every range read from text writes a
// text that reads back equal (when its offsets are finite).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/selector.h"
#include "model/time_range.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool finite(const ormix::TimeBound& b) {
  const auto* now = std::get_if<ormix::TimeExpr::Now>(&b.expr.value);
  return !now || std::isfinite(now->offset_secs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto range = ormix::TimeRange::parse(text)) {
    if (finite(range->start) && finite(range->end)) {
      auto again = ormix::TimeRange::parse(range->to_string());
      check(again.has_value() && *again == *range);
    }
  } else {
    check(range.error().message().starts_with("Invalid "));
  }
  if (auto expr = ormix::TimeExpr::parse(text)) (void)expr->to_string();
  (void)ormix::parse_duration(text);

  static const auto key = *ormix::KeyExpr::try_from("demo/**");
  ormix::Selector selector(key, std::string(text));
  check(ormix::parameter_pairs(text).has_value());
  (void)ormix::time_range(selector);
  constexpr std::string_view kNames[] = {"_anyke", "_time"};
  (void)ormix::get_bools(selector, kNames);
  return 0;
}
