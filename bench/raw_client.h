// The baseline client of the benchmarks: one kept-alive HTTP/1.1 connection over plain TCP,
// one request at a time, with no pool, no retry and no decoding, so that a run through it
// costs the server the same requests as a run through the plug-in and the client next to
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace ormix::bench {

// The answer to one request: its status and body, or the text of the failure.
struct RawAnswer {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> error;  // set when no whole answer arrived

  // Whether the request succeeded: a whole answer with a 2xx status.
  bool ok() const { return !error && status >= 200 && status < 300; }
};

// One connection to `host`:`port` (an IP address), opened on first use and again after a
// failure. Not safe for concurrent use: one coroutine at a time.
class RawConnection {
 public:
  RawConnection(boost::asio::any_io_executor executor, std::string host, std::uint16_t port);

  // Sends a GET (or a POST with `body` of type `content_type`, when `post`) of `target` (path
  // and encoded query string) and reads the whole answer.
  boost::asio::awaitable<RawAnswer> send(bool post, std::string target,
                                         std::string_view content_type = {}, std::string body = {});

  // Connections opened so far.
  std::size_t connects() const { return connects_; }

 private:
  std::string host_;
  std::uint16_t port_;
  std::string host_header_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  std::size_t connects_ = 0;
};

}  // namespace ormix::bench
