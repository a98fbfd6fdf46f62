// Answer classification: statuses, bodies not read whole (BodyFailure), the server's "error"
// member and the printable start of a failed answer's body.
#include "influx/answer.h"

#include <utility>

#include <fmt/format.h>
#include <simdjson.h>
#include <boost/beast/http/status.hpp>

#include "influx/line_protocol.h"
#include "model/error.h"

namespace ormix::influx {
namespace {

namespace http = boost::beast::http;

// Bytes of a body searched for the server's error text: more than any such text.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;

// The text of the "error" member of `body`, a JSON object, with control characters blanked;
// empty when the body is no such object.
std::string server_error_text(std::string_view body) {
  if (body.empty() || body.size() > kErrorBodyBytes) return {};
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) return {};
  std::string_view text;
  if (root["error"].get_string().get(text) != simdjson::SUCCESS || text.empty()) return {};
  // The server's sentence as it is (UTF-8, checked by the parser), control characters blanked
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = ' ';
  }
  return out;
}

// The status codes that are errors whatever the body says; the error carries the server's own
// text, when `body` has one.
InfluxResult<void> check_status(unsigned status, std::string_view body) {
  if (status == 401) return std::unexpected(InfluxDbError::not_authorized(server_error_text(body)));
  if (status == 403) {
    return std::unexpected(InfluxDbError::not_authenticated(server_error_text(body)));
  }
  return {};
}

bool is_success(unsigned status) { return status >= 200 && status < 300; }

// What a 413 answer (a request body larger than the server takes) adds to its error: the
// server's setting that bounds bodies.
constexpr std::string_view kBodyTooLargeHint =
    " (the request's body is larger than the server's `max-body-size`, in the [http] section of "
    "influxdb.conf: 25000000 bytes by default, 0 for no limit)";

// The failure of an answer whose body passed `limit` bytes.
InfluxDbError too_large(std::uint64_t limit) {
  const bool mib = limit % (std::uint64_t{1} << 20) == 0;
  return InfluxDbError::answer_too_large(
      fmt::format("the answer is larger than the {} {} allowed for it",
                  mib ? limit >> 20 : limit >> 10, mib ? "MiB" : "KiB"));
}

// read_answer, whose body's bound is `limit`; null for a streamed answer, whose bound is that
// of its lines, and one past it is cut short.
InfluxResult<StatementResults> read_results(unsigned status, Body body,
                                            std::optional<BodyFailure> failure,
                                            const std::uint64_t* limit) {
  if (failure && failure->kind == BodyFailure::Kind::TooLarge && limit) {
    return std::unexpected(too_large(*limit));
  }
  if (auto checked = check_status(status, failure ? std::string_view() : body.view()); !checked) {
    return forward_error(checked);
  }
  if (failure) {
    switch (failure->kind) {
      case BodyFailure::Kind::Corrupt:
        return std::unexpected(InfluxDbError::response_decoding(std::move(failure->message)));
      case BodyFailure::Kind::Cut:
      case BodyFailure::Kind::TooLarge:
        return std::unexpected(InfluxDbError::http_protocol(std::move(failure->message)));
    }
  }
  if (is_success(status)) return StatementResults::parse(std::move(body));

  // Outside 2xx: the server's own error when the body is an object with an "error" member
  InfluxDbError failed = status_error(status, body.view());
  auto parsed = StatementResults::parse(std::move(body));
  if (!parsed && parsed.error().kind() == InfluxDbError::Kind::ServerError) {
    return forward_error(parsed);
  }
  return std::unexpected(std::move(failed));
}

}  // namespace

InfluxDbError status_error(unsigned status, std::string_view body) {
  std::string text = fmt::format("the server answered with status {}", status);
  const auto known = http::int_to_status(status);
  if (known != http::status::unknown) {
    text += fmt::format(" ({})", std::string_view(http::obsolete_reason(known)));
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

InfluxResult<std::string> text_answer(unsigned status, std::string_view body,
                                      const std::optional<BodyFailure>& failure,
                                      std::uint64_t limit) {
  if (failure && failure->kind == BodyFailure::Kind::TooLarge) {
    return std::unexpected(too_large(limit));
  }
  if (auto checked = check_status(status, failure ? std::string_view() : body); !checked) {
    return forward_error(checked);
  }
  // Cut short, or not inflated: the text is not there to judge
  if (failure) {
    return std::unexpected(InfluxDbError::response_decoding(
        fmt::format("response could not be converted to UTF-8 ({})", failure->message)));
  }
  // A body too large: the server's own sentence, or the status and the start of the page
  // that a proxy before it sent, and the setting to raise
  if (status == 413) {
    const std::string text = server_error_text(body);
    const std::string detail = text.empty() ? status_error(status, body).detail()
                                            : fmt::format("influxdb error: {}", text);
    return std::unexpected(InfluxDbError::server_error(detail + std::string(kBodyTooLargeHint)));
  }
  const bool utf8 = simdjson::validate_utf8(body.data(), body.size());
  if (utf8 && body.find("\"error\"") != std::string_view::npos) {
    return std::unexpected(
        InfluxDbError::server_error(fmt::format("influxdb error: \"{}\"", body)));
  }
  if (!is_success(status)) return std::unexpected(status_error(status, body));
  if (!utf8) {
    return std::unexpected(
        InfluxDbError::response_decoding("response could not be converted to UTF-8"));
  }
  return std::string(body);
}

InfluxResult<StatementResults> read_answer(unsigned status, Body body,
                                           std::optional<BodyFailure> failure,
                                           std::uint64_t limit) {
  return read_results(status, std::move(body), std::move(failure), &limit);
}

InfluxResult<void> stream_answer(unsigned status, bool streamed, std::size_t lines, Body body,
                                 std::optional<BodyFailure> failure) {
  if (streamed && !failure && lines > 0) return {};
  auto read = read_results(status, std::move(body), std::move(failure), nullptr);
  if (!read) return forward_error(read);
  return {};
}

}  // namespace ormix::influx
