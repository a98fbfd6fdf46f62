// The HTTP/1.1 transport of the InfluxDB client: a pool of kept-alive connections (plain TCP
// or TLS) that sends one request at a time per connection, to URLs made by influx/url.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "influx/body.h"
#include "influx/error.h"
#include "influx/tls.h"
#include "influx/url.h"

namespace ormix::influx {

// The largest answer body that a request takes by default (HttpRequest::body_limit); for a
// streamed answer, the largest line.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 30;

// One request to send.
struct HttpRequest {
  bool post = false;          // POST, else GET
  std::string authorization;  // the Authorization header's value; empty: no such header
  std::string content_type;   // the Content-Type header's value; empty: no such header
  bool accept_gzip = false;   // sends Accept-Encoding: gzip, and inflates a gzip-encoded answer
  std::string body;           // sent with a Content-Length; empty for GET
  // The largest answer body taken, inflated (or line of a streamed answer): smaller for an
  // answer that cannot be large, so that a hostile one costs little.
  std::uint64_t body_limit = kMaxBodyBytes;
};

// The answer to a request.
struct HttpResponse {
  unsigned status = 0;
  // The body, as far as it was read. Its capacity leaves at least kBodyPadding spare bytes
  // after the data, so JSON parsers that read ahead can use it in place.
  Body body;
  // Set when the body could not be read whole: why, and the message that tells it.
  std::optional<BodyFailure> body_failure;
  // With HttpPool::send_lines: whether the body went to the sink line by line rather than
  // into `body` (a 2xx answer), the lines it was given, and whether it stopped the answer.
  bool streamed = false;
  std::size_t lines = 0;
  bool stopped = false;
};

// Takes one line of an answer that HttpPool::send_lines streams; gives false to end the
// answer there.
using LineSink = std::function<boost::asio::awaitable<bool>(Body line)>;

// A pool of HTTP/1.1 connections, each used by one request at a time and kept open for the
// next request to the same origin, for up to an idle limit. Copies share one pool; the pool
// and its idle connections close when the last copy and the last request in flight are gone.
// All I/O runs on the executor given at construction, whose execution context must outlive the
// pool. The pools made from one pool by on_executor form a group that shares one bound of
// kMaxConnections.
//
// Thread-safe: any number of coroutines, on any threads, may send through one pool at once.
class HttpPool {
 public:
  // Connections open at the same time across a group of pools (this one and those made from it
  // by on_executor), idle or busy, and requests in flight through them; further requests wait
  // for a free one. A request that needs a new connection while the group's are all open (some
  // idle in another pool of the group, or to another origin) closes the one idle the longest.
  static constexpr std::size_t kMaxConnections = 50;
  // How long a connection stays idle before the pool closes it: below the idle limits that
  // servers and proxies commonly set (60 s and more), so that they rarely close one just as a
  // request goes out on it, and so that a burst of requests leaves no connections open for
  // good once it is over. Idle connections are looked at about once a second (a quarter of
  // the limit when that is shorter, 10 ms at least): those past the limit, and those that the
  // server has closed (a restarted server's) or sent anything unasked on, are closed then, so
  // that none lingers half-closed.
  static constexpr std::chrono::seconds kIdleLimit{30};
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

  // Makes an empty pool. TLS connections verify the server's certificate against the
  // system's trust store (OpenSSL's default paths, so SSL_CERT_FILE applies) and the
  // authority of `tls_files`, and its host name, and show the client certificate of
  // `tls_files` to a server that asks for one. The settings are made at the first TLS
  // connection (make_tls_client_context); when they cannot be, every TLS request fails with
  // ConnectionFailed and that text.
  // `window` replaces kAnswerTimeout as the pool's window (and the limit to connect and to
  // shake hands); the time-out text then shows it ("timed out after 5 s", "after 500 ms").
  // `idle_limit` replaces kIdleLimit. The pool starts a group of its own.
  explicit HttpPool(boost::asio::any_io_executor executor, TlsFiles tls_files = {},
                    std::chrono::milliseconds window = kAnswerTimeout,
                    std::chrono::milliseconds idle_limit = kIdleLimit);

  // Sends `request` to `url` on an idle connection (checked to be still open) or a new one,
  // and reads the whole answer. Every request carries Connection: keep-alive and no
  // User-Agent; redirections are returned like any other answer. When a request on a reused
  // connection fails before any byte of its answer arrived (the server had closed it), it
  // is sent once more on a new connection. A server that answers before it has taken the
  // whole request and then closes the connection (a 413 for too large a body) has its answer
  // returned, over plain TCP, when its bytes are there after the failed send. Failures to
  // connect, send or receive the head of the answer, and time-outs, give ConnectionFailed; a
  // failure while reading the body is reported in the response's body_failure. A request with
  // accept_gzip carries Accept-Encoding: gzip, and a gzip-encoded answer to it (Content-Encoding:
  // gzip) is inflated as its pieces arrive, the window counting the compressed bytes; any other
  // answer is read as it comes. Cancellation through the awaiting coroutine's
  // cancellation slot stops the request promptly (ConnectionFailed) and closes its
  // connection.
  boost::asio::awaitable<InfluxResult<HttpResponse>> send(RequestUrl url,
                                                          HttpRequest request) const;

  // Sends `request` as send() does, but hands the body of a 2xx answer to `sink` one line at a
  // time as it arrives (cut by ChunkLines, after inflating a gzip-encoded body), each line
  // with kBodyPadding spare bytes: the next bytes are read only once the sink has taken the
  // line, so at most the line being received is held here. Lines are held to the request's
  // body_limit each, the whole body to nothing. The window stands still while the sink holds a
  // line. A sink giving false ends the answer there (`stopped`) and closes the connection; a
  // failure reading the body comes after the lines before it, in body_failure. The body of any
  // other answer is read whole into the response.
  boost::asio::awaitable<InfluxResult<HttpResponse>> send_lines(RequestUrl url, HttpRequest request,
                                                                LineSink sink) const;

  // Connections opened so far by this pool.
  std::size_t connections_opened() const;
  // Bytes of answers received so far by this pool, heads and bodies as they came over the
  // connection (compressed when they were), TLS records aside.
  std::uint64_t bytes_received() const;
  // Answers received so far whose body was gzip-encoded and inflated.
  std::uint64_t gzip_answers() const;

  // The window this pool was made with.
  std::chrono::milliseconds window() const;
  // The idle limit this pool was made with.
  std::chrono::milliseconds idle_limit() const;

  // A new, empty pool with this pool's TLS files, window and idle limit, whose I/O runs on
  // `executor` (whose execution context must outlive it), in this pool's group: its
  // connections and requests count within the same kMaxConnections as this pool's.
  HttpPool on_executor(boost::asio::any_io_executor executor) const;

  // The shared state, defined with the transport's code.
  struct Impl;

 private:
  explicit HttpPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<Impl> impl_;
};

// The ConnectionFailed error of an exception that escaped a request (its coroutine was
// cancelled, memory ran out): "request cancelled" for a cancellation, "timed out after N s"
// for a time-out, the message of any other system error's code, else the exception's what().
InfluxDbError connection_failed_from(const std::exception& e);

// Runs `op` and turns an exception that escapes it into its ConnectionFailed error
// (connection_failed_from), so that no exception leaves a request.
template <class T>
boost::asio::awaitable<InfluxResult<T>> guarded(boost::asio::awaitable<InfluxResult<T>> op) {
  std::optional<InfluxDbError> failure;
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    failure = connection_failed_from(e);
  }
  co_return std::unexpected(std::move(*failure));
}

}  // namespace ormix::influx
