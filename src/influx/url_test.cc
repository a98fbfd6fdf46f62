#include "influx/url.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ormix::influx {
namespace {

using Kind = InfluxDbError::Kind;

// Where a request goes, written "<scheme> <host> <port> <Host header> <target>".
std::string where(const RequestUrl& url) {
  return fmt::format("{} {} {} {} {}", url.tls ? "https" : "http", url.host, url.port,
                     url.host_header, url.target);
}

// Each server URL made into the URL of a request to `path` with the given parameters.
TEST(RequestUrlTest, ServerUrlPathAndParametersGiveWhereTheRequestGoes) {
  constexpr struct {
    const char* name;
    const char* server_url;
    const char* path;
    std::array<UrlParam, 2> params;
    std::size_t param_count;
    const char* where;
  } cases[] = {
      // clang-format off
      {"address and port", "http://127.0.0.1:8086", "/query",
       {UrlParam{"db", "x"}, UrlParam{"q", "SHOW DATABASES"}}, 2,
       "http 127.0.0.1 8086 127.0.0.1:8086 /query?db=x&q=SHOW%20DATABASES"},
      {"parameters in their order, every reserved byte encoded", "http://h:1", "/write",
       {UrlParam{"precision", "ns"}, UrlParam{"d b", "a+b&c=d/e?f#g%~-._\xc3\xa9"}}, 2,
       "http h 1 h:1 /write?precision=ns&d%20b=a%2Bb%26c%3Dd%2Fe%3Ff%23g%25~-._%C3%A9"},
      {"empty value", "http://h:1", "/query", {UrlParam{"db", ""}}, 1, "http h 1 h:1 /query?db="},
      {"no parameter", "http://h:1", "/query", {}, 0, "http h 1 h:1 /query"},
      {"no path", "http://h:1", "", {}, 0, "http h 1 h:1 /"},
      {"http's default port", "http://influx.example", "/query", {}, 0,
       "http influx.example 80 influx.example /query"},
      {"https's default port", "https://influx.example", "/query", {}, 0,
       "https influx.example 443 influx.example /query"},
      {"https with a port", "https://influx.example:8443", "/ping", {}, 0,
       "https influx.example 8443 influx.example:8443 /ping"},
      {"scheme in capitals", "HTTP://h:1", "/query", {}, 0, "http h 1 h:1 /query"},
      {"IPv6 address", "http://[::1]:8086", "/query", {}, 0, "http ::1 8086 [::1]:8086 /query"},
      {"highest port", "http://h:65535", "/query", {}, 0, "http h 65535 h:65535 /query"},
      {"port with a leading zero", "http://h:08086", "/query", {}, 0, "http h 8086 h:08086 /query"},
      {"path prefix", "http://h:1/influx", "/query", {}, 0, "http h 1 h:1 /influx/query"},
      {"trailing slash gives a double slash", "http://h:1/", "/query", {}, 0,
       "http h 1 h:1 //query"},
      {"query of the server URL first", "http://h:1/p?u=1", "", {UrlParam{"db", "x"}}, 1,
       "http h 1 h:1 /p?u=1&db=x"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = build_request_url(c.server_url, c.path,
                                 std::span<const UrlParam>(c.params.data(), c.param_count));
    ASSERT_TRUE(url) << url.error().to_string();
    EXPECT_EQ(where(*url), c.where);
  }
}

// Each server URL that no request can use, and the error it gives: its kind and whole display
// text, which never shows the URL.
TEST(RequestUrlTest, UnusableServerUrlsGiveTheirError) {
  constexpr const char* kUserInfo =
      "Failed to build URL: the server URL holds user information (an account before \"@\"), "
      "which is never sent: accounts travel only in the Authorization header";
  constexpr const char* kPort =
      "Failed to build URL: the server URL's port is not a number from 1 to 65535";
  constexpr const char* kNotWhole =
      "Failed to build URL: the server URL's host and port cannot be read whole";
  constexpr struct {
    const char* name;
    const char* server_url;
    Kind kind;
    const char* error;
  } cases[] = {
      {"user information", "http://admin:secret@127.0.0.1:8086", Kind::UrlBuild, kUserInfo},
      {"user name only", "https://secret@h", Kind::UrlBuild, kUserInfo},
      {"user information in a URL that does not parse", "http://a secret@h", Kind::UrlBuild,
       kUserInfo},
      {"port above 65535", "http://127.0.0.1:65536", Kind::UrlBuild, kPort},
      {"port that 16 bits would wrap to a valid one", "http://127.0.0.1:73622", Kind::UrlBuild,
       kPort},
      {"port of six digits", "http://127.0.0.1:008086", Kind::UrlBuild, kPort},
      {"port 0", "http://127.0.0.1:0", Kind::UrlBuild, kPort},
      {"empty port", "http://127.0.0.1:", Kind::UrlBuild, kPort},
      {"host with a trailing dot", "http://127.0.0.1.:8086", Kind::UrlBuild, kNotWhole},
      {"sign before the port", "http://127.0.0.1:+8086", Kind::UrlBuild, kNotWhole},
      {"no scheme", "127.0.0.1:8086", Kind::UrlBuild,
       "Failed to build URL: the server URL is not an absolute URL (mismatch): write the server "
       "URL as http://HOST:PORT"},
      {"space in the host", "http://a b", Kind::UrlBuild,
       "Failed to build URL: the server URL is not an absolute URL (leftover)"},
      {"empty", "", Kind::UrlBuild,
       "Failed to build URL: the server URL is not an absolute URL (mismatch): write the server "
       "URL as http://HOST:PORT"},
      {"host name read as a scheme", "localhost:8086", Kind::ConnectionFailed,
       "connection error: unsupported URL scheme \"localhost\": write the server URL as "
       "http://HOST:PORT"},
      {"one slash after the scheme", "http:/127.0.0.1:8086", Kind::ConnectionFailed,
       "connection error: the server URL has no host: write the server URL as http://HOST:PORT"},
      {"ftp", "ftp://127.0.0.1:21", Kind::ConnectionFailed,
       "connection error: unsupported URL scheme \"ftp\""},
      {"no host", "http://", Kind::ConnectionFailed,
       "connection error: the server URL has no host"},
      {"future IP address form", "http://[v1.x]:8086", Kind::ConnectionFailed,
       "connection error: unsupported IP address form in the server URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = build_request_url(c.server_url, "/query", {});
    ASSERT_FALSE(url) << url->target;
    EXPECT_EQ(url.error().kind(), c.kind);
    EXPECT_EQ(url.error().to_string(), c.error);
    EXPECT_EQ(url.error().to_string().find("secret"), std::string::npos);
  }
}

// A server URL is usable when the statement path's request can be built on it.
TEST(RequestUrlTest, CheckServerUrlFailsAsBuildingDoes) {
  constexpr struct {
    const char* name;
    const char* server_url;
    const char* error;  // null when usable
  } cases[] = {
      {"usable", "http://127.0.0.1:8086", nullptr},
      {"usable over TLS with a prefix", "https://h/influx", nullptr},
      {"bad port", "http://h:0",
       "Failed to build URL: the server URL's port is not a number from 1 to 65535"},
      {"unsupported scheme", "ftp://h", "connection error: unsupported URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_server_url(c.server_url);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
  }
}

// User information is an "@" in the authority, judged on the text even when it does not parse.
TEST(RequestUrlTest, UserInformationIsAnAtSignInTheAuthority) {
  constexpr struct {
    const char* name;
    const char* server_url;
    bool has_user_info;
  } cases[] = {
      {"account and password", "http://admin:secret@h:8086", true},
      {"account only", "https://admin@h", true},
      {"URL that does not parse", "http://a b@c", true},
      {"empty account", "http://@h", true},
      {"no account", "http://h:8086", false},
      {"at sign in the path", "http://h/a@b", false},
      {"at sign in the query", "http://h?u=a@b", false},
      {"at sign in the fragment", "http://h#a@b", false},
      {"no scheme separator", "admin@h:8086", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_user_info(c.server_url), c.has_user_info);
  }
}

}  // namespace
}  // namespace ormix::influx
