// FakeHttpServer: an Asio acceptor and one coroutine per connection, all on the server's own
// thread, reading requests with Beast and answering them from the script.
#include "testing/fake_http_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace ormix::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = net::ip::tcp;

// Completions yield their error code as the first element of a tuple instead of throwing, so a
// client that goes away is an ordinary branch in the coroutines.
constexpr auto use_result = net::as_tuple(net::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Names match exactly, case included, and the first of several equal names wins.
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Header names match without regard to case, as in HTTP; the first of repeated headers wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

ScriptedAnswer ScriptedAnswer::json(std::string body, unsigned status) {
  return text(std::move(body), "application/json", status);
}

ScriptedAnswer ScriptedAnswer::text(std::string body, std::string content_type, unsigned status) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Content-Type", std::move(content_type));
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::empty(unsigned status) {
  ScriptedAnswer answer;
  answer.status = status;
  return answer;
}

ScriptedAnswer ScriptedAnswer::with(Action action) {
  ScriptedAnswer answer;
  answer.action = action;
  return answer;
}

// Everything the server's coroutines share. They hold a plain pointer to it: they live inside
// `io`, and once `io` has stopped they are only ever destroyed, never resumed.
struct FakeHttpServer::State {
  // Port 0 lets the system choose a free port, so servers of parallel tests do not collide; port()
  // reads the choice back. The acceptor needs io, which is therefore declared before it.
  State() : acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {}

  // When the next answer is one to give before the request's body, records the request made
  // by `make` (its body unread) and returns that answer.
  template <class MakeRequest>
  std::optional<ScriptedAnswer> take_answer_before_body(MakeRequest make) {
    std::lock_guard lock(mutex);
    // Only looks at the next answer. On nullopt the script is untouched, and take_answer() later
    // finds the same entry once the body is read. The responder is not asked here, and in_flight
    // is not raised, so this path needs no answered().
    if (!(script.empty() ? fallback.before_body : script.front().before_body)) return std::nullopt;
    requests.push_back(make());
    changed.notify_all();
    if (script.empty()) return fallback;
    ScriptedAnswer answer = std::move(script.front());
    script.pop_front();
    return answer;
  }

  // Records `request` and returns the answer it gets, counting it in flight until
  // answered() is called.
  ScriptedAnswer take_answer(RecordedRequest request) {
    std::lock_guard lock(mutex);
    // The count includes this request: of two requests being answered at once, the first is
    // recorded with 1 and the second with 2.
    request.in_flight = ++in_flight;
    requests.push_back(std::move(request));
    changed.notify_all();
    // The responder goes before the script, and when it gives nothing the script and then the
    // fallback apply. It runs with the mutex held, so it must not call server methods that lock
    // it, such as requests() or script(), or it would deadlock.
    if (responder) {
      if (auto answer = responder(requests.back())) return std::move(*answer);
    }
    if (script.empty()) return fallback;
    ScriptedAnswer answer = std::move(script.front());
    script.pop_front();
    return answer;
  }

  // Must follow each take_answer() once its answer is finished, sent or not; otherwise later
  // requests are recorded with too high a count.
  void answered() {
    std::lock_guard lock(mutex);
    --in_flight;
  }

  void connection_ended() {
    std::lock_guard lock(mutex);
    ++closed;
    changed.notify_all();
  }

  net::io_context io;
  tcp::acceptor acceptor;
  // Set before the server's thread starts and not changed afterwards, so the coroutines read it
  // without the mutex.
  std::unique_ptr<net::ssl::context> tls;  // null for plain HTTP

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedAnswer> script;  // guarded by mutex
  // Copied, not moved, when it is used, so it serves any number of requests.
  ScriptedAnswer fallback = ScriptedAnswer::json(R"({"results":[{"statement_id":0}]})");
  std::vector<RecordedRequest> requests;  // guarded by mutex
  std::size_t accepted = 0;               // guarded by mutex
  std::size_t closed = 0;                 // guarded by mutex
  FakeHttpServer::Responder responder;    // guarded by mutex
  std::size_t in_flight = 0;              // guarded by mutex: requests being answered
};

namespace {

using State = FakeHttpServer::State;

RecordedRequest record(const http::request<http::string_body>& message, std::size_t connection,
                       const std::string& server_name) {
  RecordedRequest request;
  request.tls_server_name = server_name;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.connection = connection;
  auto target = urls::parse_origin_form(request.target);
  // A target that is not a path with an optional query, such as the * of an OPTIONS request, keeps
  // its raw text as the path and yields no params.
  if (target) {
    request.path = target->path();
    // The option decodes + as a blank, as in form encoding: q=a+b is recorded as "a b".
    // request.target keeps the undecoded text.
    for (auto param : target->params(urls::encoding_opts(true))) {
      request.params.emplace_back(param.key, param.value);
    }
  } else {
    request.path = request.target;
  }
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

http::response<http::string_body> make_answer(const ScriptedAnswer& answer) {
  http::response<http::string_body> message{static_cast<http::status>(answer.status), 11};
  for (const auto& [name, value] : answer.headers) message.insert(name, value);
  message.body() = answer.body;
  // A chunked message carries no Content-Length; otherwise prepare_payload() sets it from the
  // body's size.
  if (answer.chunked) {
    message.chunked(true);
  } else {
    message.prepare_payload();
  }
  return message;
}

// Sends `answer` with its head first and its body as the answer's pace and announced length
// say. False when the client is gone.
template <class Stream>
net::awaitable<bool> write_paced(Stream& socket, const ScriptedAnswer& answer) {
  http::response<http::empty_body> head{static_cast<http::status>(answer.status), 11};
  for (const auto& [name, value] : answer.headers) head.insert(name, value);
  // The announced length may differ from the body: announcing 100 with a body of 10 leaves the
  // client waiting for 90 bytes. An unframed answer has no length at all, so only the end of the
  // connection ends its body.
  if (!answer.unframed) head.content_length(answer.content_length.value_or(answer.body.size()));
  http::response_serializer<http::empty_body> serializer(head);
  auto [head_ec, head_bytes] = co_await http::async_write_header(socket, serializer, use_result);
  if (head_ec) co_return false;
  // With a pace, a step is at least 1 byte so that the loop advances; without one the whole body
  // is a single step. A body of 10 with pace_bytes 4 goes out as 4, 4 and 2 bytes, with a wait
  // before each piece. An empty body skips the loop, so its step of 0 does no harm.
  const std::size_t step =
      answer.pace.count() > 0 ? std::max<std::size_t>(answer.pace_bytes, 1) : answer.body.size();
  net::steady_timer timer(co_await net::this_coro::executor);
  for (std::size_t at = 0; at < answer.body.size(); at += step) {
    if (answer.pace.count() > 0) {
      timer.expires_after(answer.pace);
      co_await timer.async_wait(use_result);
    }
    auto piece = net::buffer(answer.body.data() + at, std::min(step, answer.body.size() - at));
    auto [ec, n] = co_await net::async_write(socket, piece, use_result);
    if (ec) co_return false;
  }
  co_return true;
}

// Serves the requests of one connection until either side closes it.
template <class Stream>
net::awaitable<void> serve(State* state, Stream& socket, std::size_t connection,
                           std::string server_name) {
  // Outlives the single request, because a read may already have taken in bytes of the next one.
  beast::flat_buffer buffer;
  while (true) {
    // Read the next request's head, then its body unless the answer comes before it
    http::request_parser<http::string_body> parser;
    // Raises Beast's default limits to 1 MiB for the head and 1 GiB for the body, so that large
    // requests are recorded instead of failing the read.
    parser.header_limit(1 << 20);
    parser.body_limit(std::uint64_t{1} << 30);
    auto [head_ec, head_bytes] =
        co_await http::async_read_header(socket, buffer, parser, use_result);
    if (head_ec) break;
    // The request is recorded from the head alone, and only when the next answer is one to give
    // before the body.
    auto early = state->take_answer_before_body(
        [&] { return record(parser.get(), connection, server_name); });
    if (early) {
      const ScriptedAnswer& answer = *early;
      auto message = make_answer(answer);
      // The unread body would otherwise be parsed as the next request, so the connection cannot be
      // reused.
      message.keep_alive(false);
      // Whether the answer went out whole does not matter: the connection ends here
      co_await http::async_write(socket, message, use_result);
      boost::system::error_code ignored;
      // Only the sending side is shut. Closing a TCP socket with unread input can reset the
      // connection and cost the client the answer, so the socket stays open for the linger time
      // first.
      beast::get_lowest_layer(socket).shutdown(tcp::socket::shutdown_send, ignored);
      net::steady_timer linger(co_await net::this_coro::executor, answer.linger);
      co_await linger.async_wait(use_result);
      break;
    }
    // Continues with the same parser, which already holds the head.
    auto [read_ec, read_bytes] = co_await http::async_read(socket, buffer, parser, use_result);
    if (read_ec) break;
    ScriptedAnswer answer = state->take_answer(record(parser.get(), connection, server_name));

    // The request stays recorded, but the client gets no byte of an answer before the connection
    // closes.
    if (answer.action == ScriptedAnswer::Action::Drop) {
      state->answered();
      break;
    }
    if (answer.action == ScriptedAnswer::Action::Hang) {
      // Read and ignore whatever comes until the client closes or the server stops
      char ignored[512];
      while (true) {
        // The pending read is what notices the client closing. Until then the request stays
        // counted in flight.
        auto [ec, n] = co_await socket.async_read_some(net::buffer(ignored), use_result);
        if (ec) break;
      }
      state->answered();
      break;
    }

    // Answer it
    auto message = make_answer(answer);
    // The answer decides, not the request: a scripted "Connection: close" header makes
    // keep_alive() false, and an action other than Answer closes the connection after the answer
    // is sent.
    bool keep_open = message.keep_alive() && answer.action == ScriptedAnswer::Action::Answer;
    // write_paced() builds its own head, so message then serves only for keep_open. Chunked
    // answers always go out through the plain write below, whatever their pace.
    if (!answer.chunked && (answer.pace.count() > 0 || answer.content_length || answer.unframed)) {
      const bool sent = co_await write_paced(socket, answer);
      state->answered();
      if (!sent || !keep_open || answer.unframed) break;
      continue;
    }
    auto [write_ec, written] = co_await http::async_write(socket, message, use_result);
    // Called before the error is looked at, so a failed write lowers the count too.
    state->answered();
    if (write_ec || !keep_open) break;
  }
}

net::awaitable<void> serve_plain(State* state, tcp::socket socket, std::size_t connection) {
  co_await serve(state, socket, connection, "");
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  // Counted after the close, so a test that wait_for_closed() releases finds the server's side
  // already shut.
  state->connection_ended();
}

net::awaitable<void> serve_tls(State* state, tcp::socket socket, std::size_t connection) {
  net::ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, use_result);
  // A failed handshake records no request, yet the connection still counts as accepted and closed.
  if (!ec) {
    // Null when the client sent no server name, as is usual when it connects to an IP address;
    // recorded as an empty string.
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve(state, stream, connection, name ? name : "");
  }
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
  state->connection_ended();
}

net::awaitable<void> accept_loop(State* state) {
  while (true) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use_result);
    if (ec) co_return;
    std::size_t connection;
    {
      std::lock_guard lock(state->mutex);
      // Connections are numbered from 0 in the order of acceptance. Requests that share a number
      // came over the same connection, which shows whether a client reused it.
      connection = state->accepted++;
    }
    if (state->tls) {
      net::co_spawn(state->io, serve_tls(state, std::move(socket), connection), net::detached);
    } else {
      net::co_spawn(state->io, serve_plain(state, std::move(socket), connection), net::detached);
    }
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(std::optional<TlsIdentity> tls) : state_(std::make_unique<State>()) {
  if (tls) {
    // Loading the files throws if they are unusable; the thread has not started by then, so
    // nothing needs to be joined.
    state_->tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->certificate_file);
    state_->tls->use_private_key_file(tls->key_file, net::ssl::context::pem);
  }
  // Spawned before the thread starts, because io.run() returns at once when there is no work.
  net::co_spawn(state_->io, accept_loop(state_.get()), net::detached);
  thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // The order matters: stop() makes run() return, join() waits until no coroutine is executing,
  // and only then may the state they point to be destroyed.
  state_->io.stop();
  thread_.join();
  // Destroying the io_context destroys the suspended coroutines and closes their sockets.
  state_.reset();
}

std::string FakeHttpServer::url(std::string_view host) const {
  return fmt::format("{}://{}:{}", state_->tls ? "https" : "http", host, port());
}

std::uint16_t FakeHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

void FakeHttpServer::script(ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(answer));
}

void FakeHttpServer::script(std::vector<ScriptedAnswer> answers) {
  // The lock is taken per answer, so a request arriving midway can use up early answers before the
  // later ones are queued; their order is kept.
  for (auto& answer : answers) script(std::move(answer));
}

void FakeHttpServer::set_default(ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(answer);
}

void FakeHttpServer::set_responder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // A copy made under the lock, so the caller can go through it while the server keeps recording.
  return state_->requests;
}

std::size_t FakeHttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t FakeHttpServer::connections_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Returns at once if the count is already reached, and false on timeout. Requests are recorded
  // before they are answered, so the answer to the nth may still be on its way.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

bool FakeHttpServer::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed >= n; });
}

}  // namespace ormix::testing
