// Base64 encoding and strict decoding.
#include "model/base64.h"

#include <array>

namespace ormix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, indexed by byte value and built at compile time: `A` gives 0, `/` gives
// 63, and a byte outside the alphabet, `=` included, keeps -1.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  // The bound 64 leaves out the literal's terminating NUL, so a NUL byte in the text is refused
  // too.
  for (int i = 0; i < 64; ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left, and the bits they don't fill are zero. `f` (0x66) gives n =
  // 0x660000, symbols 25 and 32, hence `Zg==`.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid input length {}", text.size());
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group; elsewhere `=` goes to the table and is refused, as in
    // `Zg==Zg==`. `Z===` has pad 2, so its second character fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::int8_t v = 0;
      if (j >= 4 - static_cast<std::size_t>(pad)) {
        if (c != '=')
          return fail("Invalid byte {}, offset {}.",
                      static_cast<int>(static_cast<unsigned char>(c)), i + j);
      } else {
        v = kValues[static_cast<unsigned char>(c)];
        if (v < 0)
          return fail("Invalid byte {}, offset {}.",
                      static_cast<int>(static_cast<unsigned char>(c)), i + j);
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits below the last whole byte must be zero, so that each byte string has one accepted text:
    // `Zh==` gives n = 0x661000, whose low 16 bits are 0x1000.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      return fail("Invalid last symbol {}, offset {}.",
                  static_cast<int>(static_cast<unsigned char>(text[i + 3 - pad])), i + 3 - pad);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace ormix
