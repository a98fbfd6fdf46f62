// The transport: exceptions that escape a request, and the connection pool's behaviours
// through clients on the scripted fake server (connection reuse, the bound on connections
// across a group of pools, idle connections, the progress window, TLS verification).
#include "influx/http.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "influx/client.h"
#include "model/base64.h"
#include "testing/client_fixture.h"
#include "testing/fake_http_server.h"
#include "testing/gzip.h"
#include "testing/sockets.h"

namespace ormix::influx {
namespace {

namespace net = boost::asio;
using boost::system::system_error;
using ormix::testing::FakeHttpServer;
using ormix::testing::ScriptedAnswer;
using ormix::testing::TlsIdentity;
using testing::sample_point;
using Kind = InfluxDbError::Kind;
using namespace std::chrono_literals;

// Each exception that may escape a request and the ConnectionFailed error it becomes.
TEST(ConnectionFailedFromTest, ExceptionsBecomeConnectionFailed) {
  const struct {
    const char* name;
    std::exception_ptr exception;
    // The whole to_string() text, prefix included. The refused-connection row builds its text from
    // the error code, since the system's wording differs between platforms.
    std::string display;
  } cases[] = {
      {"cancellation",
       std::make_exception_ptr(system_error(net::error::operation_aborted, "async_read")),
       "connection error: request cancelled"},
      {"time-out", std::make_exception_ptr(system_error(boost::beast::error::timeout)),
       "connection error: timed out after 60 s"},
      {"other system error: its code's message, not the operation",
       std::make_exception_ptr(system_error(net::error::connection_refused, "connect")),
       "connection error: " + system_error(net::error::connection_refused).code().message()},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()),
       "connection error: std::bad_alloc"},
      {"any other exception", std::make_exception_ptr(std::runtime_error("broken invariant")),
       "connection error: broken invariant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Rethrowing keeps the exception's dynamic type, so the function under test can tell a
      // system_error from others through a std::exception reference.
      std::rethrow_exception(c.exception);
    } catch (const std::exception& e) {
      const InfluxDbError error = connection_failed_from(e);
      EXPECT_EQ(error.kind(), InfluxDbError::Kind::ConnectionFailed);
      EXPECT_EQ(error.to_string(), c.display);
    }
  }
}

// Suspends once through the executor before it throws or gives 7, so the exception arises in a
// resumed coroutine and reaches guarded through its co_await.
net::awaitable<InfluxResult<int>> throws_after_a_hop(bool do_throw) {
  co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
  if (do_throw) throw std::runtime_error("escaped");
  co_return 7;
}

// guarded passes a result through and turns an escaping exception into its error.
TEST(ConnectionFailedFromTest, GuardedCatchesWhatEscapesACoroutine) {
  net::io_context io;
  auto passed = net::co_spawn(io, guarded(throws_after_a_hop(false)), net::use_future);
  auto caught = net::co_spawn(io, guarded(throws_after_a_hop(true)), net::use_future);
  // Runs both coroutines to completion on this thread, so the get() calls below find their futures
  // ready; calling get() before it would block forever.
  io.run();
  auto ok = passed.get();
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, 7);
  auto failed = caught.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "connection error: escaped");
}

// The pool's behaviours, seen through clients of a scripted server.
class HttpPoolTest : public testing::FakeServerClientTest {};

TEST_F(HttpPoolTest, ConnectionsAreReused) {
  auto c = client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(c.run_query("SHOW DATABASES")));
  EXPECT_EQ(server_.connections_accepted(), 1u);
  EXPECT_EQ(c.connections_opened(), 1u);

  // An answer that closes the connection leaves nothing to reuse.
  auto closing = ScriptedAnswer::json("{}");
  closing.headers.emplace_back("Connection", "close");
  server_.script(closing);
  ASSERT_TRUE(run(c.run_query("SHOW DATABASES")));
  ASSERT_TRUE(run(c.run_query("SHOW DATABASES")));
  EXPECT_EQ(c.connections_opened(), 2u);
}

// Requests that one kept-alive connection carries in turn, a long one first, each with its own
// head and body only.
TEST_F(HttpPoolTest, RequestsOnAKeptConnectionCarryOnlyTheirOwnHeaders) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  InfluxDbClient plain = client("a_database_with_a_rather_long_name_to_make_the_first_head_long");
  InfluxDbClient user = plain.with_credentials("someone", std::string(200, 'p'));
  InfluxDbClient compressed = plain.with_compression(true);
  server_.script(ScriptedAnswer::empty(204));
  ASSERT_TRUE(run(user.write_point(sample_point())));
  ASSERT_TRUE(run(plain.run_query("SHOW DATABASES")));
  ASSERT_TRUE(run(plain.run_query("CREATE DATABASE x")));
  ASSERT_TRUE(run(compressed.read_query("SHOW DATABASES")));

  const std::string host = server_.url().substr(std::string_view("http://").size());
  const std::string line = *sample_point().line();
  const struct {
    const char* method;
    Headers headers;
    std::string body;
  } expected[] = {
      {"POST",
       {{"Host", host},
        {"Connection", "keep-alive"},
        {"Authorization", "Basic " + base64_encode("someone:" + std::string(200, 'p'))},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", std::to_string(line.size())}},
       line},
      {"GET", {{"Host", host}, {"Connection", "keep-alive"}}, ""},
      {"POST", {{"Host", host}, {"Connection", "keep-alive"}, {"Content-Length", "0"}}, ""},
      {"GET", {{"Host", host}, {"Connection", "keep-alive"}, {"Accept-Encoding", "gzip"}}, ""},
  };
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].headers, expected[i].headers);
    EXPECT_EQ(requests[i].body, expected[i].body);
    EXPECT_EQ(requests[i].connection, 0u);
  }
}

TEST_F(HttpPoolTest, ServerClosedConnectionIsNotAFailure) {
  using Action = ScriptedAnswer::Action;
  struct {
    const char* name;
    Action second;  // what the server does with the second request's first connection
    std::size_t requests;
  } cases[] = {
      // The server closes the idle connection: the client sees it before reusing it.
      {"closed while idle", Action::AnswerAndClose, 2},
      // The server closes it as the request arrives: sent once more on a new connection.
      {"closed on arrival", Action::Drop, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    InfluxDbClient client(io_.get_executor(), server.url(), "db");
    if (c.second == Action::AnswerAndClose) {
      auto answer = ScriptedAnswer::json("{}");
      answer.action = Action::AnswerAndClose;
      server.script(answer);
    } else {
      server.script({ScriptedAnswer::json("{}"), ScriptedAnswer::with(Action::Drop)});
    }
    ASSERT_TRUE(run(client.run_query("SHOW DATABASES")));
    if (c.second == Action::AnswerAndClose) {
      ASSERT_TRUE(server.wait_for_closed(1, 5s));
    }
    std::this_thread::sleep_for(20ms);  // lets the closing reach the client
    auto second = run(client.write_point(sample_point()));
    ASSERT_TRUE(second) << second.error().to_string();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.back().body, *sample_point().line());
    EXPECT_EQ(requests.back().connection, 1u);
    EXPECT_EQ(client.connections_opened(), 2u);
  }
}

TEST_F(HttpPoolTest, FailureOnNewConnectionIsNotRetried) {
  server_.script(ScriptedAnswer::with(ScriptedAnswer::Action::Drop));
  auto result = run(client().run_query("SHOW DATABASES"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ConnectionFailed);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpPoolTest, CancelledRequestClosesItsConnection) {
  using namespace net::experimental::awaitable_operators;
  server_.script(ScriptedAnswer::with(ScriptedAnswer::Action::Hang));
  auto c = client();
  auto race = [](InfluxDbClient c) -> net::awaitable<std::optional<InfluxResult<std::string>>> {
    net::steady_timer timer(co_await net::this_coro::executor, 100ms);
    auto winner = co_await (c.run_query("SHOW DATABASES") || timer.async_wait(net::use_awaitable));
    if (winner.index() == 0) co_return std::get<0>(std::move(winner));
    co_return std::nullopt;
  };
  auto started = std::chrono::steady_clock::now();
  auto outcome = run(race(c));
  EXPECT_FALSE(outcome) << "the hanging request completed";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(server_.wait_for_closed(1, 5s));

  // The client is still usable, on a new connection.
  ASSERT_TRUE(run(c.run_query("SHOW DATABASES")));
  EXPECT_EQ(c.connections_opened(), 2u);
}

// An io_context run by a thread of its own until destroyed, for pools whose timers must run
// between the test's requests (and, several of them, for pools on several event loops).
class LoopThread {
 public:
  LoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  net::any_io_executor executor() { return io_.get_executor(); }
  // Runs `op` on the loop and waits for it.
  template <class T>
  T run(net::awaitable<T> op) {
    return net::co_spawn(io_, std::move(op), net::use_future).get();
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

// Waits up to `limit` for `done` to hold; whether it did.
template <class F>
bool wait_until(std::chrono::milliseconds limit, F done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An answer that takes about 80 ms, so that requests sent at once overlap.
ScriptedAnswer slow_answer() {
  auto answer = ScriptedAnswer::json(R"({"results":[{"statement_id":0}]})");
  answer.pace = 20ms;
  answer.pace_bytes = 8;
  return answer;
}

// Requests sent at once through one pool, and through a group of pools on event loops of their
// own (as a storage's read loops have): the sockets open at once, counted while the requests
// run, never pass kMaxConnections across the group, and every request succeeds.
TEST_F(HttpPoolTest, ManyConcurrentRequestsShareAtMostFiftyConnections) {
  for (std::size_t pools : {1, 4}) {
    SCOPED_TRACE(fmt::format("{} pools", pools));
    FakeHttpServer server;
    server.set_default(slow_answer());
    std::vector<std::unique_ptr<LoopThread>> loops;
    std::vector<InfluxDbClient> clients;
    for (std::size_t i = 0; i < pools; ++i) {
      loops.push_back(std::make_unique<LoopThread>());
      clients.push_back(i == 0 ? InfluxDbClient(loops[0]->executor(), server.url(), "db")
                               : clients[0].on_executor(loops[i]->executor()));
    }
    const int requests = 400;
    std::atomic<int> succeeded = 0;
    std::vector<std::future<void>> done;
    testing::SocketPeak peak(server.port());
    for (int i = 0; i < requests; ++i) {
      const std::size_t pool = static_cast<std::size_t>(i) % pools;
      auto request = [](InfluxDbClient c, int i,
                        std::atomic<int>& succeeded) -> net::awaitable<void> {
        if (co_await c.run_query(fmt::format("SHOW MEASUREMENTS LIMIT {}", i))) ++succeeded;
      };
      done.push_back(net::co_spawn(loops[pool]->executor(), request(clients[pool], i, succeeded),
                                   net::use_future));
    }
    for (auto& d : done) d.get();
    const std::size_t most = peak.stop();
    std::printf("%zu pools: at most %zu sockets open at once\n", pools, most);
    EXPECT_EQ(succeeded.load(), requests);
    EXPECT_EQ(server.requests().size(), std::size_t{requests});
    EXPECT_GT(most, HttpPool::kMaxConnections / 2);
    EXPECT_LE(most, HttpPool::kMaxConnections);
    EXPECT_LE(testing::sockets_to(server.port()).total(), HttpPool::kMaxConnections);
    clients.clear();
  }
}

// The pools of a group share their connections' bound: when one pool holds them all idle, a
// request of another closes the one idle the longest and opens its own, rather than waiting
// or passing the bound.
TEST_F(HttpPoolTest, PoolOfAGroupTakesThePlaceOfAnotherPoolsIdleConnection) {
  LoopThread first_loop, second_loop;
  InfluxDbClient first(first_loop.executor(), server_.url(), "db");
  InfluxDbClient second = first.on_executor(second_loop.executor());
  server_.set_default(slow_answer());
  std::vector<std::future<InfluxResult<std::string>>> at_once;
  for (std::size_t i = 0; i < HttpPool::kMaxConnections; ++i) {
    at_once.push_back(
        net::co_spawn(first_loop.executor(), first.run_query("SHOW DATABASES"), net::use_future));
  }
  for (auto& request : at_once) ASSERT_TRUE(request.get());
  ASSERT_EQ(first.connections_opened(), HttpPool::kMaxConnections);
  EXPECT_EQ(testing::sockets_to(server_.port()).established, HttpPool::kMaxConnections);

  auto taken =
      net::co_spawn(second_loop.executor(), second.run_query("SHOW DATABASES"), net::use_future);
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready) << "the request waits for good";
  ASSERT_TRUE(taken.get());
  EXPECT_EQ(second.connections_opened(), 1u);
  EXPECT_TRUE(server_.wait_for_closed(1, 5s));
  EXPECT_EQ(testing::sockets_to(server_.port()).total(), HttpPool::kMaxConnections);
  // The oldest went: the next request of the first pool still finds one of its own
  ASSERT_TRUE(first_loop.run(first.run_query("SHOW DATABASES")));
  EXPECT_EQ(first.connections_opened(), HttpPool::kMaxConnections);
}

// A connection idle for the pool's idle limit is closed, with no request to make the pool look
// at it, and not before; the next request opens a new one.
TEST_F(HttpPoolTest, IdleConnectionsCloseAfterTheIdleLimit) {
  constexpr auto kIdle = std::chrono::milliseconds(1000);
  LoopThread loop;
  InfluxDbClient c(loop.executor(), server_.url(), "db", {}, HttpPool::kAnswerTimeout, kIdle);
  ASSERT_TRUE(loop.run(c.run_query("SHOW DATABASES")));
  ASSERT_TRUE(loop.run(c.run_query("SHOW DATABASES")));
  const auto last = std::chrono::steady_clock::now();
  EXPECT_EQ(c.connections_opened(), 1u);
  EXPECT_EQ(testing::sockets_to(server_.port()).established, 1u);

  ASSERT_TRUE(server_.wait_for_closed(1, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - last, kIdle - 20ms);
  EXPECT_EQ(testing::sockets_to(server_.port()).total(), 0u);
  ASSERT_TRUE(loop.run(c.run_query("SHOW DATABASES")));
  EXPECT_EQ(c.connections_opened(), 2u);
  EXPECT_EQ(server_.connections_accepted(), 2u);
}

// A kept connection that the server closes (as a restarting server closes them all) leaves
// the pool within about a second, half-closed no longer, with no request to find it out.
TEST_F(HttpPoolTest, ConnectionsTheServerClosedLeaveThePoolUnasked) {
  LoopThread loop;
  InfluxDbClient c(loop.executor(), server_.url(), "db");
  auto closing = ScriptedAnswer::json("{}");
  closing.action = ScriptedAnswer::Action::AnswerAndClose;
  server_.script(closing);
  ASSERT_TRUE(loop.run(c.run_query("SHOW DATABASES")));
  ASSERT_TRUE(server_.wait_for_closed(1, 5s));
  EXPECT_TRUE(wait_until(5s, [&] { return testing::sockets_to(server_.port()).total() == 0; }))
      << testing::sockets_to(server_.port()).close_wait << " connections half-closed";
  ASSERT_TRUE(loop.run(c.run_query("SHOW DATABASES")));
  EXPECT_EQ(c.connections_opened(), 2u);
}

// Self-signed certificates made with the openssl command, removed with this object.
class Certificates {
 public:
  Certificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ormix-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~Certificates() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // A certificate and key for the subject alternative names `names` (e.g. "DNS:localhost").
  std::optional<TlsIdentity> make(const std::string& file, const std::string& names) {
    TlsIdentity identity{(dir_ / (file + ".crt")).string(), (dir_ / (file + ".key")).string()};
    std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=ormix-test -addext subjectAltName={} -keyout '{}' -out '{}' 2>/dev/null",
        names, identity.key_file, identity.certificate_file);
    if (dir_.empty() || std::system(command.c_str()) != 0) return std::nullopt;
    return identity;
  }

  // A file holding the certificates of `identities`, for SSL_CERT_FILE.
  std::string bundle(const std::string& file, std::vector<TlsIdentity> identities) {
    std::string path = (dir_ / file).string();
    std::string command = "cat";
    for (const auto& identity : identities) command += " '" + identity.certificate_file + "'";
    command += " > '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
  }

 private:
  std::filesystem::path dir_;
};

// Sets an environment variable for the life of this object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(HttpPoolTest, TlsVerifiesTheServer) {
  Certificates certificates;
  auto good = certificates.make("good", "DNS:localhost,IP:127.0.0.1");
  auto other = certificates.make("other", "DNS:other.invalid");
  ASSERT_TRUE(good && other) << "cannot make certificates with the openssl command";
  std::string both = certificates.bundle("both.pem", {*good, *other});
  std::string other_only = certificates.bundle("other.pem", {*other});
  struct {
    const char* name;
    TlsIdentity server;
    std::string trusted;  // SSL_CERT_FILE
    const char* host;
    bool succeeds;
    const char* server_name;  // what the client asks for (SNI)
  } cases[] = {
      {"trusted, by name", *good, both, "localhost", true, "localhost"},
      {"trusted, by address", *good, both, "127.0.0.1", true, ""},
      {"host name not in the certificate", *other, both, "localhost", false, "localhost"},
      {"certificate not trusted", *good, other_only, "localhost", false, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust("SSL_CERT_FILE", c.trusted);
    FakeHttpServer server(c.server);
    InfluxDbClient client(io_.get_executor(), server.url(c.host), "db");
    auto first = run(client.run_query("SHOW DATABASES"));
    if (c.succeeds) {
      ASSERT_TRUE(first) << first.error().to_string();
      ASSERT_TRUE(run(client.run_query("SHOW DATABASES")));
      EXPECT_EQ(client.connections_opened(), 1u);
      auto requests = server.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].tls_server_name, c.server_name);
      EXPECT_EQ(requests[0].header("Host"), fmt::format("{}:{}", c.host, server.port()));
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().kind(), Kind::ConnectionFailed);
      EXPECT_TRUE(first.error().to_string().starts_with("connection error: TLS handshake"))
          << first.error().to_string();
      EXPECT_TRUE(server.requests().empty());
    }
  }

  // TLS towards a server that speaks plain HTTP.
  auto plain = run(
      client_at("https://127.0.0.1:" + std::to_string(server_.port())).run_query("SHOW DATABASES"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), Kind::ConnectionFailed);
}

// The window counts the bytes that come over the connection, not what they inflate to: a
// compressed answer that trickles fails when a window passes with too few of them.
TEST_F(HttpPoolTest, CompressedAnswersMustProgressOnTheWire) {
  std::string body =
      R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["v"],"values":[)";
  for (int i = 0; i < 20000; ++i) {
    body += fmt::format(R"({}["{}"])", i ? "," : "", std::string(50, 'a'));
  }
  body += "]}]}]}";
  auto answer = ScriptedAnswer::json(testing::gzip(body));
  answer.headers.emplace_back("Content-Encoding", "gzip");
  // Over a megabyte in a few kilobytes: more than a window's worth of wire bytes at this pace
  ASSERT_GT(answer.body.size(), 1024u);
  ASSERT_LT(answer.body.size(), 8000u);
  answer.pace = 40ms;
  answer.pace_bytes = 10;  // 250 bytes a second
  server_.script(answer);
  auto read = run(client_with_window(2s).with_compression(true).read_query("SHOW DATABASES"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Kind::HttpProtocol);
  EXPECT_EQ(read.error().to_string(),
            "http protocol error: failed to read the answer's body: timed out after 2 s");
}

// Answers that make no real progress within the window fail when it is over, whether the
// body trickles or the head never comes; a slow but steady answer, longer than the window,
// arrives whole.
TEST_F(HttpPoolTest, RequestsMustProgressWithinTheWindow) {
  auto trickle = ScriptedAnswer::json(std::string(40, ' ') + "{}");
  trickle.pace = 300ms;  // 3 bytes a second, done after 12 s
  std::string padding(24 * 1024, 'x');
  auto steady =
      ScriptedAnswer::json(R"({"results":[{"statement_id":0}],"pad":")" + padding + R"("})");
  steady.pace = 250ms;  // 8 KiB a second, done after 3 s
  steady.pace_bytes = 2048;
  struct {
    const char* name;
    ScriptedAnswer answer;
    std::string run_error;   // empty: succeeds
    std::string read_error;  // empty: succeeds
  } cases[] = {
      {"body trickling a byte at a time", trickle,
       "http protocol error: response could not be converted to UTF-8 (failed to read the "
       "answer's body: timed out after 2 s)",
       "http protocol error: failed to read the answer's body: timed out after 2 s"},
      {"head never coming", ScriptedAnswer::with(ScriptedAnswer::Action::Hang),
       "connection error: failed to receive the answer: timed out after 2 s",
       "connection error: failed to receive the answer: timed out after 2 s"},
      {"slow but steady answer", steady, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.script({c.answer, c.answer});
    InfluxDbClient client(io_.get_executor(), server.url(), "db", {}, 2s);
    auto started = std::chrono::steady_clock::now();
    auto ran = run(client.run_query("SHOW DATABASES"));
    auto waited = std::chrono::steady_clock::now() - started;
    auto read = run(client.read_query("SHOW DATABASES"));
    if (c.run_error.empty()) {
      ASSERT_TRUE(ran) << ran.error().to_string();
      EXPECT_EQ(ran->size(), steady.body.size());
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->size(), 1u);
      EXPECT_GE(waited, 2500ms);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().to_string(), c.run_error);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.read_error);
      EXPECT_GE(waited, 2s);
      EXPECT_LT(waited, 5s);
    }
  }
}

// Waits out the full 60 s answer limit on a server that never answers.
TEST_F(HttpPoolTest, HungServerTimesOut) {
  server_.script(ScriptedAnswer::with(ScriptedAnswer::Action::Hang));
  auto started = std::chrono::steady_clock::now();
  auto result = run(client().run_query("SHOW DATABASES"));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ConnectionFailed);
  EXPECT_NE(result.error().to_string().find("timed out after 60 s"), std::string::npos)
      << result.error().to_string();
  EXPECT_GE(waited, 59s);
  EXPECT_LT(waited, 75s);
}

}  // namespace
}  // namespace ormix::influx
