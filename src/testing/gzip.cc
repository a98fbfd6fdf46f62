// Gzip compression with zlib's deflate.
#include "testing/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace ormix::testing {

std::string gzip(std::string_view text) {
  z_stream z{};
  // Window bits of 15 give a 32 KiB window; the added 16 selects a gzip header and trailer instead
  // of zlib's own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Asked after deflateInit2, since the bound depends on the stream's settings; it leaves room for
  // one Z_FINISH call to end the stream.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

std::string gzip_zeros(std::uint64_t size) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  const std::string zeros(std::size_t{64} << 10, '\0');
  std::string out;
  char piece[16384];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    const std::uint64_t given = std::min<std::uint64_t>(size, zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(given);
    // The piece that uses up `size` ends the stream: 100000 goes in as 65536, then 34464 with
    // Z_FINISH. A size of 0 finishes at once.
    const int flush = given == size ? Z_FINISH : Z_NO_FLUSH;
    // A filled `piece` may mean that more output is pending, so deflate runs until it leaves room,
    // having then taken all its input.
    do {
      z.next_out = reinterpret_cast<Bytef*>(piece);
      z.avail_out = sizeof piece;
      status = deflate(&z, flush);
      if (status == Z_STREAM_ERROR) {
        deflateEnd(&z);
        throw std::runtime_error("deflate failed");
      }
      out.append(piece, sizeof piece - z.avail_out);
    } while (z.avail_out == 0);
    size -= given - z.avail_in;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace ormix::testing
