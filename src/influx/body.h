// Body: the buffer that holds an answer's body, the padding kept after the bytes of one, and
// why one was not read whole (BodyFailure).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ormix::influx {

// Readable bytes that an answer's body, or a line of a streamed answer, keeps after its data
// (capacity() - size()), so that simdjson, which reads ahead, parses it in place without a
// copy (decode.cc checks that it is simdjson's padding at least).
inline constexpr std::size_t kBodyPadding = 64;

// A byte buffer that grows without copying once it is large. Up to kMappedFrom bytes of room
// it lives on the heap; beyond, in memory mapped from the system, which grows in place and goes
// back to the system when the body is released. So a large answer costs about its own size and
// no more: a growing std::string would copy itself at each doubling, and the heap would keep
// the room of the earlier steps after they were freed. Room beyond the size is readable (it
// reads as zero in mapped memory), for parsers that read ahead. Move-only.
class Body {
 public:
  // Room from which a body lives in mapped memory.
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

  Body() = default;
  // A copy of `text`.
  explicit Body(std::string_view text);
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // Makes room for `n` bytes in all, at least doubling the room when it grows. False when the
  // system refuses the memory; the contents stay as they were.
  bool reserve(std::size_t n);
  // Appends `n` bytes from `bytes`, making room first; false (and nothing appended) when the
  // room cannot be made.
  bool append(const char* bytes, std::size_t n);

  // The room after the data (capacity() - size() bytes), for a producer that writes in place
  // (an inflater), then counts what it wrote with extend.
  char* spare() { return data_ + size_; }
  // Counts `n` bytes written into spare() as data; `n` must not pass capacity() - size().
  void extend(std::size_t n) { size_ += n; }
  // Keeps the first `n` bytes (at most size()) and the room.
  void truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
  // Empties the body, keeping its room.
  void clear() { size_ = 0; }
  // Gives the room beyond size() + `spare` bytes (page-rounded) back to the system when the
  // body lives in mapped memory: a large body grown by doubling holds up to twice its size.
  // The bytes, and at least `spare` bytes of room after them, stay where they are.
  void shrink(std::size_t spare);

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is mapped memory rather than the heap's
};

// Why an answer's body was not read whole, and the message that tells it; influx/answer.h says
// what each gives a caller.
struct BodyFailure {
  enum class Kind {
    Cut,       // the connection failed or the window ran out first: the HTTP layer's message
    Corrupt,   // a gzip-encoded body could not be inflated: the inflater's message
    TooLarge,  // the body (inflated), or a line of a streamed one, passed the request's limit
  };
  Kind kind = Kind::Cut;
  std::string message;

  bool operator==(const BodyFailure&) const = default;
};

}  // namespace ormix::influx
