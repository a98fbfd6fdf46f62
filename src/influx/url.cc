// Request URLs on Boost.URL: parsing the server URL whole, its strict checks, and the
// percent-encoded query string.
#include "influx/url.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "model/error.h"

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

namespace {

// Where requests to one server URL and path go, before any parameter: the parse of the text,
// kept per thread for the few texts last used there, as every request of a client repeats one
// of its paths.
struct BaseUrl {
  std::string text;  // server URL and path, as concatenated
  RequestUrl url;    // target: the path and the query of the server URL, if any, with its "?"
  bool has_query = false;
};

InfluxResult<RequestUrl> parse_base(const std::string& text, bool& has_query) {
  auto url_error = [](std::string detail) {
    return std::unexpected(InfluxDbError::url_build(std::move(detail)));
  };
  // A server URL without "://" is most often a host and port without the scheme
  // ("127.0.0.1:8086", or "localhost:8086", which reads as the scheme "localhost")
  const std::string_view hint =
      text.find("://") == std::string::npos ? ": write the server URL as http://HOST:PORT" : "";
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) {
    return url_error(fmt::format("the server URL is not an absolute URL ({}){}",
                                 parsed.error().message(), hint));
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
    return connection_error(fmt::format("unsupported URL scheme \"{}\"{}", parsed->scheme(), hint));
  }
  if (parsed->host_type() == urls::host_type::ipvfuture) {
    return connection_error("unsupported IP address form in the server URL");
  }
  url.host = parsed->host_address();
  if (url.host.empty()) return connection_error(fmt::format("the server URL has no host{}", hint));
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
  if (url.target.empty()) url.target.push_back('/');
  const std::string_view query = parsed->encoded_query();
  has_query = !query.empty();
  if (has_query) url.target.append("?").append(query);
  return url;
}

// Whether `c` stays as it is in a parameter: a letter, a digit or one of "-._~".
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::size_t encoded_size(std::string_view text) {
  std::size_t n = text.size();
  for (char c : text) {
    if (!unreserved(static_cast<unsigned char>(c))) n += 2;
  }
  return n;
}

// Appends `text` with every byte but the unreserved ones as "%XX" (capital hexadecimal digits).
void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out += c;
    } else {
      const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, 3);
    }
  }
}

}  // namespace

InfluxResult<RequestUrl> build_request_url(std::string_view server_url, std::string_view path,
                                           std::span<const UrlParam> params) {
  if (has_user_info(server_url)) {
    return std::unexpected(InfluxDbError::url_build(
        "the server URL holds user information (an account before \"@\"), which is never "
        "sent: accounts travel only in the Authorization header"));
  }
  constexpr std::size_t kKept = 4;
  thread_local std::array<BaseUrl, kKept> kept;
  thread_local std::size_t next_kept = 0;
  const std::size_t length = server_url.size() + path.size();
  auto same = [&](const BaseUrl& b) {
    return !b.url.host.empty() && b.text.size() == length && b.text.starts_with(server_url) &&
           std::string_view(b.text).substr(server_url.size()) == path;
  };
  auto found = std::find_if(kept.begin(), kept.end(), same);
  if (found == kept.end()) {
    std::string text;
    text.reserve(length);
    text.append(server_url).append(path);
    bool has_query = false;
    auto base = parse_base(text, has_query);
    if (!base) return base;
    found = kept.begin() + next_kept;
    next_kept = (next_kept + 1) % kKept;
    *found = BaseUrl{std::move(text), std::move(*base), has_query};
  }
  const BaseUrl& last = *found;

  RequestUrl url;
  url.tls = last.url.tls;
  url.host = last.url.host;
  url.port = last.url.port;
  url.host_header = last.url.host_header;
  std::size_t size = last.url.target.size() + 1;
  for (const auto& [name, value] : params) size += encoded_size(name) + encoded_size(value) + 2;
  url.target.reserve(size);
  url.target = last.url.target;
  bool first = !last.has_query;
  for (const auto& [name, value] : params) {
    url.target += first ? '?' : '&';
    first = false;
    append_encoded(url.target, name);
    url.target += '=';
    append_encoded(url.target, value);
  }
  return url;
}

InfluxResult<void> check_server_url(std::string_view server_url) {
  auto url = build_request_url(server_url, "/query", {});
  if (!url) return forward_error(url);
  return {};
}

}  // namespace ormix::influx
