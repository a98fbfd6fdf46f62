// The chunked form of read answers: with `chunked=true`, InfluxDB 1.x answers a read statement
// with one JSON object a line, each an envelope as StatementResults::parse reads it holding the
// next part of the answer (up to `chunk_size` rows of a series, a series cut across lines
// marked "partial": true, statement results in order). ChunkLines cuts such an answer into its
// lines as its bytes arrive, each then decoded on its own with StatementResults::parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "influx/body.h"

namespace ormix::influx {

// Cuts a byte stream into lines at each '\n' as its pieces come, holding only the line being
// received. Lines that hold only blanks (spaces, tabs, '\r') are left out, and a line keeps no
// '\r' before its '\n'. Not thread-safe; move-only.
class ChunkLines {
 public:
  // Room that a new line takes at once, before its bytes come: the size of the last line, up to
  // this (Body::kMappedFrom, past which a line grows in place). A completed line keeps its
  // bytes and kBodyPadding spare ones, so that it parses in place, and gives back the rest of a
  // larger room (Body::shrink).
  static constexpr std::size_t kMaxHint = Body::kMappedFrom;

  // A splitter refusing lines longer than `line_limit` bytes.
  explicit ChunkLines(std::uint64_t line_limit) : limit_(line_limit) {}

  enum class Fed { Ok, TooLong, OutOfMemory };

  // Takes the next `n` bytes of the stream, appending each line that they complete to `lines`.
  // TooLong once the line being received passes the limit, OutOfMemory when its room cannot be
  // had; the splitter then takes nothing more.
  Fed feed(const char* bytes, std::size_t n, std::vector<Body>& lines);

  // Ends the stream: appends a last line that no '\n' ended.
  void finish(std::vector<Body>& lines);

  // Bytes of the line being received.
  std::size_t pending() const { return line_.size(); }

 private:
  // Moves the line received so far to `lines`, unless blank.
  void complete(std::vector<Body>& lines);

  Body line_;
  std::uint64_t limit_;
  std::size_t last_size_ = 0;  // of the last line completed
  bool failed_ = false;
};

}  // namespace ormix::influx
