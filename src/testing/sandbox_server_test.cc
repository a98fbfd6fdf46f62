// Checks the wiring between scripts/test and the tests: both throwaway InfluxDB servers answer
// at the given addresses under the given process ids, both hold the "_internal" database, and
// the second one admits its admin account and nobody else. Talks plain HTTP/1.1 over a POSIX
// socket, so that it depends on nothing but the servers.
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/server.h"

namespace {

struct Answer {
  int status = 0;  // 0 when no complete status line came back
  std::string body;
};

// Percent-encodes `text` for a query-string value.
std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Sends "GET target" to the server at `url` ("http://HOST:PORT") on a new connection that the
// server closes after answering, and reads the whole answer. Every socket step gives up
// after 10 s; failures come back as status 0.
Answer http_get(const std::string& url, const std::string& target) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return {};
  const std::string authority = url.substr(scheme.size());
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return {};
  const std::string host = authority.substr(0, colon);
  const std::string port = authority.substr(colon + 1);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return {};
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  Answer answer;
  if (fd >= 0) {
    const timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    std::string raw;
    if (connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
    }
    close(fd);
    // "HTTP/1.1 204 No Content\r\n..."
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.starts_with("HTTP/1.") && raw.size() >= 12 && head_end != std::string::npos) {
      answer.status = std::stoi(raw.substr(9, 3));
      answer.body = raw.substr(head_end + 4);
    }
  }
  freeaddrinfo(found);
  return answer;
}

std::string show_databases(std::string_view user = "", std::string_view password = "") {
  std::string target = "/query?q=" + url_encode("SHOW DATABASES");
  if (!user.empty()) {
    target += "&u=" + url_encode(user) + "&p=" + url_encode(password);
  }
  return target;
}

bool process_alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

TEST(SandboxServerTest, PlainServerAnswersPing) {
  ORMIX_REQUIRE_SERVER(s, ormix::testing::plain_server);
  EXPECT_EQ(http_get(s.url, "/ping").status, 204) << s.url;
  EXPECT_TRUE(process_alive(s.pid)) << "pid " << s.pid;
  EXPECT_TRUE(s.admin_user.empty());
}

TEST(SandboxServerTest, PlainServerListsInternalDatabase) {
  ORMIX_REQUIRE_SERVER(s, ormix::testing::plain_server);
  const Answer answer = http_get(s.url, show_databases());
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("\"_internal\""), std::string::npos) << answer.body;
}

TEST(SandboxServerTest, AuthServerAnswersPing) {
  ORMIX_REQUIRE_SERVER(a, ormix::testing::auth_server);
  EXPECT_EQ(http_get(a.url, "/ping").status, 204) << a.url;
  EXPECT_TRUE(process_alive(a.pid)) << "pid " << a.pid;
}

TEST(SandboxServerTest, AuthServerAdmitsOnlyItsAdmin) {
  ORMIX_REQUIRE_SERVER(a, ormix::testing::auth_server);
  ASSERT_FALSE(a.admin_user.empty());
  ASSERT_FALSE(a.admin_password.empty());

  EXPECT_EQ(http_get(a.url, show_databases()).status, 401);
  EXPECT_EQ(http_get(a.url, show_databases(a.admin_user, a.admin_password + "x")).status, 401);

  const Answer admitted = http_get(a.url, show_databases(a.admin_user, a.admin_password));
  EXPECT_EQ(admitted.status, 200) << admitted.body;
  EXPECT_NE(admitted.body.find("\"_internal\""), std::string::npos) << admitted.body;
}

}  // namespace
