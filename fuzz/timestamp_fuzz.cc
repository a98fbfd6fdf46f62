// Fuzzes timestamp parsing and formatting: no input may crash, every parsed timestamp formats to
// a text that parses back to the same text, and every NTP64 time reads back from its text within
// the rounding of the text form (4 units below to 1 above).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "model/timestamp.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ts = ormix::Timestamp::parse(text)) {
    std::string written = ts->to_string();
    auto again = ormix::Timestamp::parse(written);
    check(again.has_value() && again->to_string() == written && again->id() == ts->id());
  } else {
    check(!ts.error().cause.empty() && !ts.error().diagnostic().empty());
  }
  (void)ormix::ID::parse(text);
  (void)ormix::parse_rfc3339(text, ormix::Rfc3339Form::Range);
  (void)ormix::parse_rfc3339(text, ormix::Rfc3339Form::Given);

  // The first eight bytes as a time.
  if (size >= 8) {
    std::uint64_t bits;
    std::memcpy(&bits, data, sizeof bits);
    ormix::NTP64 time(bits);
    std::string written = time.to_string();
    auto back = ormix::NTP64::parse(written);
    check(written.size() == 30 && back.has_value() && back->to_string() == written);
    auto delta = static_cast<std::int64_t>(back->as_u64() - time.as_u64());
    check(delta >= -4 && delta <= 1);
  }
  return 0;
}
