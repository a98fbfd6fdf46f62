// The InfluxDB client's HTTP transport on Boost.Beast: connections over TCP or TLS, the
// bounded pool of kept-alive connections, and one request/answer exchange. The answers' body
// type is in influx/padded_body.h, the progress window's watchdog in influx/watchdog.h.
#include "influx/http.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "influx/padded_body.h"
#include "influx/watchdog.h"
#include "model/error.h"

namespace ormix::influx {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto use_result = net::as_tuple(net::use_awaitable);

std::unexpected<InfluxDbError> connection_error(std::string detail) {
  return std::unexpected(InfluxDbError::connection_failed(std::move(detail)));
}

// The text of a failed I/O step, with the two outcomes that Asio words poorly in plain terms;
// a time-out shows `window`, in seconds when it is whole ones.
std::string describe(const error_code& ec,
                     std::chrono::milliseconds window = HttpPool::kAnswerTimeout) {
  if (ec == beast::error::timeout) {
    if (window.count() % 1000 == 0)
      return fmt::format("timed out after {} s", window.count() / 1000);
    return fmt::format("timed out after {} ms", window.count());
  }
  if (ec == net::error::operation_aborted) return "request cancelled";
  return ec.message();
}

// The text of a failed step of the exchange that `watch` registered: a time-out once its
// window ran out, whatever error that caused.
std::string describe(const Watchdog::Watch& watch, const error_code& ec) {
  return describe(watch.expired() ? error_code(beast::error::timeout) : ec, watch.window());
}

// What a socket holds for reading, looked at without waiting or taking it.
enum class Peek { Nothing, Bytes, Closed };

Peek peek(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peek::Bytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Peek::Nothing;
  return Peek::Closed;
}

// The bound that a group of pools shares (HttpPool::kMaxConnections): requests in flight and
// connections open, across every pool of the group. Thread-safe.
struct PoolGroup {
  PoolGroup(const net::any_io_executor& executor, std::size_t limit)
      : limit(limit), slots(executor, limit) {
    for (std::size_t i = 0; i < limit; ++i) slots.try_send(error_code{});
  }

  const std::size_t limit;
  // One message per request that may still be in flight: taken before a request, given back
  // after it, so that at most `limit` requests are in flight and further ones wait.
  net::experimental::concurrent_channel<void(error_code)> slots;
  // The connections open: idle, in use or being opened. Rises under `mutex` only, and never
  // past `limit`; falls as each connection closes (Place).
  std::atomic<std::size_t> open{0};
  // Guards `members` and the idle connections of every member.
  std::mutex mutex;
  std::vector<HttpPool::Impl*> members;
};

// One connection's place among the open ones of its group, given back when it is dropped.
class Place {
 public:
  Place() = default;
  explicit Place(std::shared_ptr<PoolGroup> group) : group_(std::move(group)) {}
  Place(Place&& other) noexcept = default;
  Place& operator=(Place&& other) noexcept {
    release();
    group_ = std::move(other.group_);
    return *this;
  }
  ~Place() { release(); }

 private:
  void release() {
    if (group_) group_->open.fetch_sub(1, std::memory_order_acq_rel);
    group_.reset();
  }
  std::shared_ptr<PoolGroup> group_;
};

// One connection to an origin: a TCP stream, wrapped in TLS for https.
struct Connection {
  Connection(const net::any_io_executor& executor, Place place)
      : place(std::move(place)), plain(executor) {}

  beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // True when the connection can carry another request: nothing left unread and the server
  // has neither closed it nor sent anything unasked.
  bool still_open() {
    if (buffer.size() != 0 || !tcp().socket().is_open()) return false;
    return peek(tcp().socket().native_handle()) == Peek::Nothing;
  }

  // First, so that it is given back after the socket has closed
  Place place;
  std::optional<beast::tcp_stream> plain;                      // until TLS takes it over
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;  // https only
  beast::flat_buffer buffer;                                   // bytes read past the last answer
  std::string origin;                                          // "http://host:port"
  std::string request_head;  // the head of the request in flight, its room kept for the next
  std::chrono::steady_clock::time_point idle_since;  // when it went back to the pool
};

std::string origin_of(const RequestUrl& url) {
  char port[8];
  const auto [end, ec] = std::to_chars(port, port + sizeof port, url.port);
  std::string origin;
  origin.reserve(url.host.size() + 16);
  origin.append(url.tls ? "https://" : "http://").append(url.host).append(1, ':');
  origin.append(port, ec == std::errc() ? end : port);
  return origin;
}

// The outcome of one request/answer exchange on one connection.
struct Exchange {
  InfluxResult<HttpResponse> result = connection_error("no answer");
  bool keep_alive = false;        // the connection may carry the next request
  bool nothing_received = false;  // failed before any byte of the answer, not by time-out
};

// What the exchanges of one pool moved, for tests and benchmarks.
struct Traffic {
  std::atomic<std::uint64_t> received{0};      // bytes of answers, heads and bodies as sent
  std::atomic<std::uint64_t> gzip_answers{0};  // answers whose body came gzip-encoded
};

// Sends what the socket `fd` takes of `head` then `body` without waiting, and returns the
// number of bytes it took (0 when it took none or failed: the caller's writes find out why).
std::size_t send_now(int fd, std::string_view head, std::string_view body) {
  iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                     {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = body.empty() ? 1 : 2;
  const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A request as it goes on the wire: its head (request line and headers, up to the blank line
// that ends them) and its body.
struct RequestText {
  std::string_view head;
  std::string_view body;
  bool accept_gzip = false;  // the head asks for a gzip-encoded answer
  std::uint64_t body_limit = kMaxBodyBytes;
};

// Hands the lines of a streamed answer that the last read completed to `sink`, in order, the
// window standing still meanwhile; false once the sink stopped the answer.
net::awaitable<bool> hand_over(std::vector<Body>& ready, const LineSink& sink,
                               Watchdog::Watch& limit, HttpResponse& response) {
  struct Paused {
    explicit Paused(Watchdog::Watch& watch) : watch(watch) { watch.pause(true); }
    ~Paused() { watch.pause(false); }
    Watchdog::Watch& watch;
  };
  std::vector<Body> lines = std::move(ready);
  ready.clear();
  for (Body& line : lines) {
    ++response.lines;
    Paused paused(limit);
    if (!co_await sink(std::move(line))) {
      response.stopped = true;
      co_return false;
    }
  }
  co_return true;
}

// Sends `request` on `stream`, each piece that goes out counting as progress of `limit`, and
// returns the failure of the write that failed, if one did.
template <class Stream>
net::awaitable<error_code> send_request(Stream& stream, int fd, const RequestText& request,
                                        Watchdog::Watch& limit) {
  const std::size_t total = request.head.size() + request.body.size();
  std::size_t sent = 0;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // Over plain TCP, what the socket takes at once goes out without a round through the event
    // loop; the rest, and any failure, are left to the writes below.
    sent = send_now(fd, request.head, request.body);
    limit.moved(sent);
  }
  error_code write_ec;
  while (sent < total && !write_ec) {
    const std::size_t in_head = std::min(sent, request.head.size());
    const std::array<net::const_buffer, 2> pieces{net::buffer(request.head.substr(in_head)),
                                                  net::buffer(request.body.substr(sent - in_head))};
    auto [ec, written] = co_await stream.async_write_some(pieces, use_result);
    limit.moved(written);
    sent += written;
    write_ec = ec;
  }
  co_return write_ec;
}

// The room kept in a connection's buffer for the reads of an answer's body, once it has had
// one: a read takes up to this much of what has arrived.
constexpr std::size_t kBodyReadBytes = 64 * 1024;

// Sets `parser` up for the answer to `request`, its body cut into lines for a sink when
// `lines` (PaddedBody holds a body read whole to the request's limit, and each line to it).
void expect_answer(http::response_parser<PaddedBody>& parser, const RequestText& request,
                   bool lines) {
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);
  AnswerBody& body = parser.get().body();
  body.accept_gzip = request.accept_gzip;
  body.limit = request.body_limit;
  body.stream_lines = lines;
}

// Reads the body of the answer whose head `parser` has read into `response`, as long as it
// keeps coming within the window of `limit`, handing the lines of a streamed one to `sink` as
// they complete; a failure ends up in response.body_failure.
template <class Stream>
net::awaitable<void> read_body(Stream& stream, beast::flat_buffer& buffer,
                               http::response_parser<PaddedBody>& parser, Watchdog::Watch& limit,
                               Traffic& traffic, const LineSink* sink, HttpResponse& response) {
  // Beast reads no more than the buffer's free room (at least 512 bytes) at a time: without
  // room, a 13 MB answer took 25,000 reads of about 500 bytes, each its own system call
  if (!parser.is_done()) buffer.reserve(kBodyReadBytes);
  while (!parser.is_done()) {
    auto [body_ec, body_bytes] = co_await http::async_read_some(stream, buffer, parser, use_result);
    limit.moved(body_bytes);
    traffic.received.fetch_add(body_bytes, std::memory_order_relaxed);
    AnswerBody& read = parser.get().body();
    if (!read.ready.empty() && !co_await hand_over(read.ready, *sink, limit, response)) co_return;
    if (body_ec) {
      response.body_failure = read.failure(describe(limit, body_ec));
      co_return;
    }
  }
}

// The exchange that failed at a step: `step` failed with `ec`. `nothing_received` when no
// byte of the answer had come: unless the window ran out or the request was cancelled, a
// request on a reused connection may then go once more on a new one.
Exchange failed(std::string_view step, const error_code& ec, const Watchdog::Watch& limit,
                bool nothing_received) {
  Exchange out;
  out.nothing_received =
      nothing_received && !limit.expired() && ec != net::error::operation_aborted;
  out.result = connection_error(fmt::format("{}: {}", step, describe(limit, ec)));
  return out;
}

// The exchange whose answer `parser` read into `response`, whose request went out whole when
// `sent_whole`.
Exchange answered(http::response_parser<PaddedBody>& parser, HttpResponse response,
                  const Watchdog::Watch& limit, Traffic& traffic, bool sent_whole) {
  AnswerBody& read = parser.get().body();
  if (read.inflater) traffic.gzip_answers.fetch_add(1, std::memory_order_relaxed);
  response.streamed = read.lines.has_value();
  Exchange out;
  // A socket shut down at the last moment, or a request not sent whole, cannot carry another
  out.keep_alive = !response.body_failure && sent_whole && parser.is_done() &&
                   parser.keep_alive() && !limit.expired() && !response.stopped;
  response.body = std::move(read.bytes);
  if (!response.body.reserve(response.body.size() + kBodyPadding)) {
    out.result = connection_error("out of memory for the answer's body");
    return out;
  }
  out.result = std::move(response);
  return out;
}

// Sends `request` on `stream` and reads its answer; with a `sink`, a 2xx answer's body goes
// to it line by line (HttpPool::send_lines). `tcp` is the stream's lowest layer.
template <class Stream>
net::awaitable<Exchange> exchange(Stream& stream, beast::tcp_stream& tcp,
                                  beast::flat_buffer& buffer, const RequestText& request,
                                  Watchdog& watchdog, Traffic& traffic,
                                  const LineSink* sink = nullptr) {
  const int fd = tcp.socket().native_handle();
  Watchdog::Watch limit(watchdog, fd);

  // Send the request
  const error_code write_ec = co_await send_request(stream, fd, request, limit);
  // A server may answer a request that it will not take whole (413 for too large a body)
  // and close: over plain TCP, its answer may still be read. After a failed TLS write the
  // session cannot be read any more.
  const bool answered_early = std::is_same_v<Stream, beast::tcp_stream> && write_ec &&
                              !limit.expired() && write_ec != net::error::operation_aborted &&
                              (buffer.size() != 0 || peek(fd) == Peek::Bytes);
  if (write_ec && !answered_early) {
    co_return failed("failed to send the request", write_ec, limit, true);
  }

  // Read the head of the answer
  http::response_parser<PaddedBody> parser;
  expect_answer(parser, request, sink != nullptr);
  auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, use_result);
  limit.moved(head_bytes);
  traffic.received.fetch_add(head_bytes, std::memory_order_relaxed);
  if (head_ec && answered_early) {
    co_return failed("failed to send the request", write_ec, limit, false);
  }
  if (head_ec) {
    co_return failed("failed to receive the answer", head_ec, limit,
                     !parser.got_some() && buffer.size() == 0);
  }

  // Read the body
  HttpResponse response;
  response.status = parser.get().result_int();
  co_await read_body(stream, buffer, parser, limit, traffic, sink, response);
  co_return answered(parser, std::move(response), limit, traffic, !write_ec);
}

}  // namespace

struct HttpPool::Impl : std::enable_shared_from_this<HttpPool::Impl> {
  // A pool in `group`, or in a group of its own when it is null.
  Impl(net::any_io_executor executor, TlsFiles tls_files, std::chrono::milliseconds window,
       std::chrono::milliseconds idle_limit, std::shared_ptr<PoolGroup> group)
      : executor(std::move(executor)),
        group(group ? std::move(group)
                    : std::make_shared<PoolGroup>(this->executor, kMaxConnections)),
        watchdog(std::make_shared<Watchdog>(this->executor, window, kMinProgressBytes)),
        idle_limit(idle_limit),
        tls_files(std::move(tls_files)) {
    std::lock_guard lock(this->group->mutex);
    this->group->members.push_back(this);
  }

  ~Impl() {
    // Closed under the lock, so that the group never counts a connection that is neither idle
    // nor in use (see take_place)
    std::lock_guard lock(group->mutex);
    std::erase(group->members, this);
    idle.clear();
  }

  // The TLS settings, made on first use (loading the trust store takes a while); null with
  // `tls_error` set when they cannot be made.
  ssl::context* tls_context() {
    std::call_once(tls_once, [this] {
      auto context = make_tls_client_context(tls_files);
      if (!context) {
        tls_error = std::move(context.error());
        return;
      }
      tls = std::move(*context);
    });
    return tls.get();
  }

  // Takes the newest idle connection to `origin` that is still open, or returns null; the
  // older ones are left to age out.
  std::unique_ptr<Connection> take_idle(const std::string& origin) {
    while (true) {
      std::unique_ptr<Connection> found;
      {
        std::lock_guard lock(group->mutex);
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
          if ((*it)->origin == origin) {
            found = std::move(*it);
            idle.erase(std::next(it).base());
            break;
          }
        }
      }
      if (!found || found->still_open()) return found;
    }
  }

  // Keeps `connection` for a later request, and starts the sweep of idle connections unless
  // it runs.
  void put_idle(std::unique_ptr<Connection> connection) {
    connection->idle_since = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(group->mutex);
      idle.push_back(std::move(connection));
      if (sweeping) return;
      sweeping = true;
    }
    const auto tick =
        std::clamp(idle_limit / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    net::co_spawn(executor, sweep(weak_from_this(), tick), net::detached);
  }

  // A place for one more connection in the group: a free one, or, when the group's
  // connections are all open, that of the connection idle the longest in any of its pools,
  // which is closed; none when the group has neither. Called by a request that holds a slot and
  // no connection: then fewer than `limit` connections are in use, so when all are open, one is
  // idle (every connection that leaves the idle ones for good is closed under the lock).
  std::optional<Place> take_place() {
    std::unique_ptr<Connection> oldest;
    {
      std::lock_guard lock(group->mutex);
      if (group->open.load(std::memory_order_acquire) < group->limit) {
        group->open.fetch_add(1, std::memory_order_acq_rel);
        return Place(group);
      }
      Impl* owner = nullptr;
      for (Impl* member : group->members) {
        if (member->idle.empty()) continue;
        if (!owner || member->idle.front()->idle_since < owner->idle.front()->idle_since) {
          owner = member;
        }
      }
      if (!owner) return std::nullopt;
      oldest = std::move(owner->idle.front());
      owner->idle.erase(owner->idle.begin());
    }
    // Its place goes to the new connection, its socket closes now
    Place place = std::move(oldest->place);
    oldest.reset();
    return place;
  }

  // Closes the idle connections past the idle limit and those that the server closed or sent
  // anything on; false, once none is left, when the sweep stops.
  bool sweep_idle() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(group->mutex);
    std::erase_if(idle, [&](const std::unique_ptr<Connection>& connection) {
      return now - connection->idle_since >= idle_limit || !connection->still_open();
    });
    if (!idle.empty()) return true;
    sweeping = false;
    return false;
  }

  // Runs sweep_idle every `tick` while the pool lives and has idle connections.
  static net::awaitable<void> sweep(std::weak_ptr<Impl> weak, std::chrono::milliseconds tick) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
      timer.expires_after(tick);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      auto pool = weak.lock();
      if (!pool || !pool->sweep_idle()) co_return;
    }
  }

  // Opens a connection to `url`'s origin within the time limit, in `place`.
  net::awaitable<InfluxResult<std::unique_ptr<Connection>>> open(const RequestUrl& url,
                                                                 Place place) {
    auto connection = std::make_unique<Connection>(executor, std::move(place));
    connection->origin = origin_of(url);
    std::string where = fmt::format("{}:{}", url.host, url.port);

    // Look up the host, unless it is an address already
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto address = net::ip::make_address(url.host, ec);
    if (!ec) {
      endpoints.emplace_back(address, url.port);
    } else {
      tcp::resolver resolver(executor);
      auto [resolve_ec, results] =
          co_await resolver.async_resolve(url.host, std::to_string(url.port), use_result);
      if (resolve_ec) {
        co_return connection_error(
            fmt::format("failed to resolve {}: {}", url.host, describe(resolve_ec)));
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    bool host_is_address = !ec;

    // Connect to the first endpoint that answers
    const auto window = watchdog->window();
    connection->plain->expires_after(window);
    auto [connect_ec, endpoint] = co_await connection->plain->async_connect(endpoints, use_result);
    if (connect_ec) {
      co_return connection_error(
          fmt::format("failed to connect to {}: {}", where, describe(connect_ec, window)));
    }
    ++opened;
    connection->plain->expires_never();
    connection->plain->socket().set_option(tcp::no_delay(true), ec);
    if (!url.tls) co_return connection;

    // Shake hands, checking the certificate and the host name
    ssl::context* context = tls_context();
    if (!context) co_return connection_error(tls_error);
    connection->secure.emplace(std::move(*connection->plain), *context);
    connection->plain.reset();
    auto& stream = *connection->secure;
    if (!host_is_address && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
      co_return connection_error(fmt::format("cannot set the TLS server name for {}", where));
    }
    stream.set_verify_mode(ssl::verify_peer, ec);
    if (ec) co_return connection_error(fmt::format("cannot set up TLS: {}", ec.message()));
    // OpenSSL checks the host name or address itself, so that a certificate for another host
    // fails with a result of its own (X509_V_ERR_HOSTNAME_MISMATCH), told apart from the others
    X509_VERIFY_PARAM* verify = SSL_get0_param(stream.native_handle());
    const int named = host_is_address ? X509_VERIFY_PARAM_set1_ip_asc(verify, url.host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(verify, url.host.c_str(), 0);
    if (named != 1) co_return connection_error(fmt::format("cannot set up TLS for {}", where));
    beast::get_lowest_layer(stream).expires_after(window);  // the handshake's limit
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_result);
    if (handshake_ec) {
      // A certificate that failed verification: why, and what fixes it
      std::string why =
          describe_verify_failure(SSL_get_verify_result(stream.native_handle()), url.host);
      co_return connection_error(fmt::format("TLS handshake with {} failed: {}{}{}", where,
                                             describe(handshake_ec, window),
                                             why.empty() ? "" : ": ", why));
    }
    beast::get_lowest_layer(stream).expires_never();
    co_return connection;
  }

  net::any_io_executor executor;
  std::shared_ptr<PoolGroup> group;
  std::atomic<std::size_t> opened{0};
  Traffic traffic;
  std::shared_ptr<Watchdog> watchdog;
  const std::chrono::milliseconds idle_limit;

  TlsFiles tls_files;
  std::once_flag tls_once;
  std::unique_ptr<ssl::context> tls;
  std::string tls_error;

  // Guarded by group->mutex: the idle connections, the newest last, and whether the sweep runs.
  std::vector<std::unique_ptr<Connection>> idle;
  bool sweeping = false;
};

namespace {

// A slot of a pool's group taken for a request, given back when the request is over.
class Slot {
 public:
  explicit Slot(std::shared_ptr<HttpPool::Impl> pool) : pool_(std::move(pool)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { pool_->group->slots.try_send(error_code{}); }

 private:
  std::shared_ptr<HttpPool::Impl> pool_;
};

// Writes the head of `request` to `url` into `out` (its former text dropped, its room kept):
// the request line, Host, Connection: keep-alive, the optional headers, and a Content-Length
// for a POST or a body, then the blank line.
void write_request_head(std::string& out, const RequestUrl& url, const HttpRequest& request) {
  struct Header {
    std::string_view name;
    std::string_view value;
  };
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request.body.size());
  const bool length = request.post || !request.body.empty();
  const std::array<Header, 6> headers{{
      {"Host", url.host_header},
      {"Connection", "keep-alive"},
      {"Authorization", request.authorization},
      {"Content-Type", request.content_type},
      {"Accept-Encoding", request.accept_gzip ? "gzip" : ""},
      {"Content-Length", length && ec == std::errc() ? std::string_view(digits, end) : ""},
  }};
  std::size_t size = url.target.size() + 16;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  out.clear();
  out.reserve(size);
  out.append(request.post ? "POST " : "GET ").append(url.target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers) {
    if (value.empty()) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
}

// Sends `request` through `pool` as HttpPool::send describes (send_lines with a `sink`).
net::awaitable<InfluxResult<HttpResponse>> send_through(std::shared_ptr<HttpPool::Impl> pool,
                                                        RequestUrl url, HttpRequest request,
                                                        const LineSink* sink = nullptr) {
  // Take a free slot of the group, or wait for one
  if (!pool->group->slots.try_receive([](error_code) {})) {
    auto [slot_ec] = co_await pool->group->slots.async_receive(use_result);
    if (slot_ec) co_return connection_error("request cancelled");
  }
  Slot slot(pool);

  std::string origin = origin_of(url);
  bool new_connection_only = false;
  while (true) {
    // Take a connection that is still open, or open one
    std::unique_ptr<Connection> connection;
    if (!new_connection_only) connection = pool->take_idle(origin);
    bool reused = connection != nullptr;
    if (!connection) {
      std::optional<Place> place = pool->take_place();
      while (!place) {
        // Not expected (see take_place); should it come, a moment later rather than past the bound
        net::steady_timer pause(pool->executor, std::chrono::milliseconds(1));
        co_await pause.async_wait(use_result);
        place = pool->take_place();
      }
      auto opened = co_await pool->open(url, std::move(*place));
      if (!opened) co_return forward_error(opened);
      connection = std::move(*opened);
    }

    // Exchange the request and its answer
    write_request_head(connection->request_head, url, request);
    const RequestText text{connection->request_head, request.body, request.accept_gzip,
                           request.body_limit};
    Exchange done;
    if (connection->secure) {
      done = co_await exchange(*connection->secure, connection->tcp(), connection->buffer, text,
                               *pool->watchdog, pool->traffic, sink);
    } else {
      done = co_await exchange(*connection->plain, connection->tcp(), connection->buffer, text,
                               *pool->watchdog, pool->traffic, sink);
    }

    // A reused connection that the server had closed: once more on a new one
    if (!done.result && reused && done.nothing_received) {
      new_connection_only = true;
      continue;
    }
    if (done.keep_alive) pool->put_idle(std::move(connection));
    co_return std::move(done.result);
  }
}

}  // namespace

HttpPool::HttpPool(boost::asio::any_io_executor executor, TlsFiles tls_files,
                   std::chrono::milliseconds window, std::chrono::milliseconds idle_limit)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(tls_files), window, idle_limit,
                                   nullptr)) {}

std::chrono::milliseconds HttpPool::window() const { return impl_->watchdog->window(); }

std::chrono::milliseconds HttpPool::idle_limit() const { return impl_->idle_limit; }

HttpPool HttpPool::on_executor(boost::asio::any_io_executor executor) const {
  return HttpPool(std::make_shared<Impl>(std::move(executor), impl_->tls_files, window(),
                                         impl_->idle_limit, impl_->group));
}

boost::asio::awaitable<InfluxResult<HttpResponse>> HttpPool::send(RequestUrl url,
                                                                  HttpRequest request) const {
  return guarded(send_through(impl_, std::move(url), std::move(request)));
}

boost::asio::awaitable<InfluxResult<HttpResponse>> HttpPool::send_lines(RequestUrl url,
                                                                        HttpRequest request,
                                                                        LineSink sink) const {
  auto op = [](std::shared_ptr<Impl> pool, RequestUrl url, HttpRequest request,
               LineSink sink) -> net::awaitable<InfluxResult<HttpResponse>> {
    co_return co_await send_through(std::move(pool), std::move(url), std::move(request), &sink);
  };
  return guarded(op(impl_, std::move(url), std::move(request), std::move(sink)));
}

InfluxDbError connection_failed_from(const std::exception& e) {
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) {
    return InfluxDbError::connection_failed(describe(system->code()));
  }
  return InfluxDbError::connection_failed(e.what());
}

std::size_t HttpPool::connections_opened() const { return impl_->opened.load(); }

std::uint64_t HttpPool::bytes_received() const {
  return impl_->traffic.received.load(std::memory_order_relaxed);
}

std::uint64_t HttpPool::gzip_answers() const {
  return impl_->traffic.gzip_answers.load(std::memory_order_relaxed);
}

}  // namespace ormix::influx
