// GzipInflater on zlib's inflate, writing straight into the Body's room.
#include "influx/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>

namespace ormix::influx {
namespace {

// Room made in the output before each inflation step, at the least.
constexpr std::size_t kStepRoom = std::size_t{64} << 10;

// zlib's 15-bit window, read with the gzip wrapper only.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

struct GzipInflater::Stream {
  z_stream z{};
  bool ready = false;  // inflateInit2 succeeded

  Stream() { ready = inflateInit2(&z, kGzipWindowBits) == Z_OK; }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
};

GzipInflater::GzipInflater(std::uint64_t limit)
    : stream_(std::make_unique<Stream>()), limit_(limit) {}
GzipInflater::GzipInflater(GzipInflater&&) noexcept = default;
GzipInflater& GzipInflater::operator=(GzipInflater&&) noexcept = default;
GzipInflater::~GzipInflater() = default;

InfluxResult<void> GzipInflater::failure(std::string detail) {
  failed_ = InfluxDbError::response_decoding(
      fmt::format("the answer's gzip-compressed body cannot be inflated: {}", detail));
  return std::unexpected(*failed_);
}

InfluxResult<void> GzipInflater::feed(const char* bytes, std::size_t n, Body& out) {
  if (failed_) return std::unexpected(*failed_);
  if (!stream_->ready) return failure("zlib cannot start (out of memory)");
  z_stream& z = stream_->z;
  bytes_in_ += n;
  while (n > 0) {
    if (!in_member_ && members_ > 0 && inflateReset(&z) != Z_OK) {
      return failure("zlib cannot start the next member");
    }
    in_member_ = true;
    if (out.size() > limit_) {
      return failure(fmt::format("it inflates past {} bytes", limit_));
    }
    if (out.capacity() - out.size() < kStepRoom && !out.reserve(out.size() + kStepRoom)) {
      return failure("out of memory for the inflated body");
    }
    // One byte past the limit may come out, to tell a body of exactly the limit from a larger
    const std::uint64_t allowed = limit_ - out.size() + 1;
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>({out.capacity() - out.size(), allowed, UINT_MAX}));
    const std::size_t given = std::min<std::size_t>(n, UINT_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    z.avail_in = static_cast<uInt>(given);
    z.next_out = reinterpret_cast<Bytef*>(out.spare());
    z.avail_out = static_cast<uInt>(room);
    const int status = inflate(&z, Z_NO_FLUSH);
    const std::size_t used = given - z.avail_in;
    out.extend(room - z.avail_out);
    bytes += used;
    n -= used;
    switch (status) {
      case Z_OK: break;
      case Z_STREAM_END:
        in_member_ = false;
        ++members_;
        break;
      case Z_BUF_ERROR:  // no progress: only when the output is full at the limit
        if (out.size() <= limit_) return failure("zlib made no progress");
        break;
      case Z_MEM_ERROR: return failure("out of memory");
      default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        return failure(z.msg ? z.msg : "the data is corrupt");
    }
  }
  if (out.size() > limit_) return failure(fmt::format("it inflates past {} bytes", limit_));
  return {};
}

InfluxResult<void> GzipInflater::finish() const {
  if (failed_) return std::unexpected(*failed_);
  if (in_member_) {
    return std::unexpected(InfluxDbError::response_decoding(
        "the answer's gzip-compressed body cannot be inflated: it ends before its last member "
        "does (cut short)"));
  }
  return {};
}

}  // namespace ormix::influx
