// Helpers of the host's tests that need a live InfluxDB server: unique names, and direct
// requests to the server for checking what it holds.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/names.h"
#include "testing/server.h"

namespace ormix::host::testing_support {

using ::ormix::testing::unique_name;

using ::ormix::testing::percent_encode;

// Sends `statement` to the server's /query and returns the answer's body ("" on failure).
inline std::string influx_query(const ::ormix::testing::InfluxServer& server,
                                const std::string& statement, const std::string& db = "") {
  std::string target = "/query?q=" + percent_encode(statement);
  if (!db.empty()) target += "&db=" + percent_encode(db);
  return ::ormix::testing::post_to_server(server, target).body;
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
