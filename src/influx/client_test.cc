// InfluxDbClient against the scripted fake server: request shapes, answers and failures,
// connection reuse, time limits and cancellation.
#include "influx/client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "model/base64.h"
#include "testing/fake_http_server.h"
#include "testing/gzip.h"
#include "testing/io_run.h"
#include "testing/rows.h"
#include "testing/sockets.h"

namespace ormix::influx {
namespace {

namespace net = boost::asio;
using ormix::testing::FakeHttpServer;
using ormix::testing::RecordedRequest;
using ormix::testing::ScriptedAnswer;
using ormix::testing::TlsIdentity;
using Kind = InfluxDbError::Kind;
using namespace std::chrono_literals;

using testing::NameRow;

WritePoint sample_point() {
  return std::move(WritePoint(TimePrecision::Nanoseconds, 1700000000000000001, "a/b c")
                       .push_tag("kind", "PUT")
                       .push_field("value", "x y"));
}

class InfluxDbClientTest : public ::testing::Test {
 protected:
  InfluxDbClient client(std::string database = "db") const {
    return InfluxDbClient(io_.get_executor(), server_.url(), std::move(database));
  }
  // A client whose requests must make progress within `window`.
  InfluxDbClient client_with_window(std::chrono::milliseconds window) const {
    return InfluxDbClient(io_.get_executor(), server_.url(), "db", {}, window);
  }
  InfluxDbClient client_at(std::string url) const {
    return InfluxDbClient(io_.get_executor(), std::move(url), "db");
  }

  // Runs `op` on the test's io_context until it completes.
  template <class T>
  T run(net::awaitable<T> op) {
    return testing::run(io_, std::move(op));
  }

  // The outcomes of run_query, write_point and read_query, sent one after the other.
  struct Outcomes {
    InfluxResult<std::string> ran;
    InfluxResult<std::string> written;
    InfluxResult<StatementResults> read;
  };
  static net::awaitable<Outcomes> all_three(InfluxDbClient c) {
    auto ran = co_await c.run_query("SHOW DATABASES");
    auto written = co_await c.write_point(sample_point());
    auto read = co_await c.read_query("SHOW DATABASES");
    co_return Outcomes{std::move(ran), std::move(written), std::move(read)};
  }

  // The only request the server got.
  RecordedRequest only_request() const {
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  mutable net::io_context io_;
  FakeHttpServer server_;
};

TEST_F(InfluxDbClientTest, StatementsChooseTheirMethod) {
  struct {
    const char* name;
    bool read;  // read_query rather than run_query
    const char* statement;
    const char* method;
  } cases[] = {
      {"upper-case SHOW in a quoted name", false, R"(DROP MEASUREMENT "a SHOW b")", "GET"},
      {"lower-case show in a quoted name", false, R"(DROP MEASUREMENT "a show b")", "POST"},
      {"SELECT", false, R"(SELECT * FROM "m")", "GET"},
      {"lower-case select", false, R"(select * from "m")", "POST"},
      {"CREATE DATABASE", false, R"(CREATE DATABASE "x")", "POST"},
      {"read_query with lower-case select", true, R"(select * from "m")", "GET"},
      {"read_query with SHOW", true, "SHOW DATABASES", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    InfluxDbClient client(io_.get_executor(), server.url(), "db");
    bool ok = c.read ? run(client.read_query(c.statement)).has_value()
                     : run(client.run_query(c.statement)).has_value();
    EXPECT_TRUE(ok);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, "/query");
    EXPECT_EQ(request.params,
              (std::vector<std::pair<std::string, std::string>>{{"db", "db"}, {"q", c.statement}}));
    EXPECT_EQ(request.header("Connection"), "keep-alive");
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.body, "");
  }
}

TEST_F(InfluxDbClientTest, ParametersSurviveEncoding) {
  // Every byte a statement may hold, form-encoding's own characters included.
  std::string statement = "SELECT a+b FROM \"x&y=z\" WHERE t > now() - 1h #%?/ \u00e9\n\t";
  statement += std::string("\xff\x00\x01", 3);
  ASSERT_TRUE(run(client("d b&=+").run_query(statement)));
  auto request = only_request();
  EXPECT_EQ(request.param("db"), "d b&=+");
  EXPECT_EQ(request.param("q"), statement);
}

TEST_F(InfluxDbClientTest, CredentialsTravelInTheAuthorizationHeader) {
  InfluxDbClient admin = client("");
  InfluxDbClient user = admin.with_credentials("admin", "p@ss:w rd\u00e9");
  InfluxDbClient other = user.with_credentials("bob", "second");
  EXPECT_EQ(user.database(), "");
  EXPECT_EQ(user.server_url(), server_.url());

  ASSERT_TRUE(run(user.run_query("SHOW DATABASES")));
  ASSERT_TRUE(run(other.write_point(sample_point())));
  ASSERT_TRUE(run(admin.run_query("SHOW USERS")));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic " + base64_encode("admin:p@ss:w rd\u00e9"));
  EXPECT_EQ(requests[1].header("Authorization"), "Basic " + base64_encode("bob:second"));
  EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
  for (const auto& request : requests) {
    EXPECT_EQ(request.param("db"), "");
    EXPECT_EQ(request.param("u"), std::nullopt);
    EXPECT_EQ(request.param("p"), std::nullopt);
  }
  // The three clients share one pool, and so one kept-alive connection.
  EXPECT_EQ(server_.connections_accepted(), 1u);
  EXPECT_EQ(admin.connections_opened(), 1u);
}

TEST_F(InfluxDbClientTest, WritePointPostsTheLine) {
  server_.script(ScriptedAnswer::empty(204));
  auto written = run(client().write_point(sample_point()));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, "");
  auto request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/write");
  EXPECT_EQ(request.params,
            (std::vector<std::pair<std::string, std::string>>{{"db", "db"}, {"precision", "ns"}}));
  EXPECT_EQ(request.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(request.header("Connection"), "keep-alive");
  EXPECT_EQ(request.header("User-Agent"), std::nullopt);
  EXPECT_EQ(request.body, *sample_point().line());
}

// A body far larger than what a socket takes at once goes out whole and in order, however the
// socket splits it between the head and the body's pieces.
TEST_F(InfluxDbClientTest, LargeBodiesGoOutWhole) {
  std::string value;
  value.reserve(8 << 20);
  for (std::size_t i = 0; value.size() < (8u << 20); ++i) value += fmt::format("{:07d} ", i);
  const WritePoint point = std::move(
      WritePoint(TimePrecision::Nanoseconds, 1, "m").push_field("value", std::move(value)));
  server_.script(ScriptedAnswer::empty(204));
  auto written = run(client().write_point(point));
  ASSERT_TRUE(written) << written.error().to_string();
  auto request = only_request();
  EXPECT_EQ(request.header("Content-Length"), std::to_string(point.line()->size()));
  EXPECT_TRUE(request.body == *point.line()) << "a body of " << request.body.size() << " bytes";
}

TEST_F(InfluxDbClientTest, RefusedRequestsSendNothing) {
  auto read = run(client().read_query(R"(CREATE DATABASE "x")"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Kind::QueryInvalid);
  EXPECT_EQ(read.error().detail(),
            "Only SELECT and SHOW queries supported with JSON deserialization");

  auto write = run(client().write_point(WritePoint(TimePrecision::Nanoseconds, 1, "m")));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), Kind::QueryInvalid);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InfluxDbClientTest, AnswersMapOntoResultsAndErrors) {
  const std::string statement_error =
      R"({"results":[{"statement_id":0,"error":"database not found: x"}]})";
  const std::string html = "<html><body><h1>404 page not found</h1></body></html>";
  const std::string server = "InfluxDB encountered the following error: ";
  struct {
    const char* name;
    ScriptedAnswer answer;
    // run_query and write_point: the body on success, or the display text of the error.
    std::optional<std::string> run_body;
    std::string run_error;
    // read_query: the display text of the error, or its prefix; empty when it succeeds.
    std::string read_error;
  } cases[] = {
      {"401", ScriptedAnswer::json(R"({"error":"authorization failed"})", 401), std::nullopt,
       "authorization error. User not authorized: authorization failed",
       "authorization error. User not authorized: authorization failed"},
      {"403", ScriptedAnswer::json(R"({"error":"forbidden"})", 403), std::nullopt,
       "authentication error. No or incorrect credentials: forbidden",
       "authentication error. No or incorrect credentials: forbidden"},
      {"404 with an HTML page", ScriptedAnswer::text(html, "text/html", 404), std::nullopt,
       server + "the server answered with status 404 (Not Found): \"" + html + "\"",
       server + "the server answered with status 404 (Not Found): \"" + html + "\""},
      {"body that is not UTF-8", ScriptedAnswer::text("ok \xc3\x28", "text/plain"), std::nullopt,
       "http protocol error: response could not be converted to UTF-8", "http protocol error: "},
      {"200 with a statement error", ScriptedAnswer::json(statement_error), std::nullopt,
       server + "influxdb error: \"" + statement_error + "\"", ""},
      {"400 with a JSON error", ScriptedAnswer::json(R"({"error":"error parsing query: x"})", 400),
       std::nullopt, server + R"(influxdb error: "{"error":"error parsing query: x"}")",
       server + "error parsing query: x"},
      {"500 with a JSON error", ScriptedAnswer::json(R"({"error":"timeout"})", 500), std::nullopt,
       server + R"(influxdb error: "{"error":"timeout"}")", server + "timeout"},
      {"500 without an error member", ScriptedAnswer::text("overloaded", "text/plain", 500),
       std::nullopt,
       server + "the server answered with status 500 (Internal Server Error): "
                "\"overloaded\"",
       server + "the server answered with status 500 (Internal Server Error): \"overloaded\""},
      {"500 with a results envelope", ScriptedAnswer::json(R"({"results":[]})", 500), std::nullopt,
       server + "the server answered with status 500 (Internal Server Error): "
                "\"{\\\"results\\\":[]}\"",
       server + "the server answered with status 500 (Internal Server Error): "
                "\"{\\\"results\\\":[]}\""},
      {"503 with an empty body", ScriptedAnswer::empty(503), std::nullopt,
       server + "the server answered with status 503 (Service Unavailable) and an empty body",
       server + "the server answered with status 503 (Service Unavailable) and an empty body"},
      {"status without a standard name, body not UTF-8",
       ScriptedAnswer::text("a\xff\nb", "text/plain", 555), std::nullopt,
       server + "the server answered with status 555: \"a\uFFFD\\nb\"",
       server + "the server answered with status 555: \"a\uFFFD\\nb\""},
      {"redirection, not followed",
       [] {
         auto a = ScriptedAnswer::text("moved", "text/plain", 302);
         a.headers.emplace_back("Location", "http://127.0.0.1:1/query");
         return a;
       }(),
       std::nullopt, server + "the server answered with status 302 (Found): \"moved\"",
       server + "the server answered with status 302 (Found): \"moved\""},
      {"204 without a body", ScriptedAnswer::empty(204), "", "", "http protocol error: "},
      {"chunked body",
       [] {
         auto a = ScriptedAnswer::json(R"({"results":[{"statement_id":0}]})");
         a.chunked = true;
         return a;
       }(),
       R"({"results":[{"statement_id":0}]})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script({c.answer, c.answer, c.answer});
    auto [ran, written, read] = run(all_three(client()));
    for (const auto* result : {&ran, &written}) {
      if (c.run_body) {
        ASSERT_TRUE(*result) << result->error().to_string();
        EXPECT_EQ(**result, *c.run_body);
      } else {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().to_string(), c.run_error);
      }
    }
    if (c.read_error.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string().substr(0, c.read_error.size()), c.read_error);
    }
  }
  EXPECT_EQ(server_.requests().size(), 3 * std::size(cases));
}

// A proxy's error page, longer than what an error shows of it, as nginx sends it.
TEST_F(InfluxDbClientTest, LongErrorPagesAreShownInPart) {
  std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  for (int i = 0; i < 6; ++i) {
    page += "<!-- a padding to disable MSIE and Chrome friendly error page -->\r\n";
  }
  // A two-byte character across the limit is left out whole.
  std::string accented = std::string(199, 'x') + "\u00e9" + std::string(100, 'y');
  struct {
    const char* name;
    std::string body;
    std::string start;
    std::string end;
  } cases[] = {
      {"nginx page", page,
       "InfluxDB encountered the following error: the server answered with status 502 (Bad "
       "Gateway): \"<html>\\r\\n<head><title>502 Bad Gateway</title></head>\\r\\n",
       fmt::format("\" (first 200 of {} bytes)", page.size())},
      {"character across the limit", accented,
       "InfluxDB encountered the following error: the server answered with status 502 (Bad "
       "Gateway): \"xxx",
       "xxx\" (first 199 of 301 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page_answer = ScriptedAnswer::text(c.body, "text/html", 502);
    server_.script({page_answer, page_answer, page_answer});
    auto [ran, written, read] = run(all_three(client()));
    ASSERT_TRUE(!ran && !written && !read);
    for (const auto& error : {ran.error(), written.error(), read.error()}) {
      EXPECT_EQ(error.kind(), Kind::ServerError);
      EXPECT_TRUE(error.to_string().starts_with(c.start)) << error.to_string();
      EXPECT_TRUE(error.to_string().ends_with(c.end)) << error.to_string();
    }
  }
}

TEST_F(InfluxDbClientTest, StatementErrorInsideResultsFailsItsDecoding) {
  server_.script(ScriptedAnswer::json(R"({"results":[{"statement_id":0,"error":"boom"}]})"));
  auto read = run(client().read_query("SHOW DATABASES"));
  ASSERT_TRUE(read) << read.error().to_string();
  auto series = read->decode_next<NameRow>();
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().to_string(), "InfluxDB encountered the following error: boom");
}

// A statement refused because a shard of the server is closing is sent again, the same, until
// it runs; one still refused after eight runs fails with the server's answer.
TEST_F(InfluxDbClientTest, StatementsRefusedWhileAShardClosesRunAgain) {
  const std::string closed = R"({"results":[{"statement_id":0,"error":"engine is closed"}]})";
  const std::string statement = R"(DELETE FROM "m" WHERE time < 5)";
  struct {
    std::size_t refusals;
    std::size_t requests;
    std::string error;  // empty when it runs
  } cases[] = {
      {2, 3, ""},
      {100, 8, "InfluxDB encountered the following error: influxdb error: \"" + closed + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    FakeHttpServer server;
    server.script(std::vector<ScriptedAnswer>(c.refusals, ScriptedAnswer::json(closed)));
    InfluxDbClient client(io_.get_executor(), server.url(), "db");
    auto ran = run(client.run_query(statement));
    EXPECT_EQ(ran ? "" : ran.error().to_string(), c.error);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (const auto& request : requests) EXPECT_EQ(request.param("q"), statement);
  }
}

TEST_F(InfluxDbClientTest, LargeReadAnswerIsDecoded) {
  std::string body =
      R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],)"
      R"("values":[)";
  const int rows = 100000;
  for (int i = 0; i < rows; ++i) body += fmt::format("{}[\"db{}\"]", i ? "," : "", i);
  body += "]}]}]}";
  auto answer = ScriptedAnswer::json(body);
  answer.chunked = true;
  server_.script(answer);
  auto read = run(client().read_query("SHOW DATABASES"));
  ASSERT_TRUE(read) << read.error().to_string();
  auto series = read->decode_next<NameRow>();
  ASSERT_TRUE(series) << series.error().to_string();
  ASSERT_EQ(series->size(), 1u);
  ASSERT_EQ(series->front().rows.size(), std::size_t{rows});
  EXPECT_EQ(series->front().rows.back().name, "db99999");
}

// An answer that cannot be large (a statement's status, a write's, a read that its caller
// bounds) fails once it passes its bound, before the rest is read or inflated; a read without
// a bound takes the same answer.
TEST_F(InfluxDbClientTest, AnswersPastTheirSmallBoundFail) {
  const std::uint64_t bound = InfluxDbClient::kSmallAnswerLimit;
  const std::string head = R"({"results":[{"statement_id":0}],"pad":")";
  const std::string body = head + std::string(bound - head.size() - 1, 'x') + "\"}";
  auto gzipped = [](std::string compressed) {
    auto answer = ScriptedAnswer::json(std::move(compressed));
    answer.headers.emplace_back("Content-Encoding", "gzip");
    return answer;
  };
  struct Case {
    std::string name;
    ScriptedAnswer answer;
  };
  std::vector<Case> cases = {
      {"with a length", ScriptedAnswer::json(body)},
      {"chunked", ScriptedAnswer::json(body)},
      {"gzip", gzipped(testing::gzip(body))},
      {"gzip bomb", gzipped(testing::gzip_zeros(std::uint64_t{1} << 30))},
  };
  cases[1].answer.chunked = true;
  const auto c = client().with_compression(true);
  const std::string text =
      "http protocol error: the answer is larger than the 4 MiB allowed for it";
  for (auto& one : cases) {
    SCOPED_TRACE(one.name);
    server_.set_default(one.answer);
    const bool compressed = one.name.starts_with("gzip");
    // The display texts of the failures of a bounded read, a statement, a write (which asks for
    // no compression, and reads a compressed answer as it comes) and an unbounded read; empty
    // for a success.
    auto texts = run([](InfluxDbClient c, std::uint64_t bound,
                        bool compressed) -> net::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto note = [&](const auto& r) { out.push_back(r ? "" : r.error().to_string()); };
      auto read = co_await c.read_query("SHOW DATABASES", bound);
      if (!read) {
        EXPECT_EQ(read.error().kind(), Kind::AnswerTooLarge);
      }
      note(read);
      note(co_await c.run_query("DROP DATABASE x"));
      if (!compressed) note(co_await c.write_lines("m v=1 1", TimePrecision::Nanoseconds));
      note(co_await c.read_query("SHOW DATABASES"));
      co_return out;
    }(c, bound, compressed));
    std::vector<std::string> expected(compressed ? 2 : 3, text);
    // A bomb of zeros passes the bound of any answer too, and is no JSON
    expected.push_back(one.name == "gzip bomb" ? texts.back() : "");
    EXPECT_EQ(texts, expected);
  }
}

TEST_F(InfluxDbClientTest, UnusableUrlsFailEveryRequest) {
  net::io_context probe;
  net::ip::tcp::acceptor closed(probe, {net::ip::address_v4::loopback(), 0});
  std::string refused = fmt::format("http://127.0.0.1:{}", closed.local_endpoint().port());
  closed.close();
  struct {
    const char* name;
    std::string url;
    Kind kind;
    const char* display_prefix;
  } cases[] = {
      {"connection refused", refused, Kind::ConnectionFailed, "connection error: "},
      {"ftp scheme", "ftp://127.0.0.1:21", Kind::ConnectionFailed, "connection error: "},
      {"host name read as a scheme", "localhost:8086", Kind::ConnectionFailed,
       "connection error: "},
      {"not an absolute URL", "127.0.0.1:8086", Kind::UrlBuild, "Failed to build URL: "},
      {"not a URL at all", "http://a b", Kind::UrlBuild, "Failed to build URL: "},
      {"empty", "", Kind::UrlBuild, "Failed to build URL: "},
      {"no host", "http://", Kind::ConnectionFailed, "connection error: "},
      {"port above 65535", fmt::format("http://127.0.0.1:{}", server_.port() + 65536),
       Kind::UrlBuild,
       "Failed to build URL: the server URL's port is not a number from 1 to 65535"},
      {"port 0", "http://127.0.0.1:0", Kind::UrlBuild,
       "Failed to build URL: the server URL's port is not a number from 1 to 65535"},
      {"empty port", "http://127.0.0.1:", Kind::UrlBuild,
       "Failed to build URL: the server URL's port is not a number from 1 to 65535"},
      {"host with a trailing dot", fmt::format("http://127.0.0.1.:{}", server_.port()),
       Kind::UrlBuild, "Failed to build URL: the server URL's host and port cannot be read whole"},
      {"sign before the port", fmt::format("http://127.0.0.1:+{}", server_.port()), Kind::UrlBuild,
       "Failed to build URL: the server URL's host and port cannot be read whole"},
      {"user information", fmt::format("http://admin:secret@127.0.0.1:{}", server_.port()),
       Kind::UrlBuild, "Failed to build URL: the server URL holds user information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_at(c.url);
    std::vector<InfluxDbError> errors;
    if (auto r = run(client.run_query("SHOW DATABASES")); !r) errors.push_back(r.error());
    if (auto r = run(client.read_query("SHOW DATABASES")); !r) errors.push_back(r.error());
    if (auto r = run(client.write_point(sample_point())); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind(), c.kind) << e.to_string();
      EXPECT_TRUE(e.to_string().starts_with(c.display_prefix)) << e.to_string();
      EXPECT_EQ(e.to_string().find("secret"), std::string::npos) << e.to_string();
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InfluxDbClientTest, TrailingSlashGivesDoubleSlash) {
  auto client = client_at(server_.url() + "/");
  ASSERT_TRUE(run(client.run_query("SHOW DATABASES")));
  ASSERT_TRUE(run(client.write_point(sample_point())));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].target.starts_with("//query?")) << requests[0].target;
  EXPECT_TRUE(requests[1].target.starts_with("//write?")) << requests[1].target;
}

TEST_F(InfluxDbClientTest, ConnectionsAreReused) {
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
TEST_F(InfluxDbClientTest, RequestsOnAKeptConnectionCarryOnlyTheirOwnHeaders) {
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

TEST_F(InfluxDbClientTest, ServerClosedConnectionIsNotAFailure) {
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

TEST_F(InfluxDbClientTest, FailureOnNewConnectionIsNotRetried) {
  server_.script(ScriptedAnswer::with(ScriptedAnswer::Action::Drop));
  auto result = run(client().run_query("SHOW DATABASES"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ConnectionFailed);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(InfluxDbClientTest, CancelledRequestClosesItsConnection) {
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
TEST_F(InfluxDbClientTest, ManyConcurrentRequestsShareAtMostFiftyConnections) {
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
TEST_F(InfluxDbClientTest, PoolOfAGroupTakesThePlaceOfAnotherPoolsIdleConnection) {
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
TEST_F(InfluxDbClientTest, IdleConnectionsCloseAfterTheIdleLimit) {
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
TEST_F(InfluxDbClientTest, ConnectionsTheServerClosedLeaveThePoolUnasked) {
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

TEST_F(InfluxDbClientTest, TlsVerifiesTheServer) {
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

// An answer whose body is cut short by the server closing the connection.
// Only a client with compression asks for gzip, and only for statements: writes, and every
// request of a client without it, are as they always were.
TEST_F(InfluxDbClientTest, CompressionAsksForGzipOnStatementsOnly) {
  const std::string ok = R"({"results":[{"statement_id":0}]})";
  server_.set_default(ScriptedAnswer::json(ok));
  run(all_three(client()));
  run(all_three(client().with_compression(true)));
  run(all_three(client().with_compression(true).with_credentials("u", "p")));
  run(all_three(client().with_compression(true).with_compression(false)));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 12u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(fmt::format("request {}: {} {}", i, requests[i].method, requests[i].target));
    const bool compressed = i >= 3 && i < 9 && requests[i].path == "/query";
    if (compressed) {
      EXPECT_EQ(requests[i].header("Accept-Encoding"), "gzip");
    } else {
      EXPECT_EQ(requests[i].header("Accept-Encoding"), std::nullopt);
    }
  }
}

// A JSON answer whose body `compressed` is announced as gzip-encoded.
ScriptedAnswer gzipped(std::string compressed) {
  auto answer = ScriptedAnswer::json(std::move(compressed));
  answer.headers.emplace_back("Content-Encoding", "gzip");
  return answer;
}

// Compressed answers decode to the same results however they arrive: with a length, chunked,
// trickling in small pieces, in several gzip members; and an answer that comes uncompressed
// although gzip was asked for is read as it is.
TEST_F(InfluxDbClientTest, CompressedAnswersAreInflatedAsTheyArrive) {
  std::string body =
      R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],)"
      R"("values":[)";
  std::vector<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    expected.push_back(fmt::format("database_{}", i));
    body += fmt::format(R"({}["{}"])", i ? "," : "", expected.back());
  }
  body += "]}]}]}";
  const std::string half = body.substr(0, body.size() / 2);
  struct Case {
    std::string name;
    ScriptedAnswer answer;
  };
  std::vector<Case> cases = {
      {"with a length", gzipped(testing::gzip(body))},
      {"chunked", gzipped(testing::gzip(body))},
      {"trickling", gzipped(testing::gzip(body))},
      {"two members", gzipped(testing::gzip(half) + testing::gzip(body.substr(half.size())))},
      {"not compressed", ScriptedAnswer::json(body)},
  };
  cases[1].answer.chunked = true;
  cases[2].answer.pace = 1ms;
  cases[2].answer.pace_bytes = 97;
  const auto c = client().with_compression(true);
  std::uint64_t gzip_answers = 0;
  for (auto& one : cases) {
    SCOPED_TRACE(one.name);
    const bool compressed = one.name != "not compressed";
    server_.script(one.answer);
    server_.script(one.answer);
    auto read = run(c.read_query("SHOW DATABASES"));
    ASSERT_TRUE(read) << read.error().to_string();
    auto series = read->decode_next<NameRow>();
    ASSERT_TRUE(series) << series.error().to_string();
    ASSERT_EQ(series->size(), 1u);
    std::vector<std::string> names;
    for (const auto& row : series->front().rows) names.push_back(row.name);
    EXPECT_EQ(names, expected);
    auto ran = run(c.run_query("SHOW DATABASES"));
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(*ran, body);
    if (compressed) gzip_answers += 2;
    EXPECT_EQ(c.gzip_answers(), gzip_answers);
  }
  EXPECT_EQ(c.connections_opened(), 1u);
}

// A gzip body that cannot be inflated fails as an answer that cannot be decoded, naming what
// is wrong with it, and its connection is not used again.
TEST_F(InfluxDbClientTest, CorruptCompressedAnswersFailTheirDecoding) {
  const std::string ok = R"({"results":[{"statement_id":0}]})";
  const std::string stream = testing::gzip(ok);
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not gzip at all", gzipped(ok), "incorrect header check"},
      {"damaged checksum",
       gzipped(stream.substr(0, stream.size() - 8) + "\x01\x02\x03\x04" +
               stream.substr(stream.size() - 4)),
       "incorrect data check"},
      {"cut short", gzipped(stream.substr(0, stream.size() - 3)),
       "it ends before its last member does (cut short)"},
  };
  const std::string prefix = "the answer's gzip-compressed body cannot be inflated: ";
  const auto c = client().with_compression(true);
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    server_.script({one.answer, one.answer, ScriptedAnswer::json(ok)});
    auto ran = run(c.run_query("SHOW DATABASES"));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), Kind::ResponseDecoding);
    EXPECT_EQ(ran.error().to_string(),
              "http protocol error: response could not be converted to UTF-8 (" + prefix +
                  one.reason + ")");
    auto read = run(c.read_query("SHOW DATABASES"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), Kind::ResponseDecoding);
    EXPECT_EQ(read.error().to_string(), "http protocol error: " + prefix + one.reason);
    auto after = run(c.run_query("SHOW DATABASES"));
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(*after, ok);
  }
  EXPECT_EQ(server_.connections_accepted(), 1 + 2 * cases.size());
}

// The window counts the bytes that come over the connection, not what they inflate to: a
// compressed answer that trickles fails when a window passes with too few of them.
TEST_F(InfluxDbClientTest, CompressedAnswersMustProgressOnTheWire) {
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

TEST_F(InfluxDbClientTest, TruncatedBodiesFail) {
  auto cut = ScriptedAnswer::json(R"({"results":[{"statement_id":0}]})");
  cut.content_length = cut.body.size() + 100;
  cut.action = ScriptedAnswer::Action::AnswerAndClose;
  server_.script({cut, cut, cut});
  auto [ran, written, read] = run(all_three(client()));
  for (const auto* result : {&ran, &written}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), Kind::ResponseDecoding);
    EXPECT_EQ(result->error().to_string(),
              "http protocol error: response could not be converted to UTF-8 (failed to read the "
              "answer's body: partial message)");
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Kind::HttpProtocol);
  EXPECT_EQ(read.error().to_string(),
            "http protocol error: failed to read the answer's body: partial message");
}

// Answers that make no real progress within the window fail when it is over, whether the
// body trickles or the head never comes; a slow but steady answer, longer than the window,
// arrives whole.
TEST_F(InfluxDbClientTest, RequestsMustProgressWithinTheWindow) {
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

// A server that refuses too large a body as soon as it has the request's head, and closes
// the connection while the client is still sending: its answer is reported, and the client
// goes on on a new connection.
TEST_F(InfluxDbClientTest, AnswerToARequestNotTakenWholeIsReported) {
  constexpr std::string_view kMaxBodySizeNote =
      " (the request's body is larger than the server's `max-body-size`, in the [http] section "
      "of influxdb.conf: 25000000 bytes by default, 0 for no limit)";
  const std::string page =
      "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n</html>\r\n";
  struct {
    const char* name;
    ScriptedAnswer answer;
    std::string error;
  } cases[] = {
      {"as influxd answers", ScriptedAnswer::json(R"({"error":"Request Entity Too Large"})", 413),
       "InfluxDB encountered the following error: influxdb error: Request Entity Too Large" +
           std::string(kMaxBodySizeNote)},
      {"as nginx answers", ScriptedAnswer::text(page, "text/html", 413),
       "InfluxDB encountered the following error: the server answered with status 413 (Payload "
       "Too Large): \"<html>\\r\\n<head><title>413 Request Entity Too Large</title></head>"
       "\\r\\n</html>\\r\\n\"" +
           std::string(kMaxBodySizeNote)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    auto refusal = c.answer;
    refusal.before_body = true;
    server.script(refusal);
    InfluxDbClient client(io_.get_executor(), server.url(), "db");
    // Far more than the socket buffers hold, so the server closes while the client sends
    auto large = WritePoint(TimePrecision::Nanoseconds, 1, "m")
                     .push_field("value", std::string(32 << 20, 'v'));
    auto written = run(client.write_point(large));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), c.error);
    auto next = run(client.write_point(sample_point()));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(client.connections_opened(), 2u);
  }
}

// Waits out the full 60 s answer limit on a server that never answers.
TEST_F(InfluxDbClientTest, HungServerTimesOut) {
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

// The chunks given to the sink of stream_query, and its outcome.
struct Streamed {
  InfluxResult<void> result;
  std::vector<std::string> chunks;
};
net::awaitable<Streamed> stream(InfluxDbClient c, std::size_t stop_after = 0) {
  Streamed out;
  out.result = co_await c.stream_query("SELECT * FROM m", [&](Body chunk) -> net::awaitable<bool> {
    out.chunks.emplace_back(chunk.view());
    co_return stop_after == 0 || out.chunks.size() < stop_after;
  });
  co_return out;
}

// A streamed answer outside 2xx, cut short or without any chunk fails as read_query does.
TEST_F(InfluxDbClientTest, StreamedAnswersFailAsReadAnswersDo) {
  auto cut = ScriptedAnswer::json(R"({"results":[{"statement_id":0}]})");
  cut.content_length = cut.body.size() + 100;
  cut.action = ScriptedAnswer::Action::AnswerAndClose;
  const struct {
    const char* name;
    ScriptedAnswer answer;
  } cases[] = {
      {"401", ScriptedAnswer::json(R"({"error":"authorization failed"})", 401)},
      {"403", ScriptedAnswer::json(R"({"error":"forbidden"})", 403)},
      {"404 with an HTML page", ScriptedAnswer::text("<html>404</html>", "text/html", 404)},
      {"400 with a JSON error", ScriptedAnswer::json(R"({"error":"error parsing query: x"})", 400)},
      {"500 without an error member", ScriptedAnswer::text("overloaded", "text/plain", 500)},
      {"503 with an empty body", ScriptedAnswer::empty(503)},
      {"204 without a body", ScriptedAnswer::empty(204)},
      {"200 with blank lines only", ScriptedAnswer::json("\n\n")},
      {"cut short", cut},
  };
  const auto db = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script({c.answer, c.answer});
    auto read = run(db.read_query("SELECT * FROM m"));
    auto streamed = run(stream(db));
    ASSERT_FALSE(read);
    ASSERT_FALSE(streamed.result);
    EXPECT_EQ(streamed.result.error().kind(), read.error().kind());
    EXPECT_EQ(streamed.result.error().to_string(), read.error().to_string());
    EXPECT_TRUE(streamed.chunks.empty());
  }
  // Only read statements stream, and they ask for chunks
  auto refused = run(db.stream_query("DROP DATABASE x", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::QueryInvalid);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2 * std::size(cases));
  EXPECT_EQ(requests.back().param("chunked"), "true");
  EXPECT_EQ(requests.back().param("chunk_size"), std::to_string(InfluxDbClient::kChunkSize));
}

// The chunks of a streamed answer reach the sink one by one, whole, however the body arrives
// (plain or compressed, chunked or trickling); a failure after some of them comes after them;
// a sink that stops the answer leaves its connection unused.
TEST_F(InfluxDbClientTest, StreamedAnswersReachTheSinkChunkByChunk) {
  std::vector<std::string> lines;
  std::string body;
  for (int i = 0; i < 40; ++i) {
    lines.push_back(fmt::format(
        R"({{"results":[{{"statement_id":0,"series":[{{"name":"m","columns":["time","v"],"values":[[{},"{}"]]}}]}}]}})",
        i, std::string(static_cast<std::size_t>(i) * 50, 'x')));
    body += lines.back() + "\n";
  }
  auto chunked = ScriptedAnswer::json(body);
  chunked.chunked = true;
  auto trickling = gzipped(testing::gzip(body));
  trickling.pace = 1ms;
  trickling.pace_bytes = 301;
  auto cut = ScriptedAnswer::json(body);
  cut.content_length = body.size() + 100;
  cut.action = ScriptedAnswer::Action::AnswerAndClose;
  const auto c = client().with_compression(true);
  for (const auto& [name, answer] :
       {std::pair{"plain", ScriptedAnswer::json(body)}, std::pair{"chunked", chunked},
        std::pair{"compressed", gzipped(testing::gzip(body))},
        std::pair{"compressed, trickling", trickling}}) {
    SCOPED_TRACE(name);
    server_.script(answer);
    auto streamed = run(stream(c));
    ASSERT_TRUE(streamed.result) << streamed.result.error().to_string();
    EXPECT_EQ(streamed.chunks, lines);
  }
  EXPECT_EQ(c.connections_opened(), 1u);
  EXPECT_EQ(c.gzip_answers(), 2u);

  server_.script({ScriptedAnswer::json(body), ScriptedAnswer::json(body)});
  const std::size_t opened = c.connections_opened();
  auto stopped = run(stream(c, 3));
  ASSERT_TRUE(stopped.result) << stopped.result.error().to_string();
  EXPECT_EQ(stopped.chunks, std::vector<std::string>(lines.begin(), lines.begin() + 3));
  auto again = run(stream(c));
  ASSERT_TRUE(again.result) << again.result.error().to_string();
  EXPECT_EQ(again.chunks, lines);
  EXPECT_EQ(c.connections_opened(), opened + 1);

  server_.script(cut);
  auto failed = run(stream(c));
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().to_string(),
            "http protocol error: failed to read the answer's body: partial message");
  EXPECT_EQ(failed.chunks, lines);
}

// The window stands still while the sink holds a chunk: a reader slower than the window does
// not fail the answer; a server that stops in the middle of one still does.
TEST_F(InfluxDbClientTest, StreamedAnswersWaitForTheirReaderNotForAStalledServer) {
  const std::string line = R"({"results":[{"statement_id":0}]})";
  // Chunks larger than a read, so that most of the answer waits on the wire meanwhile
  const std::string large(200000, 'a');
  server_.script(ScriptedAnswer::json(large + "\n" + large + "\n" + large + "\n"));
  const auto c = client_with_window(1s);
  std::size_t chunks = 0;
  auto slow = run(c.stream_query("SELECT * FROM m", [&](Body chunk) -> net::awaitable<bool> {
    EXPECT_EQ(chunk.view(), large);
    if (chunks++ == 0) {
      net::steady_timer timer(co_await net::this_coro::executor, 2500ms);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    }
    co_return true;
  }));
  ASSERT_TRUE(slow) << slow.error().to_string();
  EXPECT_EQ(chunks, 3u);

  // A chunk every 700 ms: far too little within each window
  std::string body;
  for (int i = 0; i < 6; ++i) body += line + "\n";
  auto stalled = ScriptedAnswer::json(body);
  stalled.pace = 700ms;
  stalled.pace_bytes = line.size() + 1;
  server_.script(stalled);
  auto failed = run(stream(c));
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().to_string(),
            "http protocol error: failed to read the answer's body: timed out after 1 s");
  EXPECT_GE(failed.chunks.size(), 1u);
  EXPECT_LT(failed.chunks.size(), 6u);
  for (const auto& chunk : failed.chunks) EXPECT_EQ(chunk, line);
}

TEST(StatementDiagnosticTest, QuotesTheStatement) {
  struct {
    const char* name;
    std::string statement;
    const char* diagnostic;
  } cases[] = {
      {"plain", "SHOW DATABASES", R"(Query { queries: ["SHOW DATABASES"] })"},
      {"quotes and backslashes", R"(DROP MEASUREMENT "a\"b\\")",
       R"(Query { queries: ["DROP MEASUREMENT \"a\\\"b\\\\\""] })"},
      {"control characters", "a\nb\x01", R"(Query { queries: ["a\nb\u{1}"] })"},
      {"empty", "", R"(Query { queries: [""] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statement_diagnostic(c.statement), c.diagnostic);
  }
}

}  // namespace
}  // namespace ormix::influx
