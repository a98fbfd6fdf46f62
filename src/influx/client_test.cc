// InfluxDbClient against the scripted fake server: request shapes, answers and failures,
// compression and streamed answers. The connection pool's own behaviours (reuse, the bound on
// connections, the window, TLS) are tested in http_test.cc.
#include "influx/client.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/base64.h"
#include "testing/client_fixture.h"
#include "testing/fake_http_server.h"
#include "testing/gzip.h"
#include "testing/rows.h"

namespace ormix::influx {
namespace {

namespace net = boost::asio;
using ormix::testing::FakeHttpServer;
using ormix::testing::ScriptedAnswer;
using Kind = InfluxDbError::Kind;
using namespace std::chrono_literals;

using testing::NameRow;
using testing::sample_point;

// The client's tests, with the outcomes of its three kinds of request in a row.
class InfluxDbClientTest : public testing::FakeServerClientTest {
 protected:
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
