// Reads the live servers' coordinates from the environment, starts private servers, and
// sends requests to servers directly.
#include "testing/server.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "model/base64.h"

namespace ormix::testing {
namespace {

// An unset variable and one set to nothing both come back as an empty string. The null check is
// needed because a std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The URL alone decides whether there is a server. A null `user` or `password` means there is no
// such variable to read, and an unset pid variable ends as 0, since atoi gives 0 for an empty
// string.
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

namespace {

// Runs `command` and returns its standard output, or none when it fails.
std::optional<std::string> capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose waits for the command to end and gives its exit status, so output already read is
  // thrown away when the command reports failure.
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Reads NAME=VALUE lines; values may be single-quoted or $'...'-quoted by the script's %q.
std::map<std::string, std::string> assignments(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack a line feed; `pos` then passes the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Splits at the first "=", so later ones stay in the value. Lines without any are skipped.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      // A backslash keeps the next character even if it is a quote, while bare quotes are dropped:
      // 'a b'\''c' becomes a b'c.
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] != '\'' && line[i] != '"') {
        value += line[i];
      }
    }
    out[line.substr(0, eq)] = value;
  }
  return out;
}

std::string sandbox_script() { return env("ORMIX_TEST_INFLUX_SANDBOX"); }

}  // namespace

PrivateServer::PrivateServer(bool auth, Monitor monitor) {
  start(std::string(auth ? "--auth" : "") + (monitor == Monitor::Off ? " --no-monitor" : ""));
}

PrivateServer::PrivateServer(const std::string& certificate, const std::string& key) {
  // The single quotes make each path one shell word, even with spaces in it.
  start("--https '" + certificate + "' '" + key + "'");
}

PrivateServer::PrivateServer(MaxBodySize limit) {
  start("--max-body-size " + std::to_string(limit.bytes));
}

void PrivateServer::start(const std::string& options) {
  const std::string script = sandbox_script();
  if (script.empty()) return;
  auto out = capture("'" + script + "' start " + options + " --owner " + std::to_string(getpid()));
  if (!out) return;
  auto vars = assignments(*out);
  // A name that the script did not print reads as an empty string here, and as 0 for the pid.
  InfluxServer s{vars["ORMIX_SANDBOX_URL"], vars["ORMIX_SANDBOX_USER"],
                 vars["ORMIX_SANDBOX_PASSWORD"], std::atoi(vars["ORMIX_SANDBOX_PID"].c_str())};
  // Stored before the check below, so that stop() still has a folder to pass to the script when no
  // URL came back and `server_` stays empty.
  dir_ = vars["ORMIX_SANDBOX_DIR"];
  if (!s.url.empty() && !dir_.empty()) server_ = s;
}

PrivateServer::~PrivateServer() { stop(); }

bool PrivateServer::restart() {
  if (!server_) return false;
  auto out = capture("'" + sandbox_script() + "' restart '" + dir_ + "'");
  if (!out) return false;
  auto vars = assignments(*out);
  // Only the pid is taken from the output; the URL and the account stay as start() set them.
  server_->pid = std::atoi(vars["ORMIX_SANDBOX_PID"].c_str());
  return true;
}

// Clearing `dir_` makes a second call do nothing, so the destructor can follow an explicit stop().
// The script's result is ignored, and restart() returns false from then on.
void PrivateServer::stop() {
  if (!dir_.empty()) {
    (void)capture("'" + sandbox_script() + "' stop '" + dir_ + "' 2>/dev/null");
  }
  dir_.clear();
  server_.reset();
}

// Blocks until the whole answer is read. A failure at any step, from resolving to reading, returns
// the default answer with status 0, without a partial body.
DirectAnswer post_to_server(const InfluxServer& server, const std::string& target,
                            std::string body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  std::string_view rest = server.url;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  auto colon = rest.rfind(':');
  std::string host(rest.substr(0, colon));
  std::string port(rest.substr(colon + 1));

  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return {};
  stream.connect(endpoints, ec);
  if (ec) return {};
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, host);
  if (!server.admin_user.empty()) {
    request.set(http::field::authorization,
                "Basic " + base64_encode(server.admin_user + ":" + server.admin_password));
  }
  request.body() = std::move(body);
  // Sets the Content-Length from the body, so it must come after the body is in place.
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) return {};
  return {response.result_int(), std::move(response.body())};
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a byte above 7F must give two
  // hexadecimal digits: a space becomes %20, the byte C3 becomes %C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Only the exact text "true" counts; "1" or "TRUE" leaves the tests skipping.
bool servers_required() { return env("CI") == "true"; }

std::string plugin_path() {
  std::string path = env("ORMIX_PLUGIN_PATH");
  return path.empty() ? std::string(ORMIX_DEFAULT_PLUGIN_PATH) : path;
}

}  // namespace ormix::testing
