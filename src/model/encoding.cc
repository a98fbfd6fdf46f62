// Conversion of stored encoding numbers.
#include "model/encoding.h"

namespace ormix {

Result<KnownEncoding> known_encoding_from_u64(std::uint64_t n) {
  if (n > static_cast<std::uint64_t>(KnownEncoding::ImageGif)) {
    return fail("Unknown encoding {}", n);
  }
  return static_cast<KnownEncoding>(n);
}

}  // namespace ormix
