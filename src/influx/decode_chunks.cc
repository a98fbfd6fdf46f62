// Cutting chunked read answers into their lines.
#include "influx/decode_chunks.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ormix::influx {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

ChunkLines::Fed ChunkLines::feed(const char* bytes, std::size_t n, std::vector<Body>& lines) {
  if (failed_) return Fed::TooLong;
  while (n > 0) {
    const void* found = std::memchr(bytes, '\n', n);
    const std::size_t take =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes) : n;
    // A new line takes the room of the last one at once, lines of one answer being alike,
    // but no more than kMaxHint: one line far longer than the usual makes the next no larger
    if (line_.capacity() == 0 && !line_.reserve(std::min(last_size_, kMaxHint) + kBodyPadding)) {
      failed_ = true;
      return Fed::OutOfMemory;
    }
    if (line_.size() + take > limit_) {
      failed_ = true;
      return Fed::TooLong;
    }
    if (!line_.reserve(line_.size() + take + kBodyPadding) || !line_.append(bytes, take)) {
      failed_ = true;
      return Fed::OutOfMemory;
    }
    if (!found) break;
    complete(lines);
    bytes += take + 1;
    n -= take + 1;
  }
  return Fed::Ok;
}

void ChunkLines::finish(std::vector<Body>& lines) {
  if (!failed_) complete(lines);
}

void ChunkLines::complete(std::vector<Body>& lines) {
  std::size_t end = line_.size();
  while (end > 0 && line_.data()[end - 1] == '\r') --end;
  bool blank = true;
  for (std::size_t i = 0; i < end && blank; ++i) blank = is_blank(line_.data()[i]);
  if (blank) {
    line_.clear();
    return;
  }
  line_.truncate(end);
  // A long line gives back the room that its growth left beyond it
  line_.shrink(kBodyPadding);
  last_size_ = line_.size();
  lines.push_back(std::move(line_));
  line_ = Body();
}

}  // namespace ormix::influx
