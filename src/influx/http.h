// The HTTP/1.1 transport of the InfluxDB client: request URLs, and a pool of kept-alive
// connections (plain TCP or TLS) that sends one request at a time per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "influx/body.h"
#include "influx/error.h"

namespace ormix::influx {

// Where one request goes: the connection's origin and the request target.
struct RequestUrl {
  bool tls = false;         // https rather than http
  std::string host;         // the host name or address to connect to (IPv6 without brackets)
  std::uint16_t port = 0;   // the URL's port, else 80 or 443
  std::string host_header;  // the Host header: the URL's host and port as written
  std::string target;       // path and query string, percent-encoded, e.g. "/query?db=x&q=..."
};

// One query-string parameter, not yet encoded.
using UrlParam = std::pair<std::string_view, std::string_view>;

// Builds the URL of a request: `server_url` followed by `path` (plain concatenation, so a
// server URL ending in "/" gives a double slash), parsed as an absolute URL, with `params`
// percent-encoded into its query string in the given order (every byte but letters, digits
// and "-._~" is encoded, so "+" and "&" inside values survive). A text that does not parse
// gives UrlBuild; a scheme other than http and https, or an empty host, gives
// ConnectionFailed.
InfluxResult<RequestUrl> build_request_url(std::string_view server_url, std::string_view path,
                                           std::span<const UrlParam> params);

// One request to send.
struct HttpRequest {
  bool post = false;          // POST, else GET
  std::string authorization;  // the Authorization header's value; empty: no such header
  std::string content_type;   // the Content-Type header's value; empty: no such header
  std::string body;           // sent with a Content-Length; empty for GET
};

// The answer to a request.
struct HttpResponse {
  unsigned status = 0;
  // The body, as far as it was read. Its capacity leaves at least kBodyPadding spare bytes
  // after the data, so JSON parsers that read ahead can use it in place.
  Body body;
  // Set when the body could not be read whole (the HTTP layer's message).
  std::optional<std::string> body_error;
};

// Readable bytes that an answer body keeps beyond its size (simdjson's padding).
inline constexpr std::size_t kBodyPadding = 64;

// A pool of HTTP/1.1 connections, each used by one request at a time and kept open for the
// next request to the same origin. Copies share one pool; the pool and its idle connections
// close when the last copy and the last request in flight are gone. All I/O runs on the
// executor given at construction, whose execution context must outlive the pool.
//
// Thread-safe: any number of coroutines, on any threads, may send through one pool at once.
class HttpPool {
 public:
  // Connections open at the same time, idle or busy; further requests wait for a free one.
  static constexpr std::size_t kMaxConnections = 50;
  // Time allowed to connect, and from sending a request to receiving the head of its
  // answer; also the longest pause allowed while its body arrives. The limits of requests
  // in flight are checked once a second, so a request may fail up to a second after its own.
  static constexpr std::chrono::seconds kAnswerTimeout{60};
  // Largest answer body accepted.
  static constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 30;

  // Makes an empty pool. TLS connections verify the server's certificate against the
  // system's trust store (OpenSSL's default paths, so SSL_CERT_FILE applies) and its host
  // name.
  explicit HttpPool(boost::asio::any_io_executor executor);

  // Sends `request` to `url` on an idle connection (checked to be still open) or a new one,
  // and reads the whole answer. Every request carries Connection: keep-alive and no
  // User-Agent; redirections are returned like any other answer. When a request on a reused
  // connection fails before any byte of its answer arrived (the server had closed it), it
  // is sent once more on a new connection. Failures to connect, send or receive the head of
  // the answer, and time-outs, give ConnectionFailed; a failure while reading the body is
  // reported in the response's body_error. Cancellation through the awaiting coroutine's
  // cancellation slot stops the request promptly (ConnectionFailed) and closes its
  // connection.
  boost::asio::awaitable<InfluxResult<HttpResponse>> send(RequestUrl url,
                                                          HttpRequest request) const;

  // Connections opened so far by this pool.
  std::size_t connections_opened() const;

  // The shared state, defined with the transport's code.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ormix::influx
