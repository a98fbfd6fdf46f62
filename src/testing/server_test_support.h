// Helpers of the host's tests that need a live InfluxDB server: unique names, and direct
// requests to the server for checking what it holds.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "model/config.h"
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

// The series of the first statement result of `statement` as the server answers them (an
// array of objects with "name", "columns" and "values", times in nanoseconds since the epoch);
// an empty array when there are none. A request that fails or a statement error fails the
// test.
inline Json influx_series(const ::ormix::testing::InfluxServer& server,
                          const std::string& statement, const std::string& db = "") {
  std::string target = "/query?epoch=ns&q=" + percent_encode(statement);
  if (!db.empty()) target += "&db=" + percent_encode(db);
  const auto answer = ::ormix::testing::post_to_server(server, target);
  EXPECT_EQ(answer.status, 200u) << statement << ": " << answer.body;
  const Json body = Json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body.contains("results") || body["results"].empty()) {
    ADD_FAILURE() << statement << ": " << answer.body;
    return Json::array();
  }
  const Json& result = body["results"][0];
  EXPECT_FALSE(result.contains("error")) << statement << ": " << answer.body;
  return result.contains("series") ? result["series"] : Json::array();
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
