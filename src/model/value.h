// Sample values: the payload buffer (a chain of shared byte slices), the Value that pairs a
// payload with its Encoding, and the kind of a sample.
//
// Buffers are immutable once shared: slices and payloads are values whose copies share the
// bytes, safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "model/encoding.h"

namespace ormix {

// A run of bytes [start, end) of a shared buffer. A slice whose bounds fall outside its buffer
// reads as the part inside it; a slice without buffer reads as empty.
struct ZSlice {
  std::shared_ptr<const std::vector<std::uint8_t>> buffer;
  std::size_t start = 0;
  std::size_t end = 0;

  // A slice covering all of `bytes`.
  static ZSlice from_bytes(std::vector<std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const;
  std::size_t len() const { return bytes().size(); }
};

// A payload seen as one contiguous run of bytes. Keeps the bytes alive on its own: a view into
// the payload's only slice, or a buffer of its own holding the concatenation of several.
class ContiguousBytes {
 public:
  ContiguousBytes() = default;
  ContiguousBytes(std::shared_ptr<const std::vector<std::uint8_t>> owner,
                  std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  std::span<const std::uint8_t> bytes_;
};

// A payload: an ordered list of slices and their total length. Empty (no slice), single (one
// slice) or multiple (several slices).
class ZBuf {
 public:
  // An empty payload, without slice.
  ZBuf() = default;
  // One slice covering `bytes` (also when `bytes` is empty).
  explicit ZBuf(std::vector<std::uint8_t> bytes);
  // One slice holding a copy of the bytes of `text`.
  static ZBuf from_string(std::string_view text);

  // Appends `slice` after the others.
  void push_slice(ZSlice slice);

  // The total length in bytes.
  std::size_t len() const { return len_; }
  // The slices in order.
  std::span<const ZSlice> slices() const { return slices_; }
  // The bytes as one run: empty without slice, the slice's own bytes (no copy) with one, the
  // concatenation in a new buffer with several.
  ContiguousBytes contiguous() const;

 private:
  std::vector<ZSlice> slices_;
  std::size_t len_ = 0;
};

// A payload with its encoding.
struct Value {
  ZBuf payload;
  Encoding encoding;

  Value() = default;
  // `payload` with the default encoding.
  explicit Value(ZBuf payload) : payload(std::move(payload)) {}
  Value(ZBuf payload, Encoding encoding)
      : payload(std::move(payload)), encoding(std::move(encoding)) {}
};

// The kind of a sample: a put (the default) or a delete.
enum class SampleKind : std::uint8_t { Put = 0, Delete = 1 };

}  // namespace ormix
