// InfluxDbClient: builds the requests of the InfluxDB 1.x HTTP API and maps their answers
// and failures onto InfluxDbError. The transport is in influx/http.cc, the meaning of the
// answers in influx/answer.cc.
#include "influx/client.h"

#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "influx/answer.h"
#include "model/base64.h"
#include "model/error.h"

namespace ormix::influx {
namespace {

namespace net = boost::asio;

// The chunk size of stream_query that a test set (testing/chunk_size.h); 0 for kChunkSize.
std::atomic<std::size_t> chunk_size_for_tests{0};

// Finds `word` as a plain substring with its case as given, so it may sit inside a longer word. A
// caller that wants any case lowers the text first, as is_read_statement does.
bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Whether a statement reads rows: "select" or "show" in any case, anywhere in its text.
bool is_read_statement(std::string_view statement) {
  // Works on a copy, so the statement that goes to the server keeps the case of its identifiers
  // and strings.
  std::string lower(statement);
  for (char& c : lower) {
    // Folds ASCII letters only, whatever the locale: 'S' (83) becomes 's' (115), while the bytes
    // of a UTF-8 name pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return contains(lower, "select") || contains(lower, "show");
}

// The refusal of a statement that is no read (is_read_statement) by read_query and
// stream_query.
InfluxDbError not_a_read() {
  return InfluxDbError::query_invalid(
      "Only SELECT and SHOW queries supported with JSON deserialization");
}

// Completes at once with `error`.
template <class T>
net::awaitable<InfluxResult<T>> failed(InfluxDbError error) {
  // Being a coroutine, this lets a plain function such as write_point hand its caller an awaitable
  // for an error it already knows.
  co_return std::unexpected(std::move(error));
}

// Sends a GET or POST to "/query" with `db` and `q` = `statement`.
net::awaitable<InfluxResult<HttpResponse>> send_statement(HttpPool pool, std::string server_url,
                                                          std::string database,
                                                          std::string authorization,
                                                          std::string statement, bool post,
                                                          bool gzip, std::uint64_t limit) {
  std::array<UrlParam, 2> params{UrlParam{"db", database}, UrlParam{"q", statement}};
  auto url = build_request_url(server_url, "/query", params);
  if (!url) co_return forward_error(url);
  // Both limits and the method come from the caller; content_type and body keep HttpRequest's
  // defaults, since the statement travels in the URL even with POST.
  HttpRequest request{.post = post,
                      .authorization = std::move(authorization),
                      .accept_gzip = gzip,
                      .body_limit = limit};
  co_return co_await pool.send(std::move(*url), std::move(request));
}

// The pauses before each further run of a statement that the server refused with "engine is
// closed". InfluxDB 1.6 checks every shard of the server, whatever its database, before it runs
// a DELETE or a DROP SERIES, and refuses the statement while any shard is closing: for as long
// as another database, or a retention policy's expired shard group, is being dropped, which
// takes milliseconds.
constexpr std::array kEngineClosedPauses{
    std::chrono::milliseconds(5),   std::chrono::milliseconds(20),  std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
    std::chrono::milliseconds(800)};

// Whether an answer is the refusal of a statement because a shard of the server is closing.
bool engine_closed(std::string_view body) {
  // Searches the raw text instead of parsing it, and finds the error at the top level or inside a
  // result, as in {"results":[{"statement_id":0,"error":"engine is closed"}]}. The match is exact:
  // a space after the colon would defeat it.
  return contains(body, R"("error":"engine is closed")");
}

// Takes its strings and the pool by value, as the other coroutines here do: they live in the
// coroutine's frame across each suspension, whatever becomes of the client that started it.
net::awaitable<InfluxResult<std::string>> run_statement(HttpPool pool, std::string server_url,
                                                        std::string database,
                                                        std::string authorization,
                                                        std::string statement, bool gzip) {
  // Chosen once, so each run uses the same method. The test minds case, unlike is_read_statement:
  // "SHOW DATABASES" goes out with GET, "show databases" with POST.
  bool post = !contains(statement, "SELECT") && !contains(statement, "SHOW");
  // Every statement sent here (CREATE, GRANT, DROP, DELETE) leaves the same data when it runs
  // once more, so a refused one is simply run again.
  for (std::size_t run = 0;; ++run) {
    // Passes copies rather than moving, because a further run needs the same values again.
    auto response = co_await send_statement(pool, server_url, database, authorization, statement,
                                            post, gzip, InfluxDbClient::kSmallAnswerLimit);
    // A request that got no answer is not run again; only the server's own refusal leads to
    // another run.
    if (!response) co_return forward_error(response);
    // With seven pauses, runs 0 to 6 may be followed by another, after 1575 ms of pauses at most
    // in all. Run 7, the eighth, fails the first test, so its answer is returned even if it is the
    // same refusal. A body that was not read whole is not searched.
    if (run < kEngineClosedPauses.size() && !response->body_failure &&
        engine_closed(response->body.view())) {
      // A cancelled pause ends the statement as a cancelled request does.
      net::steady_timer pause(co_await net::this_coro::executor, kEngineClosedPauses[run]);
      // With use_awaitable a failed wait throws, so a cancelled pause leaves the loop here and the
      // statement is not sent again.
      co_await pause.async_wait(net::use_awaitable);
      continue;
    }
    co_return text_answer(response->status, response->body.view(), response->body_failure,
                          InfluxDbClient::kSmallAnswerLimit);
  }
}

net::awaitable<InfluxResult<StatementResults>> read_statement(HttpPool pool, std::string server_url,
                                                              std::string database,
                                                              std::string authorization,
                                                              std::string statement, bool gzip,
                                                              std::uint64_t limit) {
  // Checked before a URL is built, so a refused statement never reaches the pool.
  if (!is_read_statement(statement)) co_return std::unexpected(not_a_read());
  // Everything is moved because a read is sent once, with no further runs as in run_statement. The
  // `false` selects GET.
  auto response =
      co_await send_statement(std::move(pool), std::move(server_url), std::move(database),
                              std::move(authorization), std::move(statement), false, gzip, limit);
  if (!response) co_return forward_error(response);
  // Body cannot be copied, so it is handed over by move, which passes on its memory without
  // copying the bytes. The limit goes along again, the same one the request was sent with.
  co_return read_answer(response->status, std::move(response->body),
                        std::move(response->body_failure), limit);
}

net::awaitable<InfluxResult<void>> stream_statement(HttpPool pool, std::string server_url,
                                                    std::string database, std::string authorization,
                                                    std::string statement, bool gzip,
                                                    LineSink sink) {
  if (!is_read_statement(statement)) co_return std::unexpected(not_a_read());
  // Held in a named string so that the text lives until build_request_url has used it. The size is
  // read once, so a later change by a test does not touch this request.
  const std::string chunk_size = std::to_string(InfluxDbClient::chunk_size());
  std::array<UrlParam, 4> params{UrlParam{"db", database}, UrlParam{"q", statement},
                                 UrlParam{"chunked", "true"}, UrlParam{"chunk_size", chunk_size}};
  auto url = build_request_url(server_url, "/query", params);
  if (!url) co_return forward_error(url);
  // Leaves `post` and `body_limit` at HttpRequest's defaults. The GET and the kMaxBodyBytes per
  // chunk that stream_query promises rest on them.
  HttpRequest request{.authorization = std::move(authorization), .accept_gzip = gzip};
  auto response = co_await pool.send_lines(std::move(*url), std::move(request), std::move(sink));
  if (!response) co_return forward_error(response);
  // The sink has already taken the chunks that came before this point, so a failure returned here
  // does not undo them.
  co_return stream_answer(response->status, response->streamed, response->lines,
                          std::move(response->body), std::move(response->body_failure));
}

net::awaitable<InfluxResult<std::string>> write_line(HttpPool pool, std::string server_url,
                                                     std::string database,
                                                     std::string authorization, std::string line,
                                                     TimePrecision precision,
                                                     std::string retention_policy) {
  // `rp` must stay last: the count below leaves it out by cutting the array short, to {db,
  // precision} for an empty policy.
  std::array<UrlParam, 3> params{UrlParam{"db", database}, UrlParam{"precision", to_str(precision)},
                                 UrlParam{"rp", retention_policy}};
  // Without a retention policy, no `rp` parameter at all: the database's default one.
  const std::size_t count = retention_policy.empty() ? 2 : 3;
  auto url = build_request_url(server_url, "/write", std::span(params.data(), count));
  if (!url) co_return forward_error(url);
  // The lines are moved into the request, so a large batch is not copied here; the write is sent
  // once and they are not needed again.
  HttpRequest request{.post = true,
                      .authorization = std::move(authorization),
                      .content_type = "text/plain; charset=utf-8",
                      .body = std::move(line),
                      .body_limit = InfluxDbClient::kSmallAnswerLimit};
  auto response = co_await pool.send(std::move(*url), std::move(request));
  if (!response) co_return forward_error(response);
  co_return text_answer(response->status, response->body.view(), response->body_failure,
                        InfluxDbClient::kSmallAnswerLimit);
}

}  // namespace

// settings_ is declared before pool_ and so initialised first: it copies tls_files before pool_
// moves from it. Swapping the two members would leave tls_files() with moved-from values. The
// braces fill Settings by position, so a new field there must be matched here.
InfluxDbClient::InfluxDbClient(boost::asio::any_io_executor executor, std::string server_url,
                               std::string database, TlsFiles tls_files,
                               std::chrono::milliseconds timeout,
                               std::chrono::milliseconds idle_limit)
    : settings_(std::make_shared<const Settings>(
          Settings{std::move(server_url), std::move(database), {}, {}, false, tls_files})),
      pool_(std::move(executor), std::move(tls_files), timeout, idle_limit) {}

InfluxDbClient::InfluxDbClient(std::shared_ptr<const Settings> settings, HttpPool pool)
    : settings_(std::move(settings)), pool_(std::move(pool)) {}

InfluxDbClient InfluxDbClient::with_credentials(std::string username, std::string password) const {
  // Joins the two with a colon, as Basic authentication wants: "user" and "pass" give "user:pass",
  // sent as "Basic dXNlcjpwYXNz".
  std::string account = std::move(username);
  account += ':';
  account += password;
  // Changes a copy, since other clients and running requests may be reading the shared settings.
  Settings settings = *settings_;
  settings.authorization = "Basic " + base64_encode(account);
  return InfluxDbClient(std::make_shared<const Settings>(std::move(settings)), pool_);
}

InfluxDbClient InfluxDbClient::with_retention_policy(std::string retention_policy) const {
  Settings settings = *settings_;
  settings.retention_policy = std::move(retention_policy);
  return InfluxDbClient(std::make_shared<const Settings>(std::move(settings)), pool_);
}

InfluxDbClient InfluxDbClient::with_compression(bool compression) const {
  // Filled while still mutable, then shared as pointer to const, after which no client changes it.
  auto settings = std::make_shared<Settings>(*settings_);
  settings->compression = compression;
  return InfluxDbClient(std::move(settings), pool_);
}

bool InfluxDbClient::compression() const { return settings_->compression; }

// The reference lives as long as some client holds these settings; one taken from a temporary
// client made by with_retention_policy would dangle.
const std::string& InfluxDbClient::database() const { return settings_->database; }
// with_credentials always leaves at least "Basic " in the value, so even an empty name and
// password count as an account.
bool InfluxDbClient::has_account() const { return !settings_->authorization.empty(); }
const TlsFiles& InfluxDbClient::tls_files() const { return settings_->tls_files; }

std::chrono::milliseconds InfluxDbClient::timeout() const { return pool_.window(); }

InfluxDbClient InfluxDbClient::on_executor(boost::asio::any_io_executor executor) const {
  return InfluxDbClient(settings_, pool_.on_executor(std::move(executor)));
}

const std::string& InfluxDbClient::server_url() const { return settings_->server_url; }

const std::string& InfluxDbClient::retention_policy() const { return settings_->retention_policy; }

boost::asio::awaitable<InfluxResult<std::string>> InfluxDbClient::run_query(
    std::string statement) const {
  // Not a coroutine itself: the settings are read and copied during this call, not when the result
  // is awaited.
  return guarded(run_statement(pool_, settings_->server_url, settings_->database,
                               settings_->authorization, std::move(statement),
                               settings_->compression));
}

boost::asio::awaitable<InfluxResult<StatementResults>> InfluxDbClient::read_query(
    std::string statement, std::uint64_t answer_limit) const {
  return guarded(read_statement(pool_, settings_->server_url, settings_->database,
                                settings_->authorization, std::move(statement),
                                settings_->compression, answer_limit));
}

boost::asio::awaitable<InfluxResult<void>> InfluxDbClient::stream_query(std::string statement,
                                                                        LineSink sink) const {
  return guarded(stream_statement(pool_, settings_->server_url, settings_->database,
                                  settings_->authorization, std::move(statement),
                                  settings_->compression, std::move(sink)));
}

std::size_t InfluxDbClient::chunk_size() {
  // Relaxed order is enough because the number stands alone and no other data is published with
  // it.
  const std::size_t rows = chunk_size_for_tests.load(std::memory_order_relaxed);
  return rows > 0 ? rows : kChunkSize;
}

// Declared in testing/chunk_size.h, for tests only.
void set_chunk_size_for_tests(std::size_t rows) {
  // Holds for the whole process, and storing 0 brings kChunkSize back.
  chunk_size_for_tests.store(rows, std::memory_order_relaxed);
}

boost::asio::awaitable<InfluxResult<std::string>> InfluxDbClient::write_point(
    const WritePoint& point) const {
  // The line is built during the call, so `point` need not outlive it, even if the result is
  // awaited later.
  auto line = point.line();
  if (!line) return failed<std::string>(std::move(line.error()));
  return write_lines(std::move(*line), point.precision());
}

boost::asio::awaitable<InfluxResult<std::string>> InfluxDbClient::write_lines(
    std::string lines, TimePrecision precision) const {
  return guarded(write_line(pool_, settings_->server_url, settings_->database,
                            settings_->authorization, std::move(lines), precision,
                            settings_->retention_policy));
}

std::size_t InfluxDbClient::connections_opened() const { return pool_.connections_opened(); }

std::uint64_t InfluxDbClient::bytes_received() const { return pool_.bytes_received(); }

std::uint64_t InfluxDbClient::gzip_answers() const { return pool_.gzip_answers(); }

std::string statement_diagnostic(std::string_view statement) {
  // The quotes around the statement come from debug_quoted, not from these literals.
  return "Query { queries: [" + debug_quoted(statement) + "] }";
}

}  // namespace ormix::influx
