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
#include "influx/tls.h"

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
// and "-._~" is encoded, so "+" and "&" inside values survive). UrlBuild when the text does
// not parse whole as an absolute URL (a host followed by anything but a port and a path
// beginning with "/", such as "http://127.0.0.1.:8086"), when its port is not a number from
// 1 to 65535, or when it holds user information ("user:password@host"), which is never sent:
// accounts travel only in the Authorization header. A scheme other than http and https, or an
// empty host, gives ConnectionFailed. No error text shows any part of the URL.
InfluxResult<RequestUrl> build_request_url(std::string_view server_url, std::string_view path,
                                           std::span<const UrlParam> params);

// Whether every request on `server_url` can be built: fails as build_request_url does for
// the statement path, without any parameter.
InfluxResult<void> check_server_url(std::string_view server_url);

// Whether `server_url` holds user information: an "@" in its authority, the text after
// "scheme://" up to the first "/", "?" or "#". Read on the text itself, so a URL that does
// not parse whole is judged too.
bool has_user_info(std::string_view server_url);

// One request to send.
struct HttpRequest {
  bool post = false;          // POST, else GET
  std::string authorization;  // the Authorization header's value; empty: no such header
  std::string content_type;   // the Content-Type header's value; empty: no such header
  bool accept_gzip = false;   // sends Accept-Encoding: gzip, and inflates a gzip-encoded answer
  std::string body;           // sent with a Content-Length; empty for GET
};

// The answer to a request.
struct HttpResponse {
  unsigned status = 0;
  // The body, as far as it was read. Its capacity leaves at least kBodyPadding spare bytes
  // after the data, so JSON parsers that read ahead can use it in place.
  Body body;
  // Set when the body could not be read whole (the HTTP layer's message), or, with
  // body_corrupt, when a gzip-encoded body could not be inflated (the inflater's message).
  std::optional<std::string> body_error;
  bool body_corrupt = false;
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
  // Time allowed to connect and to shake hands; and the window over which a request in
  // flight must make progress: it fails (ConnectionFailed, "timed out after 60 s") once a
  // whole window passes in which fewer than kMinProgressBytes of the request and its answer
  // moved, from sending the request to the end of the answer's body. So the head of the answer
  // must come within the window after the request went out, and an answer trickling a byte at a
  // time ends there too, while a large answer over a slow but steady link arrives whole. The
  // requests in flight are checked once a second, so a request may fail up to a second after
  // its window.
  static constexpr std::chrono::seconds kAnswerTimeout{60};
  // Bytes that must move, sent or received, within each window for a request to go on (a
  // transfer slower than about 17 bytes a second fails).
  static constexpr std::uint64_t kMinProgressBytes = 1024;
  // Largest answer body accepted.
  static constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 30;

  // Makes an empty pool. TLS connections verify the server's certificate against the
  // system's trust store (OpenSSL's default paths, so SSL_CERT_FILE applies) and the
  // authority of `tls_files`, and its host name, and show the client certificate of
  // `tls_files` to a server that asks for one. The settings are made at the first TLS
  // connection (make_tls_client_context); when they cannot be, every TLS request fails with
  // ConnectionFailed and that text.
  explicit HttpPool(boost::asio::any_io_executor executor, TlsFiles tls_files = {});

  // Sends `request` to `url` on an idle connection (checked to be still open) or a new one,
  // and reads the whole answer. Every request carries Connection: keep-alive and no
  // User-Agent; redirections are returned like any other answer. When a request on a reused
  // connection fails before any byte of its answer arrived (the server had closed it), it
  // is sent once more on a new connection. A server that answers before it has taken the
  // whole request and then closes the connection (a 413 for too large a body) has its answer
  // returned, over plain TCP, when its bytes are there after the failed send. Failures to
  // connect, send or receive the head of the answer, and time-outs, give ConnectionFailed; a
  // failure while reading the body is reported in the response's body_error. A request with
  // accept_gzip carries Accept-Encoding: gzip, and a gzip-encoded answer to it (Content-Encoding:
  // gzip) is inflated as its pieces arrive, the window counting the compressed bytes; any other
  // answer is read as it comes. Cancellation through the awaiting coroutine's
  // cancellation slot stops the request promptly (ConnectionFailed) and closes its
  // connection.
  boost::asio::awaitable<InfluxResult<HttpResponse>> send(RequestUrl url,
                                                          HttpRequest request) const;

  // Connections opened so far by this pool.
  std::size_t connections_opened() const;
  // Bytes of answers received so far by this pool, heads and bodies as they came over the
  // connection (compressed when they were), TLS records aside.
  std::uint64_t bytes_received() const;
  // Answers received so far whose body was gzip-encoded and inflated.
  std::uint64_t gzip_answers() const;

  // The window in force: kAnswerTimeout, unless a test shortened it.
  static std::chrono::seconds answer_timeout();
  // For tests only: sets the window of every pool of the process, for the requests and
  // connections started from now on; a zero or negative limit restores kAnswerTimeout.
  static void set_answer_timeout_for_tests(std::chrono::seconds limit);

  // The shared state, defined with the transport's code.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// For tests only: shortens the window of every pool of the process (set_answer_timeout_for_tests)
// for the life of this object.
class ScopedAnswerTimeout {
 public:
  explicit ScopedAnswerTimeout(std::chrono::seconds limit) {
    HttpPool::set_answer_timeout_for_tests(limit);
  }
  ScopedAnswerTimeout(const ScopedAnswerTimeout&) = delete;
  ScopedAnswerTimeout& operator=(const ScopedAnswerTimeout&) = delete;
  ~ScopedAnswerTimeout() { HttpPool::set_answer_timeout_for_tests(std::chrono::seconds(0)); }
};

}  // namespace ormix::influx
