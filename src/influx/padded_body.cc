// The reading of an answer's body: room and limit, inflating, cutting into lines.
#include "influx/padded_body.h"

#include <utility>

#include <fmt/format.h>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>

namespace ormix::influx {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

// Records why the inflater stopped, and fails the read.
bool inflate_failed(AnswerBody& body, InfluxDbError error, error_code& ec) {
  body.inflate_error = std::move(error);
  ec = boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence);
  return false;
}

// Makes room in `body` for `size` bytes and the padding.
bool grow(AnswerBody& body, std::size_t size, error_code& ec) {
  if (body.bytes.reserve(size + kBodyPadding)) return true;
  ec = http::error::buffer_overflow;
  return false;
}

}  // namespace

void AnswerBody::start(unsigned status, bool gzip_encoded,
                       const boost::optional<std::uint64_t>& length, error_code& ec) {
  const bool streamed = stream_lines && status / 100 == 2;
  if (streamed) lines.emplace(limit);
  // Streamed, each inflated piece is held to the limit, and each line (ChunkLines)
  if (accept_gzip && gzip_encoded) inflater.emplace(limit);
  if (streamed || !length) return;
  if (*length > limit) {
    too_large = true;
    ec = http::error::body_limit;
    return;
  }
  // An inflated body's size is not known beforehand
  if (!inflater) grow(*this, static_cast<std::size_t>(*length), ec);
}

bool AnswerBody::make_room(std::size_t n, error_code& ec) {
  if (lines || inflater) return true;
  if (bytes.size() + n > limit) {
    too_large = true;
    ec = http::error::body_limit;
    return false;
  }
  return grow(*this, bytes.size() + n, ec);
}

bool AnswerBody::take(const char* piece, std::size_t n, error_code& ec) {
  if (!lines) {
    if (!inflater) {
      bytes.append(piece, n);
      return true;
    }
    auto fed = inflater->feed(piece, n, bytes);
    if (fed) return true;
    // The inflater lets one byte past its limit out, to tell
    too_large = bytes.size() > limit;
    return inflate_failed(*this, std::move(fed.error()), ec);
  }

  // A streamed body: inflated first when gzip-encoded, then cut into lines
  if (inflater) {
    inflated.clear();
    auto fed = inflater->feed(piece, n, inflated);
    if (!fed) {
      too_large = inflated.size() > limit;
      return inflate_failed(*this, std::move(fed.error()), ec);
    }
    piece = inflated.data();
    n = inflated.size();
  }
  const ChunkLines::Fed fed = lines->feed(piece, n, ready);
  // A piece that inflated far beyond the usual gives its room back
  if (inflater) {
    inflated.clear();
    inflated.shrink(0);
  }
  switch (fed) {
    case ChunkLines::Fed::Ok: return true;
    case ChunkLines::Fed::TooLong:
      too_large = true;
      ec = http::error::body_limit;
      return false;
    case ChunkLines::Fed::OutOfMemory: ec = http::error::buffer_overflow; return false;
  }
  return true;
}

void AnswerBody::end(error_code& ec) {
  if (inflater) {
    if (auto ended = inflater->finish(); !ended) {
      inflate_failed(*this, std::move(ended.error()), ec);
      return;
    }
  }
  if (lines) lines->finish(ready);
}

BodyFailure AnswerBody::failure(std::string_view why) const {
  using Kind = BodyFailure::Kind;
  std::string message = inflate_error ? inflate_error->detail()
                                      : fmt::format("failed to read the answer's body: {}", why);
  if (too_large) return {Kind::TooLarge, std::move(message)};
  return {inflate_error ? Kind::Corrupt : Kind::Cut, std::move(message)};
}

}  // namespace ormix::influx
