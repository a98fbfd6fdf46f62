// Where the tests find the live InfluxDB servers that scripts/test starts: one without
// authentication and one with it (with an admin account). Tests that need a server call
// these at their start; without a server they skip, except under CI=true, where they fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ormix::testing {

struct InfluxServer {
  std::string url;             // e.g. http://127.0.0.1:18086
  std::string admin_user;      // empty on the server without authentication
  std::string admin_password;  // empty on the server without authentication
  int pid = 0;                 // the server's process id, 0 when unknown
};

// The server without authentication (ORMIX_TEST_INFLUX_URL, ORMIX_TEST_INFLUX_PID).
std::optional<InfluxServer> plain_server();
// The server with authentication (ORMIX_TEST_INFLUX_AUTH_URL, ORMIX_TEST_INFLUX_AUTH_USER,
// ORMIX_TEST_INFLUX_AUTH_PASSWORD, ORMIX_TEST_INFLUX_AUTH_PID).
std::optional<InfluxServer> auth_server();

// A server of the test's own, started through the sandbox script (ORMIX_TEST_INFLUX_SANDBOX)
// and stopped on destruction. For tests that drop databases or stop and restart the server:
// InfluxDB 1.6 fails a DELETE or DROP SERIES with "engine is closed" while another database
// of the same server is being dropped, so such tests keep away from the shared servers.
class PrivateServer {
 public:
  // Whether the server's monitor store runs, which makes the "_internal" database.
  enum class Monitor { On, Off };
  // Starts the server (with an admin account when `auth`); `server()` is empty on failure.
  explicit PrivateServer(bool auth = false, Monitor monitor = Monitor::On);
  // Starts a server without authentication that speaks HTTPS only, with the certificate and
  // key of the given PEM files; `server()` is empty on failure, and its URL is an https one.
  PrivateServer(const std::string& certificate, const std::string& key);
  // The largest request body a server takes (its `max-body-size`).
  struct MaxBodySize {
    std::uint64_t bytes;
  };
  // Starts a server without authentication that answers 413 to a request whose body is larger
  // than `limit`; `server()` is empty on failure.
  explicit PrivateServer(MaxBodySize limit);
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  const std::optional<InfluxServer>& server() const { return server_; }
  // Stops and starts the server again with the same data and port.
  bool restart();
  // Stops the server (and forgets it).
  void stop();

 private:
  // Starts the server with the sandbox script's `start` options `options` (quoted already).
  void start(const std::string& options);

  std::optional<InfluxServer> server_;
  std::string dir_;
};

// The answer to a request sent with post_to_server.
struct DirectAnswer {
  unsigned status = 0;  // 0 when the server could not be reached or did not answer
  std::string body;
};

// Sends a POST to `target` (path and query string, encoded already) on `server`, with its
// admin account if it has one, over a connection of its own: a way for tests to prepare and
// check what the server holds apart from the code under test. Plain HTTP only.
DirectAnswer post_to_server(const InfluxServer& server, const std::string& target,
                            std::string body = "");

// `text` with every byte but letters, digits, "-", "_" and "." written as %XX.
std::string percent_encode(std::string_view text);

// True when missing servers must fail the tests (CI=true).
bool servers_required();

// Path of the built plug-in library (ORMIX_PLUGIN_PATH, else the build tree's default).
std::string plugin_path();

}  // namespace ormix::testing

// Skips the current test (or fails it under CI=true) when the server is missing; otherwise
// declares `var` bound to it.
#define ORMIX_REQUIRE_SERVER(var, getter)                                     \
  auto var##_opt = (getter)();                                                \
  if (!var##_opt) {                                                           \
    if (::ormix::testing::servers_required()) {                               \
      FAIL() << "no InfluxDB server: run the tests through scripts/test";     \
    }                                                                         \
    GTEST_SKIP() << "no InfluxDB server: run the tests through scripts/test"; \
  }                                                                           \
  const ::ormix::testing::InfluxServer& var = *var##_opt

// Starts a server of the test's own (see PrivateServer); skips the test without the sandbox
// script, except under CI=true, where it fails. Declares `holder` and binds `var` to the server.
#define ORMIX_REQUIRE_PRIVATE_SERVER(holder, var, auth)                                  \
  ::ormix::testing::PrivateServer holder(auth);                                          \
  if (!holder.server()) {                                                                \
    if (::ormix::testing::servers_required()) {                                          \
      FAIL() << "could not start a private InfluxDB server (ORMIX_TEST_INFLUX_SANDBOX)"; \
    }                                                                                    \
    GTEST_SKIP() << "no sandbox script: run the tests through scripts/test";             \
  }                                                                                      \
  const ::ormix::testing::InfluxServer& var = *holder.server()
