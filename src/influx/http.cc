// The InfluxDB client's HTTP transport on Boost.Beast: request URLs, connections over TCP or
// TLS, the bounded pool of kept-alive connections, and one request/answer exchange.
#include "influx/http.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

namespace ormix::influx {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto use_result = net::as_tuple(net::use_awaitable);

std::unexpected<InfluxDbError> connection_error(std::string detail) {
  return std::unexpected(InfluxDbError::connection_failed(std::move(detail)));
}

// The text of a failed I/O step, with the two outcomes that Asio words poorly in plain terms.
std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) {
    return fmt::format("timed out after {} s", HttpPool::kAnswerTimeout.count());
  }
  if (ec == net::error::operation_aborted) return "request cancelled";
  return ec.message();
}

// The time limits of the exchanges in flight through one pool. Each exchange registers its
// socket with a deadline, which it moves on as its answer arrives; a task that wakes once a
// second while any exchange is registered shuts the socket of every exchange past its deadline
// down, so that its pending step fails at once. A timer per step would cost two system calls
// on every request (arming it and cancelling it); this costs none, and the limit holds to the
// second.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(net::any_io_executor executor) : executor_(std::move(executor)) {}

  // The registration of one exchange, for its whole length. The socket must stay open until
  // the registration is dropped.
  class Watch {
   public:
    Watch(Watchdog& dog, int fd) : dog_(dog), fd_(fd) { dog_.add(this); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { dog_.remove(this); }

    // Allows the next step the whole limit, from now.
    void renew() {
      std::lock_guard lock(dog_.mutex_);
      deadline_ = std::chrono::steady_clock::now() + HttpPool::kAnswerTimeout;
    }

    // Whether the limit ran out (and the socket was shut down).
    bool expired() const {
      std::lock_guard lock(dog_.mutex_);
      return expired_;
    }

    // The text of a failed step: a time-out once the limit ran out, whatever error it caused.
    std::string describe(const error_code& ec) const {
      return influx::describe(expired() ? error_code(beast::error::timeout) : ec);
    }

   private:
    friend class Watchdog;
    Watchdog& dog_;
    const int fd_;
    std::chrono::steady_clock::time_point deadline_ =
        std::chrono::steady_clock::now() + HttpPool::kAnswerTimeout;  // guarded by dog_.mutex_
    bool expired_ = false;                                            // guarded by dog_.mutex_
  };

 private:
  static constexpr auto kTick = std::chrono::seconds(1);

  void add(Watch* watch) {
    std::lock_guard lock(mutex_);
    watches_.push_back(watch);
    if (running_) return;
    running_ = true;
    net::co_spawn(executor_, run(weak_from_this()), net::detached);
  }

  void remove(Watch* watch) {
    std::lock_guard lock(mutex_);
    std::erase(watches_, watch);
  }

  // Shuts down the sockets past their deadlines; false once nothing was registered for two
  // ticks in a row, when the task ends.
  bool check(int& idle_ticks) {
    std::lock_guard lock(mutex_);
    if (watches_.empty()) {
      if (++idle_ticks < 2) return true;
      running_ = false;
      return false;
    }
    idle_ticks = 0;
    const auto now = std::chrono::steady_clock::now();
    for (Watch* watch : watches_) {
      if (!watch->expired_ && now >= watch->deadline_) {
        watch->expired_ = true;
        ::shutdown(watch->fd_, SHUT_RDWR);
      }
    }
    return true;
  }

  static net::awaitable<void> run(std::weak_ptr<Watchdog> weak) {
    net::steady_timer timer(co_await net::this_coro::executor);
    int idle_ticks = 0;
    for (;;) {
      timer.expires_after(kTick);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      auto dog = weak.lock();
      if (!dog || !dog->check(idle_ticks)) co_return;
    }
  }

  net::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<Watch*> watches_;  // guarded by mutex_
  bool running_ = false;         // guarded by mutex_: whether the task runs
};

// An answer's body read into a Body that keeps kBodyPadding spare bytes of room beyond the
// data, so the finished body is never copied to make room.
struct PaddedBody {
  using value_type = Body;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > HttpPool::kBodyLimit) {
        ec = http::error::body_limit;
        return;
      }
      grow(static_cast<std::size_t>(*length), ec);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = net::buffer_size(buffers);
      ec = {};
      grow(body_.size() + n, ec);
      if (ec) return 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // Makes room for `size` bytes and the padding.
    void grow(std::size_t size, error_code& ec) {
      if (!body_.reserve(size + kBodyPadding)) ec = http::error::buffer_overflow;
    }

    value_type& body_;
  };
};

// One connection to an origin: a TCP stream, wrapped in TLS for https.
struct Connection {
  explicit Connection(const net::any_io_executor& executor) : plain(executor) {}

  beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // True when the connection can carry another request: nothing left unread and the server
  // has neither closed it nor sent anything unasked.
  bool still_open() {
    if (buffer.size() != 0 || !tcp().socket().is_open()) return false;
    char byte;
    ssize_t n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::optional<beast::tcp_stream> plain;                   // until TLS takes it over
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;  // https only
  beast::flat_buffer buffer;                                // bytes read past the last answer
  std::string origin;                                       // "http://host:port"
};

std::string origin_of(const RequestUrl& url) {
  return fmt::format("{}://{}:{}", url.tls ? "https" : "http", url.host, url.port);
}

// The outcome of one request/answer exchange on one connection.
struct Exchange {
  InfluxResult<HttpResponse> result = connection_error("no answer");
  bool keep_alive = false;        // the connection may carry the next request
  bool nothing_received = false;  // failed before any byte of the answer, not by time-out
};

// Sends `request` on `stream` and reads its answer.
template <class Stream>
net::awaitable<Exchange> exchange(Stream& stream, beast::tcp_stream& tcp,
                                  beast::flat_buffer& buffer,
                                  const http::request<http::string_body>& request,
                                  Watchdog& watchdog) {
  Exchange out;

  // Send the request; the head of its answer must follow within the limit
  Watchdog::Watch limit(watchdog, tcp.socket().native_handle());
  auto [write_ec, written] = co_await http::async_write(stream, request, use_result);
  if (write_ec) {
    out.nothing_received = !limit.expired() && write_ec != net::error::operation_aborted;
    out.result =
        connection_error(fmt::format("failed to send the request: {}", limit.describe(write_ec)));
    co_return out;
  }

  // Read the head of the answer
  http::response_parser<PaddedBody> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(HttpPool::kBodyLimit);
  auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, use_result);
  if (head_ec) {
    out.nothing_received = !parser.got_some() && buffer.size() == 0 &&
                           !limit.expired() && head_ec != net::error::operation_aborted;
    out.result =
        connection_error(fmt::format("failed to receive the answer: {}", limit.describe(head_ec)));
    co_return out;
  }

  // Read the body; each pause in its arrival may last up to the limit
  HttpResponse response;
  response.status = parser.get().result_int();
  while (!parser.is_done()) {
    limit.renew();
    auto [body_ec, body_bytes] = co_await http::async_read_some(stream, buffer, parser, use_result);
    if (body_ec) {
      response.body_error =
          fmt::format("failed to read the answer's body: {}", limit.describe(body_ec));
      break;
    }
  }
  // A socket shut down at the last moment cannot carry another request
  out.keep_alive =
      !response.body_error && parser.is_done() && parser.keep_alive() && !limit.expired();
  response.body = std::move(parser.get().body());
  if (!response.body.reserve(response.body.size() + kBodyPadding)) {
    out.result = connection_error("out of memory for the answer's body");
    co_return out;
  }
  out.result = std::move(response);
  co_return out;
}

}  // namespace

InfluxResult<RequestUrl> build_request_url(std::string_view server_url, std::string_view path,
                                           std::span<const UrlParam> params) {
  std::string text;
  text.reserve(server_url.size() + path.size());
  text.append(server_url).append(path);
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) {
    return std::unexpected(InfluxDbError::url_build(
        fmt::format("the server URL is not an absolute URL ({})", parsed.error().message())));
  }

  RequestUrl url;
  if (parsed->scheme_id() == urls::scheme::https) {
    url.tls = true;
  } else if (parsed->scheme_id() != urls::scheme::http) {
    return connection_error(fmt::format("unsupported URL scheme \"{}\"", parsed->scheme()));
  }
  if (parsed->host_type() == urls::host_type::ipvfuture) {
    return connection_error("unsupported IP address form in the server URL");
  }
  url.host = parsed->host_address();
  if (url.host.empty()) return connection_error("the server URL has no host");
  if (parsed->has_port()) {
    url.port = parsed->port_number();
    if (url.port == 0) return connection_error("the server URL has an invalid port");
  } else {
    url.port = url.tls ? 443 : 80;
  }
  url.host_header = parsed->encoded_host_and_port();

  url.target = parsed->encoded_path();
  if (url.target.empty()) url.target = "/";
  std::string query(parsed->encoded_query());
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += urls::encode(name, urls::unreserved_chars);
    query += '=';
    query += urls::encode(value, urls::unreserved_chars);
  }
  if (!query.empty()) url.target.append("?").append(query);
  return url;
}

struct HttpPool::Impl {
  explicit Impl(net::any_io_executor executor)
      : executor(std::move(executor)),
        slots(this->executor, kMaxConnections),
        watchdog(std::make_shared<Watchdog>(this->executor)) {
    for (std::size_t i = 0; i < kMaxConnections; ++i) slots.try_send(error_code{});
  }

  // The TLS settings, made on first use (loading the trust store takes a while); null with
  // `tls_error` set when they cannot be made.
  ssl::context* tls_context() {
    std::call_once(tls_once, [this] {
      try {
        auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
        error_code ec;
        context->set_default_verify_paths(ec);
        if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
        if (ec) {
          tls_error = fmt::format("cannot load the system's trust store: {}", ec.message());
          return;
        }
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        tls = std::move(context);
      } catch (const std::exception& e) {
        tls_error = fmt::format("cannot set up TLS: {}", e.what());
      }
    });
    return tls.get();
  }

  // Takes an idle connection to `origin` that is still open, or returns null.
  std::unique_ptr<Connection> take_idle(const std::string& origin) {
    while (true) {
      std::unique_ptr<Connection> found;
      {
        std::lock_guard lock(mutex);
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

  void put_idle(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(connection));
  }

  // Opens a connection to `url`'s origin within the time limit.
  net::awaitable<InfluxResult<std::unique_ptr<Connection>>> open(const RequestUrl& url) {
    auto connection = std::make_unique<Connection>(executor);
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
    connection->plain->expires_after(kAnswerTimeout);
    auto [connect_ec, endpoint] = co_await connection->plain->async_connect(endpoints, use_result);
    if (connect_ec) {
      co_return connection_error(
          fmt::format("failed to connect to {}: {}", where, describe(connect_ec)));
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
    if (!ec) stream.set_verify_callback(ssl::host_name_verification(url.host), ec);
    if (ec) co_return connection_error(fmt::format("cannot set up TLS: {}", ec.message()));
    beast::get_lowest_layer(stream).expires_after(kAnswerTimeout);  // the TLS handshake's limit
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_result);
    if (handshake_ec) {
      co_return connection_error(
          fmt::format("TLS handshake with {} failed: {}", where, describe(handshake_ec)));
    }
    beast::get_lowest_layer(stream).expires_never();
    co_return connection;
  }

  net::any_io_executor executor;
  // One message per connection that may still be opened: taken before a request, given
  // back after it, so at most kMaxConnections exist and further requests wait.
  net::experimental::concurrent_channel<void(error_code)> slots;
  std::atomic<std::size_t> opened{0};
  std::shared_ptr<Watchdog> watchdog;

  std::once_flag tls_once;
  std::unique_ptr<ssl::context> tls;
  std::string tls_error;

  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mutex; the newest last
};

namespace {

// A connection slot taken from a pool, given back when the request is over.
class Slot {
 public:
  explicit Slot(std::shared_ptr<HttpPool::Impl> pool) : pool_(std::move(pool)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { pool_->slots.try_send(error_code{}); }

 private:
  std::shared_ptr<HttpPool::Impl> pool_;
};

http::request<http::string_body> make_request(const RequestUrl& url, HttpRequest request) {
  http::request<http::string_body> message{request.post ? http::verb::post : http::verb::get,
                                           url.target, 11};
  message.set(http::field::host, url.host_header);
  message.set(http::field::connection, "keep-alive");
  if (!request.authorization.empty()) {
    message.set(http::field::authorization, request.authorization);
  }
  if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
  message.body() = std::move(request.body);
  message.prepare_payload();
  return message;
}

// Sends `request` through `pool` as HttpPool::send describes.
net::awaitable<InfluxResult<HttpResponse>> send_through(std::shared_ptr<HttpPool::Impl> pool,
                                                        RequestUrl url, HttpRequest request) {
  // Wait for a free connection slot
  auto [slot_ec] = co_await pool->slots.async_receive(use_result);
  if (slot_ec) co_return connection_error("request cancelled");
  Slot slot(pool);

  auto message = make_request(url, std::move(request));
  std::string origin = origin_of(url);
  bool new_connection_only = false;
  while (true) {
    // Take a connection that is still open, or open one
    std::unique_ptr<Connection> connection;
    if (!new_connection_only) connection = pool->take_idle(origin);
    bool reused = connection != nullptr;
    if (!connection) {
      auto opened = co_await pool->open(url);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      connection = std::move(*opened);
    }

    // Exchange the request and its answer
    Exchange done;
    if (connection->secure) {
      done = co_await exchange(*connection->secure, connection->tcp(), connection->buffer, message,
                               *pool->watchdog);
    } else {
      done = co_await exchange(*connection->plain, connection->tcp(), connection->buffer, message,
                               *pool->watchdog);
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

HttpPool::HttpPool(boost::asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}

boost::asio::awaitable<InfluxResult<HttpResponse>> HttpPool::send(RequestUrl url,
                                                                  HttpRequest request) const {
  std::string failure;
  try {
    co_return co_await send_through(impl_, std::move(url), std::move(request));
  } catch (const boost::system::system_error& e) {
    failure = describe(e.code());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return connection_error(std::move(failure));
}

std::size_t HttpPool::connections_opened() const { return impl_->opened.load(); }

}  // namespace ormix::influx
