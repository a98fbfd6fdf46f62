// PaddedBody: the Beast body type of the transport's answers (influx/http.h). Not used by
// anything else; tested by feeding a parser bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "influx/body.h"
#include "influx/decode_chunks.h"
#include "influx/error.h"
#include "influx/gzip.h"

namespace ormix::influx {

// An answer's body as it is read. The request's settings go in before the parser reads the
// head; the bytes, or the lines, and how the reading ended come out. Not thread-safe.
struct AnswerBody {
  // Set before reading: whether the request asked for gzip, its body_limit (for a streamed
  // answer, each line's), and whether the body of a 2xx answer is to be cut into lines.
  bool accept_gzip = false;
  std::uint64_t limit = 0;
  bool stream_lines = false;

  // The body read whole, with kBodyPadding spare bytes after the data; inflated when it came
  // gzip-encoded to a request that asked for gzip.
  Body bytes;
  bool too_large = false;                      // the body, or a line, passed `limit`
  std::optional<GzipInflater> inflater;        // a gzip-encoded answer to such a request
  std::optional<InfluxDbError> inflate_error;  // why the inflater stopped
  // A streamed answer: its splitter, the lines completed and waiting for their reader, and an
  // inflated piece on its way to the splitter.
  std::optional<ChunkLines> lines;
  std::vector<Body> ready;
  Body inflated;

  // Takes the head: `status`, whether the answer says it is gzip-encoded, and the body's
  // length when the head gives one. Fails (body_limit) for a length past the limit.
  void start(unsigned status, bool gzip_encoded, const boost::optional<std::uint64_t>& length,
             boost::beast::error_code& ec);
  // Makes room for `n` more bytes of a plain body read whole, past which it would pass the
  // limit (body_limit) or the memory could not be had (buffer_overflow); nothing for the
  // other bodies. False on failure.
  bool make_room(std::size_t n, boost::beast::error_code& ec);
  // Takes the next `n` bytes that came: appended, inflated or cut into lines. False on failure:
  // past the limit (body_limit), not inflated (illegal_byte_sequence, inflate_error set), or
  // out of memory (buffer_overflow).
  bool take(const char* bytes, std::size_t n, boost::beast::error_code& ec);
  // Ends the body: fails when a gzip-encoded one is cut short, and completes the last line.
  void end(boost::beast::error_code& ec);

  // Why the body was not read whole, once a read failed with the text `why`: past its limit,
  // not inflated, or cut short.
  BodyFailure failure(std::string_view why) const;
};

// The Beast body type of an answer read into an AnswerBody, whose Body keeps kBodyPadding
// spare bytes of room beyond the data, so that the finished body is never copied to make room.
// A gzip-encoded answer to a request that asked for one is inflated into it as its pieces
// arrive, the inflated size held to the request's limit like a plain body's; the body of a 2xx
// answer to a streamed request is cut into lines (ChunkLines), each held to the limit.
struct PaddedBody {
  using value_type = AnswerBody;

  class reader {
   public:
    // Made with the parser, before the head is read: the head is looked at in init.
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& head, value_type& body) : body_(body) {
      if constexpr (!isRequest && std::is_same_v<Fields, boost::beast::http::fields>) {
        head_ = &head;
      }
    }

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      const bool gzip = head_ && boost::beast::iequals(
                                     (*head_)[boost::beast::http::field::content_encoding], "gzip");
      body_.start(head_ ? head_->result_int() : 0, gzip, length, ec);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      const std::size_t n = boost::asio::buffer_size(buffers);
      if (!body_.make_room(n, ec)) return 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        if (!body_.take(static_cast<const char*>(b.data()), b.size(), ec)) return 0;
      }
      return n;
    }

    void finish(boost::beast::error_code& ec) {
      ec = {};
      body_.end(ec);
    }

   private:
    const boost::beast::http::response_header<>* head_ = nullptr;
    value_type& body_;
  };
};

}  // namespace ormix::influx
