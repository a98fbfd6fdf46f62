#include "influx/padded_body.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "testing/gzip.h"

namespace ormix::influx {
namespace {

namespace http = boost::beast::http;
using ormix::testing::gzip;
using Kind = BodyFailure::Kind;

// How a request reads its answer's body.
struct Settings {
  std::uint64_t limit = 1024;
  bool accept_gzip = false;
  bool stream_lines = false;
};

// What came out of reading an answer.
struct Read {
  std::string body;
  std::size_t spare = 0;  // room after the body's bytes
  std::vector<std::string> lines;
  bool streamed = false;
  std::optional<BodyFailure> failure;
};

// Feeds the bytes of `answer` to a parser with a PaddedBody read with `settings`, as the
// transport does, and ends the stream after them.
Read read(std::string_view answer, Settings settings) {
  http::response_parser<PaddedBody> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  AnswerBody& body = parser.get().body();
  body.limit = settings.limit;
  body.accept_gzip = settings.accept_gzip;
  body.stream_lines = settings.stream_lines;
  boost::beast::error_code ec;
  while (!answer.empty() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(answer), ec);
    answer.remove_prefix(n);
    if (ec == http::error::need_more) ec = {};
    if (ec || n == 0) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  Read out;
  out.body = std::string(body.bytes.view());
  out.spare = body.bytes.capacity() - body.bytes.size();
  for (const Body& line : body.ready) out.lines.emplace_back(line.view());
  out.streamed = body.lines.has_value();
  if (ec) out.failure = body.failure(ec.message());
  return out;
}

std::string answer(std::string_view status, std::string_view headers, std::string_view body) {
  return std::string("HTTP/1.1 ") + std::string(status) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Each kind of body, read whole or line by line: what it holds, and how it fails.
TEST(PaddedBodyTest, BodiesAreReadHeldToTheirLimitAndInflated) {
  const std::string text = "{\"results\":[]}";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const std::string zipped = gzip(text);
  const std::string big_zipped = gzip(std::string(2000, 'a'));
  const std::string gzip_head = "Content-Encoding: gzip\r\n";
  const std::string past_limit = "failed to read the answer's body: body limit exceeded";
  const struct {
    const char* name;
    std::string answer;
    Settings settings;
    std::string body;
    std::vector<std::string> lines;
    std::optional<Kind> failure;
    std::string message;  // empty: any
  } cases[] = {
      {"with a length", answer("200 OK", "", text), {}, text, {}, {}, ""},
      {"chunked", chunked, {}, "hello world", {}, {}, ""},
      {"empty", answer("204 No Content", "", ""), {}, "", {}, {}, ""},
      {"a length past the limit",
       answer("200 OK", "", std::string(20, 'x')),
       {.limit = 10},
       "",
       {},
       Kind::TooLarge,
       past_limit},
      {"chunks past the limit", chunked, {.limit = 8}, "hello", {}, Kind::TooLarge, past_limit},
      {"exactly the limit",
       answer("200 OK", "", std::string(10, 'x')),
       {.limit = 10},
       std::string(10, 'x'),
       {},
       {},
       ""},
      {"gzip, inflated",
       answer("200 OK", gzip_head, zipped),
       {.accept_gzip = true},
       text,
       {},
       {},
       ""},
      {"gzip not asked for: as it came",
       answer("200 OK", gzip_head, zipped),
       {},
       zipped,
       {},
       {},
       ""},
      {"gzip inflating past the limit",
       answer("200 OK", gzip_head, big_zipped),
       {.accept_gzip = true},
       "",
       {},
       Kind::TooLarge,
       "cannot be inflated: it inflates past 1024 bytes"},
      {"gzip that is none",
       answer("200 OK", gzip_head, "not gzip at all"),
       {.accept_gzip = true},
       "",
       {},
       Kind::Corrupt,
       ""},
      {"gzip cut short",
       answer("200 OK", gzip_head, zipped.substr(0, zipped.size() / 2)),
       {.accept_gzip = true},
       "",
       {},
       Kind::Corrupt,
       ""},
      {"cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       {},
       "abc",
       {},
       Kind::Cut,
       "failed to read the answer's body: partial message"},
      {"lines of a 2xx answer",
       answer("200 OK", "", "a\nbb\n \nccc"),
       {.stream_lines = true},
       "",
       {"a", "bb", "ccc"},
       {},
       ""},
      {"lines of a gzip answer",
       answer("200 OK", gzip_head, gzip("a\nbb\n")),
       {.accept_gzip = true, .stream_lines = true},
       "",
       {"a", "bb"},
       {},
       ""},
      {"a line past the limit",
       answer("200 OK", "", "a\n" + std::string(20, 'x') + "\nb\n"),
       {.limit = 10, .stream_lines = true},
       "",
       {"a"},
       Kind::TooLarge,
       past_limit},
      {"lines asked for, another status: read whole",
       answer("500 Internal Server Error", "", "a\nb"),
       {.stream_lines = true},
       "a\nb",
       {},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = read(c.answer, c.settings);
    ASSERT_EQ(got.failure.has_value(), c.failure.has_value())
        << (got.failure ? got.failure->message : "read whole");
    if (c.failure) {
      EXPECT_EQ(got.failure->kind, *c.failure);
      if (!c.message.empty()) {
        EXPECT_NE(got.failure->message.find(c.message), std::string::npos) << got.failure->message;
      }
      continue;
    }
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.streamed, c.settings.stream_lines && !c.lines.empty());
    if (!got.streamed && !got.body.empty()) {
      EXPECT_GE(got.spare, kBodyPadding);
    }
  }
}

}  // namespace
}  // namespace ormix::influx
