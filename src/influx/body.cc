// Body's memory: the heap while small, then mapped memory grown with mremap.
#include "influx/body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ormix::influx {
namespace {

// Rounds up to whole pages: with 4096-byte pages, 4096 stays 4096 and 4097 becomes 8192. The page
// size is asked of the system once and kept.
std::size_t page_rounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

Body::Body(std::string_view text) {
  if (!text.empty() && append(text.data(), text.size())) return;
  // A constructor cannot return append's false, so refused memory is thrown. Empty text allocates
  // nothing and leaves data_ null.
  if (!text.empty()) throw std::bad_alloc();
}

Body::Body(Body&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    // The old memory must go before data_ is overwritten, or nothing would point to it any more.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

Body::~Body() { release(); }

void Body::release() noexcept {
  // mapped_ decides how the memory is given back, and capacity_ must be the exact length of the
  // mapping for munmap to cover all of it.
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

bool Body::reserve(std::size_t n) {
  if (n <= capacity_) return true;
  std::size_t room = std::max(n, capacity_ * 2);
  if (room < kMappedFrom) {
    void* grown = std::realloc(data_, room);
    if (!grown) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = room;
    return true;
  }
  room = page_rounded(room);
  if (mapped_) {
    // A failed mremap leaves the old mapping valid, so the fields change only after the check.
    void* grown = ::mremap(data_, capacity_, room, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = room;
    return true;
  }
  void* mapped = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return false;
  // The one copy on the way from heap to mapping; later growth remaps pages instead.
  if (size_ != 0) std::memcpy(mapped, data_, size_);
  std::free(data_);
  data_ = static_cast<char*>(mapped);
  capacity_ = room;
  mapped_ = true;
  return true;
}

void Body::shrink(std::size_t spare) {
  if (!mapped_) return;
  // The floor of kMappedFrom keeps a nearly empty body mapped, so mapped_ stays true.
  const std::size_t room = page_rounded(std::max(size_ + spare, kMappedFrom));
  if (room >= capacity_) return;
  // Shrinking a mapping leaves it in place
  if (::mremap(data_, capacity_, room, 0) == MAP_FAILED) return;
  capacity_ = room;
}

bool Body::append(const char* bytes, std::size_t n) {
  if (n == 0) return true;
  if (!reserve(size_ + n)) return false;
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

}  // namespace ormix::influx
