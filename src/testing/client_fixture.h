// A fixture for the tests of the InfluxDB client and of its connection pool against the
// scripted HTTP server (fake_http_server.h): header only, for the tests of the InfluxDB access.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "influx/client.h"
#include "influx/line_protocol.h"
#include "testing/fake_http_server.h"
#include "testing/io_run.h"

namespace ormix::testing {

// A point whose line needs escaping (a blank in the measurement and in the value).
inline influx::WritePoint sample_point() {
  return std::move(
      influx::WritePoint(influx::TimePrecision::Nanoseconds, 1700000000000000001, "a/b c")
          .push_tag("kind", "PUT")
          .push_field("value", "x y"));
}

// Clients of database "db" on a scripted server of the test's own, whose I/O runs on the test's
// io_context while run() runs.
class FakeServerClientTest : public ::testing::Test {
 protected:
  influx::InfluxDbClient client(std::string database = "db") const {
    return influx::InfluxDbClient(io_.get_executor(), server_.url(), std::move(database));
  }
  // A client whose requests must make progress within `window`.
  influx::InfluxDbClient client_with_window(std::chrono::milliseconds window) const {
    return influx::InfluxDbClient(io_.get_executor(), server_.url(), "db", {}, window);
  }
  influx::InfluxDbClient client_at(std::string url) const {
    return influx::InfluxDbClient(io_.get_executor(), std::move(url), "db");
  }

  // Runs `op` on the test's io_context until it completes.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return ormix::testing::run(io_, std::move(op));
  }

  // The only request the server got.
  RecordedRequest only_request() const {
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  mutable boost::asio::io_context io_;
  FakeHttpServer server_;
};

}  // namespace ormix::testing
