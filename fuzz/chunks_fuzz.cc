// Fuzz entry point of the chunked read answers: the input, after a first byte giving the size
// of the pieces it arrives in, is cut into lines by ChunkLines and each line decoded as an
// envelope. Besides never crashing, the lines must be those of a plain split at '\n' (without
// a '\r' before it, blank lines left out), whatever the pieces, each with its padding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "influx/decode.h"
#include "influx/decode_chunks.h"

namespace {

using ormix::influx::Body;
using ormix::influx::ChunkLines;
using ormix::influx::kBodyPadding;
using ormix::influx::StatementResults;

using ormix::fuzz::FuzzRow;

// The lines of `text` split the plain way.
std::vector<std::string> plain_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) out.emplace_back(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  ChunkLines splitter(1 << 20);
  std::vector<Body> lines;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t n = std::min(piece, text.size() - at);
    FUZZ_CHECK(splitter.feed(text.data() + at, n, lines) == ChunkLines::Fed::Ok);
  }
  splitter.finish(lines);

  const std::vector<std::string> expected = plain_lines(text);
  FUZZ_CHECK(lines.size() == expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].view() == expected[i]);
    FUZZ_CHECK(lines[i].capacity() - lines[i].size() >= kBodyPadding);
    auto results = StatementResults::parse(std::move(lines[i]));
    if (!results) continue;
    while (!results->empty()) (void)results->decode_next<FuzzRow>();
  }
  return 0;
}
