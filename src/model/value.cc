// Payload slices and buffers.
#include "model/value.h"

#include <algorithm>

namespace ormix {

// Slices share ownership of an immutable vector and carry bounds, and a payload chains them while
// keeping a running length. Bounds are clamped on reading, not on construction, so lengths and
// joined content agree. Bytes are copied into a new vector only when several slices must become
// one run.
ZSlice ZSlice::from_bytes(std::vector<std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  return ZSlice{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), 0, size};
}

std::span<const std::uint8_t> ZSlice::bytes() const {
  if (!buffer) return {};
  const std::size_t size = buffer->size();
  const std::size_t first = std::min(start, size);
  const std::size_t last = std::clamp(end, first, size);
  return std::span<const std::uint8_t>(*buffer).subspan(first, last - first);
}

ZBuf::ZBuf(std::vector<std::uint8_t> bytes) { push_slice(ZSlice::from_bytes(std::move(bytes))); }

ZBuf ZBuf::from_string(std::string_view text) {
  return ZBuf(std::vector<std::uint8_t>(text.begin(), text.end()));
}

void ZBuf::push_slice(ZSlice slice) {
  // Measured before the move below, which leaves the slice without its buffer.
  len_ += slice.len();
  slices_.push_back(std::move(slice));
}

ContiguousBytes ZBuf::contiguous() const {
  if (slices_.empty()) return {};
  if (slices_.size() == 1) return ContiguousBytes(slices_.front().buffer, slices_.front().bytes());
  auto joined = std::make_shared<std::vector<std::uint8_t>>();
  joined->reserve(len_);
  for (const ZSlice& slice : slices_) {
    const auto bytes = slice.bytes();
    joined->insert(joined->end(), bytes.begin(), bytes.end());
  }
  // Taken before the move, and still valid after it: ownership changes hands but the vector stays
  // put.
  std::span<const std::uint8_t> view(*joined);
  return ContiguousBytes(std::move(joined), view);
}

}  // namespace ormix
