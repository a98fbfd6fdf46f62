// Base64 text of byte strings (RFC 4648, standard alphabet, with padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"

namespace ormix {

// The padded base64 text of `bytes`.
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes of padded base64 `text`. Fails, naming the offending position, on a character
// outside the alphabet, a length that is not a multiple of 4, misplaced padding, or non-zero
// bits after the last encoded byte.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ormix
