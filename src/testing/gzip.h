// Gzip compression for tests that feed or serve compressed answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ormix::testing {

// `text` compressed as one gzip member (RFC 1952), as a server sends it.
std::string gzip(std::string_view text);

// `size` zero bytes compressed as one gzip member (about a thousandth of their size: a
// "decompression bomb"), made without holding them.
std::string gzip_zeros(std::uint64_t size);

}  // namespace ormix::testing
