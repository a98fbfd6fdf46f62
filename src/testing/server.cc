// Reads the live servers' coordinates from the environment.
#include "testing/server.h"

#include <cstdlib>
#include <string_view>

namespace ormix::testing {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::optional<InfluxServer> server(const char* url, const char* user, const char* password,
                                   const char* pid) {
  InfluxServer s{env(url), user ? env(user) : "", password ? env(password) : "", 0};
  if (s.url.empty()) return std::nullopt;
  s.pid = std::atoi(env(pid).c_str());
  return s;
}

}  // namespace

std::optional<InfluxServer> plain_server() {
  return server("ORMIX_TEST_INFLUX_URL", nullptr, nullptr, "ORMIX_TEST_INFLUX_PID");
}

std::optional<InfluxServer> auth_server() {
  return server("ORMIX_TEST_INFLUX_AUTH_URL", "ORMIX_TEST_INFLUX_AUTH_USER",
                "ORMIX_TEST_INFLUX_AUTH_PASSWORD", "ORMIX_TEST_INFLUX_AUTH_PID");
}

bool servers_required() { return env("CI") == "true"; }

std::string plugin_path() {
  std::string path = env("ORMIX_PLUGIN_PATH");
  return path.empty() ? std::string(ORMIX_DEFAULT_PLUGIN_PATH) : path;
}

}  // namespace ormix::testing
