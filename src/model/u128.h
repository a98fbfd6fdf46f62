// The unsigned 128-bit integer of point times and clock identifiers, and its decimal text.
#pragma once

#include <string>

namespace ormix {

using u128 = unsigned __int128;

// Decimal digits of `v`, without sign or leading zeros ("0" for zero).
inline std::string to_decimal(u128 v) {
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out(static_cast<std::size_t>(n), '0');
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = digits[n - 1 - i];
  return out;
}

}  // namespace ormix
