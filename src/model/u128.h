// The unsigned 128-bit integer of point times and clock identifiers, and its decimal text.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace ormix {

using u128 = unsigned __int128;

// Appends the decimal digits of `v`, without sign or leading zeros ("0" for zero). Steps of 19
// digits keep the 128-bit divisions to a few.
inline void append_decimal(std::string& out, u128 v) {
  constexpr std::uint64_t kTen19 = 10'000'000'000'000'000'000u;
  char digits[20];
  if (v <= std::numeric_limits<std::uint64_t>::max()) {
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(v)).ptr;
    out.append(digits, end);
    return;
  }
  append_decimal(out, v / kTen19);
  const auto low = static_cast<std::uint64_t>(v % kTen19);
  auto end = std::to_chars(digits, digits + sizeof digits, low).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  out.append(19 - length, '0').append(digits, length);
}

// Decimal digits of `v`, without sign or leading zeros ("0" for zero).
inline std::string to_decimal(u128 v) {
  std::string out;
  append_decimal(out, v);
  return out;
}

}  // namespace ormix
