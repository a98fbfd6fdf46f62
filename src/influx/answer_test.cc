/*
 * Checks how an HTTP status, a body and a possible read failure combine into a result or an
 * InfluxDbError. The tables feed the same answer to text_answer and read_answer, and in the
 * failure table to stream_answer too, because the three judge it differently: text_answer looks
 * for the word "error" in the raw text, while the other two parse the body. Expected texts are
 * written with short prefixes that a local `expand` turns into the full display text before
 * comparison. Everything goes in as plain values, so no server is needed. The last test calls
 * status_error directly, for the cut at kShownBodyBytes.
 */
#include "influx/answer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ormix::influx {
namespace {

using Kind = InfluxDbError::Kind;

// Start of the display text of a ServerError. The tables write it as "S: ", and the last two tests
// spell it out or prepend it.
constexpr std::string_view kServer = "InfluxDB encountered the following error: ";

// The bound of the answers of these cases.
constexpr std::uint64_t kLimit = std::uint64_t{4} << 20;

// Each answer as a statement's text (and a write's) and as a read statement's results: the
// text or the error (kind and whole display text, "InfluxDB encountered the following error: "
// written "S: "), and for reads the error's kind and the start of its display text.
TEST(AnswerTest, StatusesAndBodiesGiveSuccessOrTheirError) {
  // Row order follows no rule, as each case stands alone. Bodies are C strings whose length is
  // found by their terminating NUL, so a row cannot hold a body with a NUL byte in it.
  constexpr struct {
    const char* name;
    unsigned status;
    const char* body;
    const char* body_error;  // the transport's message for a body cut short; null: read whole
    // text_answer: the text when `text_kind` is null, else the error.
    const char* text;
    // Empty means that text_answer must succeed, and then `text` is the body it returns unchanged;
    // this is what tells the two uses of `text` apart.
    std::optional<Kind> text_kind;
    // read_answer: the start of the error's display text, or null when it succeeds.
    const char* read_error;
    // Independent of `text_kind`, since the two functions can disagree on one answer. A 200 whose
    // statement failed is an error as text, because the body contains "error" in quotes, yet it
    // reads as results, because the failure belongs to a statement and not to the whole answer. A
    // 204 is the reverse: an empty text is fine, but there are no results to parse.
    std::optional<Kind> read_kind;
  } cases[] = {
      // clang-format off
      {"200 with results", 200, R"({"results":[{"statement_id":0}]})", nullptr,
       R"({"results":[{"statement_id":0}]})", {}, nullptr, {}},
      {"204 without a body", 204, "", nullptr, "", {}, "http protocol error: ",
       Kind::ResponseDecoding},
      {"401 with the server's text", 401, R"({"error":"authorization failed"})", nullptr,
       "authorization error. User not authorized: authorization failed", Kind::NotAuthorized,
       "authorization error. User not authorized: authorization failed", Kind::NotAuthorized},
      {"403 with the server's text", 403,
       R"({"error":"\"reader\" user is not authorized to write to database \"plantdb\""})",
       nullptr,
       "authentication error. No or incorrect credentials: \"reader\" user is not authorized to "
       "write to database \"plantdb\"",
       Kind::NotAuthenticated,
       "authentication error. No or incorrect credentials: \"reader\" user is not authorized to "
       "write to database \"plantdb\"",
       Kind::NotAuthenticated},
      {"403 with a line break in the server's text", 403, R"({"error":"a\nb"})", nullptr,
       "authentication error. No or incorrect credentials: a b", Kind::NotAuthenticated,
       "authentication error. No or incorrect credentials: a b", Kind::NotAuthenticated},
      {"403 without a JSON body", 403, "forbidden", nullptr,
       "authentication error. No or incorrect credentials", Kind::NotAuthenticated,
       "authentication error. No or incorrect credentials", Kind::NotAuthenticated},
      {"401 with an error that is no text", 401, R"({"error":5})", nullptr,
       "authorization error. User not authorized", Kind::NotAuthorized,
       "authorization error. User not authorized", Kind::NotAuthorized},
      {"401 before a body cut short", 401, "{", "end of stream",
       "authorization error. User not authorized", Kind::NotAuthorized,
       "authorization error. User not authorized", Kind::NotAuthorized},
      {"200 with a body cut short", 200, R"({"results":[)", "partial message",
       "http protocol error: response could not be converted to UTF-8 (partial message)",
       Kind::ResponseDecoding, "http protocol error: partial message", Kind::HttpProtocol},
      {"500 with a body cut short", 500, "overl", "partial message",
       "http protocol error: response could not be converted to UTF-8 (partial message)",
       Kind::ResponseDecoding, "http protocol error: partial message", Kind::HttpProtocol},
      {"200 with a statement error", 200,
       R"({"results":[{"statement_id":0,"error":"database not found: x"}]})", nullptr,
       "S: influxdb error: \"{\"results\":[{\"statement_id\":0,\"error\":\"database not found: "
       "x\"}]}\"",
       Kind::ServerError, nullptr, {}},
      {"400 with a JSON error", 400, R"({"error":"error parsing query: x"})", nullptr,
       "S: influxdb error: \"{\"error\":\"error parsing query: x\"}\"", Kind::ServerError,
       "S: error parsing query: x", Kind::ServerError},
      {"500 with a JSON error", 500, R"({"error":"timeout"})", nullptr,
       "S: influxdb error: \"{\"error\":\"timeout\"}\"", Kind::ServerError, "S: timeout",
       Kind::ServerError},
      {"404 with an HTML page", 404, "<html><body><h1>404 page not found</h1></body></html>",
       nullptr,
       "S: the server answered with status 404 (Not Found): \"<html><body><h1>404 page not "
       "found</h1></body></html>\"",
       Kind::ServerError,
       "S: the server answered with status 404 (Not Found): \"<html><body><h1>404 page not "
       "found</h1></body></html>\"",
       Kind::ServerError},
      {"HTML page with a quoted word error", 404, R"(<p class="error">gone</p>)", nullptr,
       "S: influxdb error: \"<p class=\"error\">gone</p>\"", Kind::ServerError,
       "S: the server answered with status 404 (Not Found): "
       "\"<p class=\\\"error\\\">gone</p>\"",
       Kind::ServerError},
      {"413 as InfluxDB answers it", 413, "{\"error\":\"Request Entity Too Large\"}\n", nullptr,
       "S: influxdb error: Request Entity Too Large (the request's body is larger than the "
       "server's `max-body-size`, in the [http] section of influxdb.conf: 25000000 bytes by "
       "default, 0 for no limit)",
       Kind::ServerError, "S: Request Entity Too Large", Kind::ServerError},
      {"413 as a proxy answers it", 413, "<h1>Too Large</h1>", nullptr,
       "S: the server answered with status 413 (Payload Too Large): \"<h1>Too Large</h1>\" (the "
       "request's body is larger than the server's `max-body-size`, in the [http] section of "
       "influxdb.conf: 25000000 bytes by default, 0 for no limit)",
       Kind::ServerError, "S: the server answered with status 413", Kind::ServerError},
      {"500 without an error member", 500, "overloaded", nullptr,
       "S: the server answered with status 500 (Internal Server Error): \"overloaded\"",
       Kind::ServerError,
       "S: the server answered with status 500 (Internal Server Error): \"overloaded\"",
       Kind::ServerError},
      {"500 with a results envelope", 500, R"({"results":[]})", nullptr,
       "S: the server answered with status 500 (Internal Server Error): "
       "\"{\\\"results\\\":[]}\"",
       Kind::ServerError,
       "S: the server answered with status 500 (Internal Server Error): "
       "\"{\\\"results\\\":[]}\"",
       Kind::ServerError},
      {"503 with an empty body", 503, "", nullptr,
       "S: the server answered with status 503 (Service Unavailable) and an empty body",
       Kind::ServerError,
       "S: the server answered with status 503 (Service Unavailable) and an empty body",
       Kind::ServerError},
      {"status without a standard name, body not UTF-8", 555, "a\xff\nb", nullptr,
       "S: the server answered with status 555: \"a\uFFFD\\nb\"", Kind::ServerError,
       "S: the server answered with status 555: \"a\uFFFD\\nb\"", Kind::ServerError},
      {"error member in a body not UTF-8", 500, "{\"error\":\"\xc3\x28\"}", nullptr,
       "S: the server answered with status 500 (Internal Server Error): "
       "\"{\\\"error\\\":\\\"\uFFFD(\\\"}\"",
       Kind::ServerError,
       "S: the server answered with status 500 (Internal Server Error): ", Kind::ServerError},
      {"redirection, not followed", 302, "moved", nullptr,
       "S: the server answered with status 302 (Found): \"moved\"", Kind::ServerError,
       "S: the server answered with status 302 (Found): \"moved\"", Kind::ServerError},
      {"200 with a body not UTF-8", 200, "ok \xc3\x28", nullptr,
       "http protocol error: response could not be converted to UTF-8", Kind::ResponseDecoding,
       "http protocol error: ", Kind::ResponseDecoding},
      // clang-format on
  };
  // Drops the three characters of "S: " and puts kServer before the rest, so "S: timeout" becomes
  // "InfluxDB encountered the following error: timeout". A text without the prefix passes through
  // as it is, which the authorization and protocol errors rely on.
  auto expand = [](std::string_view text) {
    return text.starts_with("S: ") ? std::string(kServer) + std::string(text.substr(3))
                                   : std::string(text);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BodyFailure> failure;
    // A row's message makes a failure of kind Cut only. The other kinds, which depend on the limit
    // or on inflating, have their own table below.
    if (c.body_error) failure = BodyFailure{BodyFailure::Kind::Cut, c.body_error};

    auto text = text_answer(c.status, c.body, failure, kLimit);
    // The kind decides the branch, not `text`, which is set in both cases.
    if (!c.text_kind) {
      // An ASSERT and not an EXPECT, because the next line dereferences the result, which needs a
      // value. Its failure ends the whole test, so later rows are not run.
      ASSERT_TRUE(text) << text.error().to_string();
      EXPECT_EQ(*text, c.text);
    } else {
      // The message may dereference `text`, as it is built only when the result unexpectedly holds
      // a value.
      ASSERT_FALSE(text) << *text;
      EXPECT_EQ(text.error().kind(), *c.text_kind);
      EXPECT_EQ(text.error().to_string(), expand(c.text));
    }

    // The same failure is passed again: text_answer took it by const reference, and read_answer
    // receives its own copy, so neither call affects the next.
    auto read = read_answer(c.status, Body(std::string_view(c.body)), failure, kLimit);
    if (!c.read_kind) {
      ASSERT_TRUE(read) << read.error().to_string();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), *c.read_kind);
      // Only the start is compared, so a row can stop where the parser's own wording would begin,
      // as the 204 row does after "http protocol error: ". `read_error` is null for rows that
      // succeed and must not reach `expand`, which the branch ensures.
      const std::string start = expand(c.read_error);
      EXPECT_EQ(read.error().to_string().substr(0, start.size()), start);
    }
  }
}

// A 2xx read answer's results are those of its body.
TEST(AnswerTest, ReadAnswerParsesTheResults) {
  // Two statements go in and two results must come out, so the count shows that the body was
  // parsed and not merely accepted.
  auto read = read_answer(
      200, Body(std::string_view(R"({"results":[{"statement_id":0},{"statement_id":1}]})")),
      std::nullopt, kLimit);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), 2u);
}

// Each way a body ends badly, as a statement's text (and a write's), a read statement's results
// and a streamed read's outcome give it: display texts ("H: " for "http protocol error: ") and
// kinds.
TEST(AnswerTest, BodiesNotReadWholeGiveTheirError) {
  using Failure = BodyFailure::Kind;
  // 65536 bytes is not a whole number of MiB, so the error names the limit in KiB: 65536 >> 10
  // gives 64. kLimit is a multiple of 1 << 20 and is shown as 4 MiB.
  constexpr std::uint64_t kKiB = 64 * 1024;
  // A row has no success column, since a body not read whole fails in all three functions, even
  // with status 200.
  const struct {
    const char* name;
    unsigned status;
    Failure failure;
    const char* message;
    // Reaches text_answer and read_answer only. stream_answer takes no limit, so its error for a
    // TooLarge body can show just the transport's message.
    std::uint64_t limit;
    const char* text;  // text_answer's error and kind
    Kind text_kind;
    // Differs from the text column for a body cut short: read_answer gives HttpProtocol with the
    // bare message, while text_answer gives ResponseDecoding and puts the message in parentheses.
    const char* read;  // read_answer's
    Kind read_kind;
    // Equal to the read column except in the TooLarge rows. There, read_answer reports the limit
    // before it looks at the status, whereas a stream checks the status first, so 401 with
    // TooLarge is AnswerTooLarge for one and NotAuthorized for the other.
    const char* stream;  // stream_answer's
    Kind stream_kind;
  } cases[] = {
      {"cut short", 200, Failure::Cut, "failed to read the answer's body: partial message", kLimit,
       "H: response could not be converted to UTF-8 (failed to read the answer's body: partial "
       "message)",
       Kind::ResponseDecoding, "H: failed to read the answer's body: partial message",
       Kind::HttpProtocol, "H: failed to read the answer's body: partial message",
       Kind::HttpProtocol},
      {"not inflated", 200, Failure::Corrupt, "gzip: invalid header", kLimit,
       "H: response could not be converted to UTF-8 (gzip: invalid header)", Kind::ResponseDecoding,
       "H: gzip: invalid header", Kind::ResponseDecoding, "H: gzip: invalid header",
       Kind::ResponseDecoding},
      {"past the limit: the bound, or for a stream the line cut short", 200, Failure::TooLarge,
       "failed to read the answer's body: body limit exceeded", kLimit,
       "H: the answer is larger than the 4 MiB allowed for it", Kind::AnswerTooLarge,
       "H: the answer is larger than the 4 MiB allowed for it", Kind::AnswerTooLarge,
       "H: failed to read the answer's body: body limit exceeded", Kind::HttpProtocol},
      {"past a limit in KiB", 200, Failure::TooLarge, "it inflates past 65536 bytes", kKiB,
       "H: the answer is larger than the 64 KiB allowed for it", Kind::AnswerTooLarge,
       "H: the answer is larger than the 64 KiB allowed for it", Kind::AnswerTooLarge,
       "H: it inflates past 65536 bytes", Kind::HttpProtocol},
      {"past the limit before the status counts", 401, Failure::TooLarge,
       "failed to read the answer's body: body limit exceeded", kLimit,
       "H: the answer is larger than the 4 MiB allowed for it", Kind::AnswerTooLarge,
       "H: the answer is larger than the 4 MiB allowed for it", Kind::AnswerTooLarge,
       "authorization error. User not authorized", Kind::NotAuthorized},
      {"not inflated after the status counts", 403, Failure::Corrupt, "gzip: invalid header",
       kLimit, "authentication error. No or incorrect credentials", Kind::NotAuthenticated,
       "authentication error. No or incorrect credentials", Kind::NotAuthenticated,
       "authentication error. No or incorrect credentials", Kind::NotAuthenticated},
  };
  // Works as in the first test, with "H: " standing for "http protocol error: ". AnswerTooLarge,
  // ResponseDecoding and HttpProtocol share that display prefix, which is why the kind is checked
  // as well as the text.
  auto expand = [](std::string_view text) {
    return text.starts_with("H: ") ? "http protocol error: " + std::string(text.substr(3))
                                   : std::string(text);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyFailure failure{c.failure, c.message};
    // Holds an "error" member on purpose, though no expected text contains its "x". With a failure
    // present the body must be ignored, even for 401 and 403, whose errors otherwise carry the
    // server's text.
    const std::string_view body = R"({"error":"x"})";
    auto text = text_answer(c.status, body, failure, c.limit);
    // The result must have failed before its error may be read, hence ASSERT here and EXPECT
    // below.
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), c.text_kind);
    EXPECT_EQ(text.error().to_string(), expand(c.text));
    auto read = read_answer(c.status, Body(body), failure, c.limit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), c.read_kind);
    EXPECT_EQ(read.error().to_string(), expand(c.read));
    // With `streamed` true and two lines, only the failure stands in the way of success. Both
    // values must give the same error, so lines already handed over do not hide a body that ended
    // badly.
    for (bool streamed : {false, true}) {
      auto outcome = stream_answer(c.status, streamed, 2, Body(body), failure);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), c.stream_kind);
      EXPECT_EQ(outcome.error().to_string(), expand(c.stream));
    }
  }
}

// A streamed read succeeds once a 2xx answer went to its reader whole, one line at least; else
// it fails as the answer read whole would.
TEST(AnswerTest, StreamedReadsSucceedOnceTheirLinesAreHandedOver) {
  // One line is the smallest count that succeeds. The body is empty because its content went to
  // the reader, and on this path it is not looked at.
  EXPECT_TRUE(stream_answer(200, true, 1, Body(), std::nullopt));
  // With no lines the early success is not taken, and the empty body is parsed like that of an
  // ordinary answer. That fails with ResponseDecoding, just as the 204 row of the first table
  // does.
  auto empty = stream_answer(200, true, 0, Body(), std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Kind::ResponseDecoding);
  // A refused statement is not streamed: its body arrives whole and supplies the server's own
  // text, without the quotes and the surrounding JSON that text_answer would show.
  auto refused =
      stream_answer(500, false, 0, Body(std::string_view(R"({"error":"timeout"})")), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), std::string(kServer) + "timeout");
}

// A long body shows its first kShownBodyBytes, less a character that the limit splits.
TEST(AnswerTest, StatusErrorShowsTheStartOfALongBody) {
  // The accented letter takes two bytes in UTF-8, here at offsets 199 and 200, so a cut at 200
  // would split it. status_error sees a continuation byte at offset 200 and drops one byte,
  // showing 199 of 199 + 2 + 100 = 301.
  const std::string accented = std::string(199, 'x') + "\u00e9" + std::string(100, 'y');
  // One `x` fewer puts the letter at offsets 198 and 199. The byte at offset 200 is then a `y`,
  // nothing is dropped, and 200 of 300 bytes are shown.
  const std::string fitting = std::string(198, 'x') + "\u00e9" + std::string(100, 'y');
  const struct {
    const char* name;
    unsigned status;
    // The count in a display text is of bytes of this body, not of characters and not of the
    // escaped form, which can be longer.
    std::string body;
    std::string display;
  } cases[] = {
      {"shorter than the limit", 502, std::string(200, 'x'),
       "InfluxDB encountered the following error: the server answered with status 502 (Bad "
       "Gateway): \"" +
           std::string(200, 'x') + "\""},
      {"longer than the limit", 502, std::string(300, 'x'),
       "InfluxDB encountered the following error: the server answered with status 502 (Bad "
       "Gateway): \"" +
           std::string(200, 'x') + "\" (first 200 of 300 bytes)"},
      {"character across the limit", 502, accented,
       "InfluxDB encountered the following error: the server answered with status 502 (Bad "
       "Gateway): \"" +
           std::string(199, 'x') + "\" (first 199 of 301 bytes)"},
      {"character ending at the limit", 502, fitting,
       "InfluxDB encountered the following error: the server answered with status 502 (Bad "
       "Gateway): \"" +
           std::string(198, 'x') + "\u00e9\" (first 200 of 300 bytes)"},
      {"control characters escaped", 599, "a\r\n\t\"b\\",
       "InfluxDB encountered the following error: the server answered with status 599 (Network "
       "Connect "
       "Timeout Error): "
       "\"a\\r\\n\\t\\\"b\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InfluxDbError error = status_error(c.status, c.body);
    EXPECT_EQ(error.kind(), Kind::ServerError);
    // Compared whole, so the note about the first bytes is checked for absence too: a body of
    // exactly 200 bytes is shown entirely and must not get one.
    EXPECT_EQ(error.to_string(), c.display);
  }
}

}  // namespace
}  // namespace ormix::influx
