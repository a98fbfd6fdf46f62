// Conversion of stored encoding numbers.
#include "model/encoding.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ormix {
namespace {

// The names of the known encodings, by number.
constexpr std::array<std::string_view, 21> kNames = {
    "",
    "application/octet-stream",
    "application/custom",
    "text/plain",
    "application/properties",
    "application/json",
    "application/sql",
    "application/integer",
    "application/float",
    "application/xml",
    "application/xhtml+xml",
    "application/x-www-form-urlencoded",
    "text/json",
    "text/html",
    "text/xml",
    "text/css",
    "text/csv",
    "text/javascript",
    "image/jpeg",
    "image/png",
    "image/gif",
};

// Texts of different length are unequal. The lambda takes unsigned char because std::tolower is
// undefined for negative char values other than EOF.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

Result<KnownEncoding> known_encoding_from_u64(std::uint64_t n) {
  // Compared in 64 bits before the cast narrows to one byte; otherwise 256 would turn into 0,
  // which is Empty.
  if (n > static_cast<std::uint64_t>(KnownEncoding::ImageGif)) {
    return fail("Unknown encoding {}", n);
  }
  return static_cast<KnownEncoding>(n);
}

// at() throws std::out_of_range for a value cast from a number above 20.
std::string_view encoding_name(KnownEncoding e) { return kNames.at(to_u8(e)); }

std::optional<KnownEncoding> known_encoding_from_name(std::string_view name) {
  // kNames[0] is empty too, so without this check an empty name would match it and return Empty.
  if (name.empty()) return std::nullopt;
  for (std::size_t n = 0; n < kNames.size(); ++n) {
    if (equal_ignoring_case(kNames[n], name)) return static_cast<KnownEncoding>(n);
  }
  return std::nullopt;
}

}  // namespace ormix
