// Gzip compression for tests that feed or serve compressed answers.
#pragma once

#include <string>
#include <string_view>

namespace ormix::testing {

// `text` compressed as one gzip member (RFC 1952), as a server sends it.
std::string gzip(std::string_view text);

}  // namespace ormix::testing
