// Helpers of the host's tests that need a live InfluxDB server: unique names, and direct
// requests to the server for checking what it holds.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <random>
#include <string>
#include <string_view>

#include "model/base64.h"
#include "testing/server.h"

namespace ormix::host::testing_support {

// A name that no other test uses: ormix_h_<stem>_<16 hexadecimal digits>.
inline std::string unique_name(std::string_view stem) {
  static std::mt19937_64 rng(std::random_device{}());
  return fmt::format("ormix_h_{}_{:016x}", stem, rng());
}

// `text` with every byte but letters, digits, "-", "_" and "." written as %XX.
inline std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Sends `statement` to the server's /query and returns the answer's body ("" on failure).
inline std::string influx_query(const ::ormix::testing::InfluxServer& server,
                                const std::string& statement, const std::string& db = "") {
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
  if (ec) return "";
  stream.connect(endpoints, ec);
  if (ec) return "";
  std::string target = "/query?q=" + percent_encode(statement);
  if (!db.empty()) target += "&db=" + percent_encode(db);
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, host);
  if (!server.admin_user.empty()) {
    request.set(http::field::authorization,
                "Basic " + base64_encode(server.admin_user + ":" + server.admin_password));
  }
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return "";
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) return "";
  return response.body();
}

// Whether the server lists the database `db`.
inline bool has_database(const ::ormix::testing::InfluxServer& server, const std::string& db) {
  std::string body = influx_query(server, "SHOW DATABASES");
  EXPECT_NE(body, "") << "the server did not answer";
  return body.find("[\"" + db + "\"]") != std::string::npos;
}

// Drops the database `db`, if it exists.
inline void drop_database(const ::ormix::testing::InfluxServer& server, const std::string& db) {
  influx_query(server, "DROP DATABASE \"" + db + "\"");
}

}  // namespace ormix::host::testing_support
