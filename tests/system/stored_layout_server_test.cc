// The stored layout as other tools read it, end to end through the ormix-storage tool and a
// live InfluxDB server: the numeric field of the property `numeric_field`, and the queries and
// field types of docs/stored-layout.md, read out of that document itself.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/config.h"
#include "testing/server.h"
#include "testing/server_test_support.h"
#include "tool_run.h"

namespace ormix::host {
namespace {

using namespace testing_support;

// Runs the tool's `shell` over `script` with the configuration `config`; the test fails
// unless every line succeeds.
void run_script(const std::string& config, const std::string& script) {
  ToolRun run = run_tool({"--config", config, "shell"}, script);
  EXPECT_EQ(run.status, 0) << run.err << "\n" << script;
}

// The replies of `get SELECTOR`, one JSON object each, in the order of their timestamps.
std::vector<Json> replies(const std::string& config, const std::string& selector) {
  ToolRun run = run_tool({"--config", config, "get", selector});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<Json> out;
  for (const std::string& line : run.lines()) out.push_back(Json::parse(line, nullptr, false));
  std::ranges::sort(out, {}, [](const Json& j) { return j.value("timestamp", ""); });
  return out;
}

// The rows of the only series of `series`, or none when there are not exactly one.
Json only_rows(const Json& series) {
  EXPECT_EQ(series.size(), 1u) << series.dump();
  return series.size() == 1 ? series[0]["values"] : Json::array();
}

// 2024-01-01T00:MM:SS.000000000Z/01, the time of a point (in nanoseconds since the epoch) and
// the timestamp text of the tool.
constexpr long long kBaseNanos = 1704067200LL * 1'000'000'000;
long long at_nanos(int minute, int second) {
  return kBaseNanos + (minute * 60LL + second) * 1'000'000'000;
}
std::string at(int minute, int second) {
  return fmt::format("2024-01-01T00:{:02}:{:02}.000000000Z/01", minute, second);
}

// Puts of numbers, in every number form and encoding the rule takes, beside puts of text, JSON
// objects, binary payloads and numbers in other encodings, on one key: the numbers alone carry
// the float field, which InfluxDB's aggregates take, and `get` gives back exactly what was put.
TEST(StoredLayoutServerTest, NumbersGetAFloatFieldThatCharts) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "numbers", {{"numeric_field", "number"}});
  const std::string binary = dir.write("payload.bin", std::string("\x00\xff\x10 bin", 7));

  const struct {
    const char* name;
    std::string words;  // after "put demo/example/n"
    int minute, second;
    Json reply;  // encoding and value (or value_base64) as `get` gives them
    std::optional<double> number;
  } puts[] = {
      {"integer", "42", 0, 1, {{"prefix", 3}, {"value", "42"}}, 42.0},
      {"negative, no encoding", "-17 --encoding 0", 0, 2, {{"prefix", 0}, {"value", "-17"}}, -17.0},
      {"float in JSON", "21.5 --encoding 5", 0, 3, {{"prefix", 5}, {"value", "21.5"}}, 21.5},
      {"text", "hello", 0, 4, {{"prefix", 3}, {"value", "hello"}}, std::nullopt},
      {"JSON object",
       "'{\"t\": 21.5}' --encoding 5",
       0,
       5,
       {{"prefix", 5}, {"value", "{\"t\": 21.5}"}},
       std::nullopt},
      {"exponent, application/float",
       "1.5E-3 --encoding 8",
       1,
       1,
       {{"prefix", 8}, {"value", "1.5E-3"}},
       0.0015},
      {"exponent, application/integer with a suffix",
       "1e5 --encoding 7 --suffix ';x'",
       1,
       2,
       {{"prefix", 7}, {"suffix", ";x"}, {"value", "1e5"}},
       100000.0},
      {"negative exponent form, text/json",
       "-2.5e1 --encoding 12",
       1,
       3,
       {{"prefix", 12}, {"value", "-2.5e1"}},
       -25.0},
      {"number text as application/octet-stream",
       "42 --encoding 1",
       1,
       4,
       {{"prefix", 1}, {"value", "42"}},
       std::nullopt},
      {"binary",
       "--file " + binary,
       1,
       5,
       {{"prefix", 1}, {"value_base64", "AP8QIGJpbg=="}},
       std::nullopt},
      {"too large for a double",
       "1e400 --encoding 8",
       1,
       6,
       {{"prefix", 8}, {"value", "1e400"}},
       std::nullopt},
  };
  std::string script;
  for (const auto& p : puts) {
    script +=
        fmt::format("put demo/example/n {} --timestamp {}\n", p.words, at(p.minute, p.second));
  }
  run_script(config, script);

  // Each point has the field exactly when its payload is a number, with that number
  const Json rows = only_rows(influx_series(server, R"(SELECT "number", "value" FROM "n")", db));
  ASSERT_EQ(rows.size(), std::size(puts)) << rows.dump();
  for (std::size_t i = 0; i < std::size(puts); ++i) {
    SCOPED_TRACE(puts[i].name);
    EXPECT_EQ(rows[i][0], at_nanos(puts[i].minute, puts[i].second));
    if (puts[i].number) {
      EXPECT_EQ(rows[i][1], *puts[i].number) << rows[i].dump();
    } else {
      EXPECT_TRUE(rows[i][1].is_null()) << rows[i].dump();
    }
  }
  EXPECT_EQ(only_rows(influx_series(server, R"(SHOW FIELD KEYS FROM "n")", db)),
            Json::parse(R"([["base64","boolean"],["encoding_prefix","integer"],)"
                        R"(["encoding_suffix","string"],["number","float"],)"
                        R"(["timestamp","string"],["value","string"]])"));

  // The aggregates
  const struct {
    const char* statement;
    const char* rows;
  } aggregates[] = {
      {R"(SELECT last("number") FROM "n")", "[[1704067263000000000,-25]]"},
      {R"(SELECT max("number") FROM "n")", "[[1704067262000000000,100000]]"},
      {R"(SELECT count("number") FROM "n")", "[[0,6]]"},
      {R"(SELECT mean("number") FROM "n" WHERE time >= '2024-01-01T00:00:00Z' AND )"
       R"(time < '2024-01-01T00:02:00Z' GROUP BY time(1m))",
       "[[1704067200000000000,15.5],[1704067260000000000,33325.0005]]"},
  };
  for (const auto& a : aggregates) {
    SCOPED_TRACE(a.statement);
    const Json got = only_rows(influx_series(server, a.statement, db));
    const Json want = Json::parse(a.rows);
    ASSERT_EQ(got.size(), want.size()) << got.dump();
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i][0], want[i][0]) << got.dump();
      EXPECT_DOUBLE_EQ(got[i][1].get<double>(), want[i][1].get<double>()) << got.dump();
    }
  }

  // `get` gives back every put as it was put
  const std::vector<Json> got = replies(config, "demo/example/n?_time=[..]");
  ASSERT_EQ(got.size(), std::size(puts));
  for (std::size_t i = 0; i < std::size(puts); ++i) {
    SCOPED_TRACE(puts[i].name);
    Json want = {
        {"key", "demo/example/n"},
        {"timestamp", at(puts[i].minute, puts[i].second)},
        {"encoding",
         {{"prefix", puts[i].reply["prefix"]}, {"suffix", puts[i].reply.value("suffix", "")}}}};
    for (const char* member : {"value", "value_base64"}) {
      if (puts[i].reply.contains(member)) want[member] = puts[i].reply[member];
    }
    EXPECT_EQ(got[i], want);
  }
}

// The numbers at the ends of a double's range, which the line protocol gets as hundreds of
// digits, keep their values; one too small for a double is 0.
TEST(StoredLayoutServerTest, NumbersAtTheEndsOfADoublesRangeKeepTheirValues) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "extremes", {{"numeric_field", "number"}});
  run_script(config, fmt::format("put demo/example/x 1.7976931348623157e308 --timestamp {}\n"
                                 "put demo/example/x -4.9406564584124654e-324 --timestamp {}\n"
                                 "put demo/example/x 1e-400 --timestamp {}\n",
                                 at(0, 1), at(0, 2), at(0, 3)));
  const Json rows = only_rows(influx_series(server, R"(SELECT "number" FROM "x")", db));
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0][1].get<double>(), std::numeric_limits<double>::max());
  EXPECT_EQ(rows[1][1].get<double>(), -std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(rows[2][1].get<double>(), 0.0);
}

// Without `numeric_field`, a put of a number has the five fields of the stored layout only.
TEST(StoredLayoutServerTest, WithoutTheNumericFieldPointsKeepTheirFiveFields) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto [dir, db, config] = ToolSetup(server, "no_numbers");
  run_script(config, fmt::format("put demo/example/n 42 --timestamp {}\n", at(0, 1)));
  EXPECT_EQ(only_rows(influx_series(server, R"(SHOW FIELD KEYS FROM "n")", db)),
            Json::parse(R"([["base64","boolean"],["encoding_prefix","integer"],)"
                        R"(["encoding_suffix","string"],["timestamp","string"],)"
                        R"(["value","string"]])"));
}

// A `numeric_field` that names a field of the stored layout fails the storage's creation, and
// the tool with it, with the property's message.
TEST(StoredLayoutServerTest, ANumericFieldOfTheLayoutsOwnNamesFailsCreation) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TempDir dir;
  const std::string config = dir.write(
      "config.json", config_text(server, unique_name("clash"), {{"numeric_field", "value"}}));
  ToolRun run = run_tool({"--config", config, "status"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("`numeric_field` property of storage `s` must not be \"value\": the "
                         "storage's points already have a field of that name"),
            std::string::npos)
      << run.err;
}

// docs/stored-layout.md, read as it is.
std::string layout_document() {
  std::ifstream file(ORMIX_STORED_LAYOUT_DOC);
  EXPECT_TRUE(file) << ORMIX_STORED_LAYOUT_DOC;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The document's queries: every ```sql block, each after a line <!-- test: NAME -->, by name.
// A block without a name fails the test, as it would go untested.
std::map<std::string, std::string> documented_queries(const std::string& document) {
  std::map<std::string, std::string> out;
  std::istringstream in(document);
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("<!-- test: ") && line.ends_with(" -->")) {
      name = line.substr(11, line.size() - 15);
      continue;
    }
    if (line == "```sql") {
      EXPECT_FALSE(name.empty()) << "a query of the document that no test names";
      std::string query;
      for (std::string body; std::getline(in, body) && body != "```";) {
        query += (query.empty() ? "" : "\n") + body;
      }
      out[name] = query;
    }
    name.clear();
  }
  return out;
}

// The document's table of fields: the first name in backquotes of each row, and its type.
Json documented_fields(const std::string& document) {
  Json out = Json::array();
  std::istringstream in(document);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `")) continue;
    const std::string name = line.substr(3, line.find('`', 3) - 3);
    const auto cell = line.find('|', 1) + 1;
    std::string type = line.substr(cell, line.find('|', cell) - cell);
    type.erase(0, type.find_first_not_of(' '));
    type.erase(type.find_last_not_of(' ') + 1);
    out.push_back({name, type});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A time `minutes` minutes and `seconds` seconds after `base`: in nanoseconds since the epoch,
// and as the tool's timestamp text.
struct RecentTime {
  long long nanos;
  std::string text;
};
RecentTime after(std::chrono::sys_seconds base, int minutes, int seconds) {
  const auto t = base + std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
  const std::time_t since_epoch = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&since_epoch, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return {static_cast<long long>(since_epoch) * 1'000'000'000,
          std::string(text) + ".000000000Z/01"};
}

// Each query of docs/stored-layout.md, on data put through the storage of the document's
// example (with `numeric_field`), answers what the document says it does; the table of fields
// is what SHOW FIELD KEYS gives.
TEST(StoredLayoutServerTest, TheDocumentedQueriesAnswerAsDocumented) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  const std::string document = layout_document();
  const auto queries = documented_queries(document);
  auto [dir, db, config] = ToolSetup(server, "layout", {{"numeric_field", "number"}});

  // Two minutes of room1/temperature, a key beside it, one outside the subtree, a text and a
  // deleted key in the subtree, from the start of the minute ten minutes ago: inside the
  // queries' last hour.
  const std::chrono::sys_seconds base =
      std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) -
      std::chrono::minutes(10);
  const RecentTime t1 = after(base, 0, 1), t2 = after(base, 0, 2), t3 = after(base, 1, 1),
                   humidity = after(base, 0, 3), other = after(base, 0, 4),
                   door = after(base, 0, 5), gone = after(base, 0, 6), deleted = after(base, 0, 7);
  run_script(config, fmt::format("put demo/example/room1/temperature 20 --timestamp {}\n"
                                 "put demo/example/room1/temperature 22 --timestamp {}\n"
                                 "put demo/example/room1/temperature 30.5 --timestamp {}\n"
                                 "put demo/example/room1/humidity 45 --timestamp {}\n"
                                 "put demo/example/room2/temperature 19 --timestamp {}\n"
                                 "put demo/example/room1/door open --timestamp {}\n"
                                 "put demo/example/room1/old 1 --timestamp {}\n"
                                 "delete demo/example/room1/old --timestamp {}\n",
                                 t1.text, t2.text, t3.text, humidity.text, other.text, door.text,
                                 gone.text, deleted.text));
  const long long bucket = after(base, 0, 0).nanos, next_bucket = after(base, 1, 0).nanos;

  const struct {
    const char* name;
    Json series;  // each {"name", "values"}; the columns are not compared
  } cases[] = {
      {"newest", Json::array({{{"name", "room1/temperature"}, {"values", {{t3.nanos, "30.5"}}}}})},
      {"subtree",
       Json::array({{{"name", "room1/door"}, {"values", {{door.nanos, "open"}}}},
                    {{"name", "room1/humidity"}, {"values", {{humidity.nanos, "45"}}}},
                    {{"name", "room1/temperature"},
                     {"values", {{t1.nanos, "20"}, {t2.nanos, "22"}, {t3.nanos, "30.5"}}}}})},
      {"mean", Json::array({{{"name", "room1/temperature"},
                             {"values", {{bucket, 21.0}, {next_bucket, 30.5}}}}})},
      {"fields",
       Json::array({{{"name", "room1/temperature"}, {"values", documented_fields(document)}}})},
  };
  EXPECT_EQ(queries.size(), std::size(cases)) << "each query of the document has a case here";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto query = queries.find(c.name);
    ASSERT_NE(query, queries.end()) << "the document has no query named " << c.name;
    Json got = influx_series(server, query->second, db);
    for (Json& s : got) s.erase("columns");
    if (std::string(c.name) == "fields") {
      for (Json& s : got) std::sort(s["values"].begin(), s["values"].end());
    }
    EXPECT_EQ(got, c.series) << query->second;
  }
}

}  // namespace
}  // namespace ormix::host
