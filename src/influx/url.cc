// Request URLs on Boost.URL: parsing the server URL whole, its strict checks, and the
// percent-encoded query string.
#include "influx/url.h"

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace ormix::influx {
namespace {

namespace urls = boost::urls;

std::unexpected<InfluxDbError> connection_error(std::string detail) {
  return std::unexpected(InfluxDbError::connection_failed(std::move(detail)));
}

}  // namespace

bool has_user_info(std::string_view server_url) {
  const std::size_t scheme_end = server_url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = server_url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

InfluxResult<RequestUrl> build_request_url(std::string_view server_url, std::string_view path,
                                           std::span<const UrlParam> params) {
  auto url_error = [](std::string detail) {
    return std::unexpected(InfluxDbError::url_build(std::move(detail)));
  };
  if (has_user_info(server_url)) {
    return url_error(
        "the server URL holds user information (an account before \"@\"), which is never "
        "sent: accounts travel only in the Authorization header");
  }
  std::string text;
  text.reserve(server_url.size() + path.size());
  text.append(server_url).append(path);
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) {
    return url_error(
        fmt::format("the server URL is not an absolute URL ({})", parsed.error().message()));
  }
  // The parser may end a host early (at "127.0.0.1" in "127.0.0.1.:8086") and take the rest
  // for a path: after a host, a path must begin with "/"
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      !parsed->encoded_path().starts_with('/')) {
    return url_error("the server URL's host and port cannot be read whole");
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
    // The parser keeps only the low 16 bits of a larger number
    const std::string_view port = parsed->port();
    unsigned value = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
      digits = digits && c >= '0' && c <= '9';
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || value < 1 || value > 65535) {
      return url_error("the server URL's port is not a number from 1 to 65535");
    }
    url.port = static_cast<std::uint16_t>(value);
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

InfluxResult<void> check_server_url(std::string_view server_url) {
  auto url = build_request_url(server_url, "/query", {});
  if (!url) return std::unexpected(std::move(url.error()));
  return {};
}

}  // namespace ormix::influx
