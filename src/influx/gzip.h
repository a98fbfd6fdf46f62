// GzipInflater: inflates a gzip-compressed answer body piece by piece, as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "influx/body.h"
#include "influx/error.h"

namespace ormix::influx {

// Inflates a gzip stream (RFC 1952) fed in pieces of any size, appending the inflated bytes to
// a Body as they come out, so that a compressed answer never sits whole in memory beside its
// inflated form. Members that follow one another (as `cat a.gz b.gz` makes) inflate one after
// the other. The inflated size is bounded: a stream that would inflate past the limit fails,
// so a small body cannot fill the memory (a "decompression bomb"). Every failure is a
// ResponseDecoding error whose text says what is wrong with the compressed body. After a
// failure, further calls fail the same way. Not thread-safe; move-only.
class GzipInflater {
 public:
  // An inflater whose output may grow to `limit` bytes.
  explicit GzipInflater(std::uint64_t limit);
  GzipInflater(GzipInflater&&) noexcept;
  GzipInflater& operator=(GzipInflater&&) noexcept;
  ~GzipInflater();

  // Inflates the next `n` compressed bytes into `out`, whose room grows as needed. Fails when
  // the bytes are not gzip data, when the output would pass the limit, and when the memory
  // cannot be had; what was inflated before the failing piece stays in `out`.
  InfluxResult<void> feed(const char* bytes, std::size_t n, Body& out);

  // Checks that the bytes fed so far end a gzip member: fails for a stream cut short. A
  // stream fed no bytes at all counts as an empty body.
  InfluxResult<void> finish() const;

  // Compressed bytes fed so far, and gzip members that ended.
  std::uint64_t bytes_in() const { return bytes_in_; }
  std::size_t members() const { return members_; }

 private:
  struct Stream;

  InfluxResult<void> failure(std::string detail);

  std::unique_ptr<Stream> stream_;
  std::uint64_t limit_;
  std::uint64_t bytes_in_ = 0;
  std::size_t members_ = 0;
  bool in_member_ = false;               // a member has begun and not ended
  std::optional<InfluxDbError> failed_;  // the failure that ended the stream
};

}  // namespace ormix::influx
