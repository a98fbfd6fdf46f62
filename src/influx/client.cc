// InfluxDbClient: builds the requests of the InfluxDB 1.x HTTP API and maps their answers
// and failures onto InfluxDbError. The transport is in influx/http.cc.
#include "influx/client.h"

#include <array>
#include <span>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#include "model/base64.h"

namespace ormix::influx {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Whether a statement reads rows: "select" or "show" in any case, anywhere in its text.
bool is_read_statement(std::string_view statement) {
  std::string lower(statement);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return contains(lower, "select") || contains(lower, "show");
}

// The status codes that are errors whatever the body says.
InfluxResult<void> check_status(unsigned status) {
  if (status == 401) return std::unexpected(InfluxDbError::not_authorized());
  if (status == 403) return std::unexpected(InfluxDbError::not_authenticated());
  return {};
}

bool is_success(unsigned status) { return status >= 200 && status < 300; }

// Bytes of a failed answer's body that its error shows.
constexpr std::size_t kShownBodyBytes = 200;

// The error of an answer outside 2xx that carries no "error" member: its status, with the
// standard reason phrase, and the start of its body made printable (quoted and escaped, bytes
// of a start that is not UTF-8 replaced by U+FFFD), e.g.
//   the server answered with status 502 (Bad Gateway): "<html>\r\n<head>..." (first 200 of 552 bytes)
InfluxDbError status_error(unsigned status, std::string_view body) {
  std::string text = fmt::format("the server answered with status {}", status);
  const auto known = beast::http::int_to_status(status);
  if (known != beast::http::status::unknown) {
    text += fmt::format(" ({})", std::string_view(beast::http::obsolete_reason(known)));
  }
  if (body.empty()) return InfluxDbError::server_error(text + " and an empty body");

  std::string_view shown = body.substr(0, kShownBodyBytes);
  // Cut before a character that the limit splits
  while (shown.size() < body.size() && !shown.empty() &&
         (static_cast<unsigned char>(body[shown.size()]) & 0xC0) == 0x80) {
    shown.remove_suffix(1);
  }
  std::string printable;
  if (simdjson::validate_utf8(shown.data(), shown.size())) {
    printable = debug_quoted(shown);
  } else {
    std::string replaced;
    for (char c : shown) {
      if (static_cast<unsigned char>(c) < 0x80) {
        replaced += c;
      } else {
        replaced += "\uFFFD";
      }
    }
    printable = debug_quoted(replaced);
  }
  text += ": " + printable;
  if (shown.size() < body.size()) {
    text += fmt::format(" (first {} of {} bytes)", shown.size(), body.size());
  }
  return InfluxDbError::server_error(std::move(text));
}

// The answer of a statement or a write as text: a 2xx answer, UTF-8 and read whole, without
// an "error" member.
InfluxResult<std::string> text_answer(HttpResponse response) {
  if (auto status = check_status(response.status); !status) {
    return std::unexpected(std::move(status.error()));
  }
  if (response.body_error) {
    return std::unexpected(InfluxDbError::response_decoding(
        fmt::format("response could not be converted to UTF-8 ({})", *response.body_error)));
  }
  const std::string_view body = response.body.view();
  const bool utf8 = simdjson::validate_utf8(body.data(), body.size());
  if (utf8 && contains(body, "\"error\"")) {
    return std::unexpected(
        InfluxDbError::server_error(fmt::format("influxdb error: \"{}\"", body)));
  }
  if (!is_success(response.status)) return std::unexpected(status_error(response.status, body));
  if (!utf8) {
    return std::unexpected(
        InfluxDbError::response_decoding("response could not be converted to UTF-8"));
  }
  return std::string(body);
}

// Runs `op` and turns an exception that escapes it (the awaiting coroutine was cancelled,
// memory ran out) into ConnectionFailed.
template <class T>
net::awaitable<InfluxResult<T>> guarded(net::awaitable<InfluxResult<T>> op) {
  std::string failure;
  try {
    co_return co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    failure = e.code() == net::error::operation_aborted ? "request cancelled" : e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(InfluxDbError::connection_failed(std::move(failure)));
}

// Completes at once with `error`.
template <class T>
net::awaitable<InfluxResult<T>> failed(InfluxDbError error) {
  co_return std::unexpected(std::move(error));
}

// Sends a GET or POST to "/query" with `db` and `q` = `statement`.
net::awaitable<InfluxResult<HttpResponse>> send_statement(HttpPool pool, std::string server_url,
                                                          std::string database,
                                                          std::string authorization,
                                                          std::string statement, bool post,
                                                          bool gzip) {
  std::array<UrlParam, 2> params{UrlParam{"db", database}, UrlParam{"q", statement}};
  auto url = build_request_url(server_url, "/query", params);
  if (!url) co_return std::unexpected(std::move(url.error()));
  HttpRequest request{
      .post = post, .authorization = std::move(authorization), .accept_gzip = gzip};
  co_return co_await pool.send(std::move(*url), std::move(request));
}

net::awaitable<InfluxResult<std::string>> run_statement(HttpPool pool, std::string server_url,
                                                        std::string database,
                                                        std::string authorization,
                                                        std::string statement,
                                                        bool gzip) {
  bool post = !contains(statement, "SELECT") && !contains(statement, "SHOW");
  auto response = co_await send_statement(std::move(pool), std::move(server_url),
                                          std::move(database), std::move(authorization),
                                          std::move(statement), post, gzip);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return text_answer(std::move(*response));
}

net::awaitable<InfluxResult<StatementResults>> read_statement(HttpPool pool,
                                                              std::string server_url,
                                                              std::string database,
                                                              std::string authorization,
                                                              std::string statement,
                                                              bool gzip) {
  if (!is_read_statement(statement)) {
    co_return std::unexpected(InfluxDbError::query_invalid(
        "Only SELECT and SHOW queries supported with JSON deserialization"));
  }
  auto response = co_await send_statement(std::move(pool), std::move(server_url),
                                          std::move(database), std::move(authorization),
                                          std::move(statement), false, gzip);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (auto status = check_status(response->status); !status) {
    co_return std::unexpected(std::move(status.error()));
  }
  if (response->body_error) {
    co_return std::unexpected(
        response->body_corrupt ? InfluxDbError::response_decoding(std::move(*response->body_error))
                               : InfluxDbError::http_protocol(std::move(*response->body_error)));
  }
  if (is_success(response->status)) co_return StatementResults::parse(std::move(response->body));

  // Outside 2xx: the server's own error when the body is an object with an "error" member
  InfluxDbError failure = status_error(response->status, response->body.view());
  auto parsed = StatementResults::parse(std::move(response->body));
  if (!parsed && parsed.error().kind() == InfluxDbError::Kind::ServerError) {
    co_return std::unexpected(std::move(parsed.error()));
  }
  co_return std::unexpected(std::move(failure));
}

net::awaitable<InfluxResult<std::string>> write_line(HttpPool pool, std::string server_url,
                                                     std::string database,
                                                     std::string authorization, std::string line,
                                                     TimePrecision precision,
                                                     std::string retention_policy) {
  std::array<UrlParam, 3> params{UrlParam{"db", database}, UrlParam{"precision", to_str(precision)},
                                 UrlParam{"rp", retention_policy}};
  // Without a retention policy, no `rp` parameter at all: the database's default one.
  const std::size_t count = retention_policy.empty() ? 2 : 3;
  auto url = build_request_url(server_url, "/write", std::span(params.data(), count));
  if (!url) co_return std::unexpected(std::move(url.error()));
  HttpRequest request{.post = true,
                      .authorization = std::move(authorization),
                      .content_type = "text/plain; charset=utf-8",
                      .body = std::move(line)};
  auto response = co_await pool.send(std::move(*url), std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return text_answer(std::move(*response));
}

}  // namespace

InfluxDbClient::InfluxDbClient(boost::asio::any_io_executor executor, std::string server_url,
                               std::string database, TlsFiles tls_files)
    : settings_(std::make_shared<const Settings>(
          Settings{std::move(server_url), std::move(database), {}, {}, false, tls_files})),
      pool_(std::move(executor), std::move(tls_files)) {}

InfluxDbClient::InfluxDbClient(std::shared_ptr<const Settings> settings, HttpPool pool)
    : settings_(std::move(settings)), pool_(std::move(pool)) {}

InfluxDbClient InfluxDbClient::with_credentials(std::string username,
                                                std::string password) const {
  std::string account = std::move(username);
  account += ':';
  account += password;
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
  auto settings = std::make_shared<Settings>(*settings_);
  settings->compression = compression;
  return InfluxDbClient(std::move(settings), pool_);
}

bool InfluxDbClient::compression() const { return settings_->compression; }

const std::string& InfluxDbClient::database() const { return settings_->database; }
const TlsFiles& InfluxDbClient::tls_files() const { return settings_->tls_files; }

const std::string& InfluxDbClient::server_url() const { return settings_->server_url; }

const std::string& InfluxDbClient::retention_policy() const {
  return settings_->retention_policy;
}

boost::asio::awaitable<InfluxResult<std::string>> InfluxDbClient::run_query(
    std::string statement) const {
  return guarded(run_statement(pool_, settings_->server_url, settings_->database,
                               settings_->authorization, std::move(statement),
                               settings_->compression));
}

boost::asio::awaitable<InfluxResult<StatementResults>> InfluxDbClient::read_query(
    std::string statement) const {
  return guarded(read_statement(pool_, settings_->server_url, settings_->database,
                                settings_->authorization, std::move(statement),
                               settings_->compression));
}

boost::asio::awaitable<InfluxResult<std::string>> InfluxDbClient::write_point(
    const WritePoint& point) const {
  auto line = point.line();
  if (!line) return failed<std::string>(std::move(line.error()));
  return guarded(write_line(pool_, settings_->server_url, settings_->database,
                            settings_->authorization, std::move(*line), point.precision(),
                            settings_->retention_policy));
}

std::size_t InfluxDbClient::connections_opened() const { return pool_.connections_opened(); }

std::uint64_t InfluxDbClient::bytes_received() const { return pool_.bytes_received(); }

std::uint64_t InfluxDbClient::gzip_answers() const { return pool_.gzip_answers(); }

std::string statement_diagnostic(std::string_view statement) {
  return "Query { queries: [" + debug_quoted(statement) + "] }";
}

}  // namespace ormix::influx
