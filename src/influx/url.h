// Request URLs of the InfluxDB client: the server URL, a path and query parameters made into
// where a request goes, with the checks that refuse a server URL no request can use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "influx/error.h"

namespace ormix::influx {

// Where one request goes: the connection's origin and the request target.
struct RequestUrl {
  bool tls = false;         // https rather than http
  std::string host;         // the host name or address to connect to (IPv6 without brackets)
  std::uint16_t port = 0;   // the URL's port, else 80 or 443
  std::string host_header;  // the Host header: the URL's host and port as written
  std::string target;       // path and query string, percent-encoded, e.g. "/query?db=x&q=..."
};

// One query-string parameter, not yet encoded.
using UrlParam = std::pair<std::string_view, std::string_view>;

// Builds the URL of a request: `server_url` followed by `path` (plain concatenation, so a
// server URL ending in "/" gives a double slash), parsed as an absolute URL, with `params`
// percent-encoded into its query string in the given order (every byte but letters, digits
// and "-._~" is encoded, so "+" and "&" inside values survive). UrlBuild when the text does
// not parse whole as an absolute URL (a host followed by anything but a port and a path
// beginning with "/", such as "http://127.0.0.1.:8086"), when its port is not a number from
// 1 to 65535, or when it holds user information ("user:password@host"), which is never sent:
// accounts travel only in the Authorization header. A scheme other than http and https, or an
// empty host, gives ConnectionFailed. When the server URL holds no "://" (a host and port
// without the scheme), the message ends by telling to write it as http://HOST:PORT. No error
// text shows any part of the URL.
InfluxResult<RequestUrl> build_request_url(std::string_view server_url, std::string_view path,
                                           std::span<const UrlParam> params);

// Whether every request on `server_url` can be built: fails as build_request_url does for
// the statement path, without any parameter.
InfluxResult<void> check_server_url(std::string_view server_url);

// Whether `server_url` holds user information: an "@" in its authority, the text after
// "scheme://" up to the first "/", "?" or "#". Read on the text itself, so a URL that does
// not parse whole is judged too.
bool has_user_info(std::string_view server_url);

}  // namespace ormix::influx
