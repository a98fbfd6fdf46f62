// Query answering and entry listing against a scripted server: what is replied, listed and
// logged for answers of several series, that an answer that does not decode fails before any
// of its rows is replied, that an answer showing points still being written is asked again,
// and that points without `kind` are passed over.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "influx/decode.h"
#include "model/log.h"
#include "model/query.h"
#include "model/selector.h"
#include "model/timestamp.h"
#include "plugin/query_answer.h"
#include "plugin/runtime.h"
#include "plugin/storage.h"
#include "testing/collecting_sink.h"
#include "testing/fake_http_server.h"
#include "testing/log_capture.h"
#include "testing/plugin_runtime.h"

namespace ormix::plugin {
namespace {

using ::testing::ElementsAreArray;
using testing::FakeHttpServer;
using ::testing::IsEmpty;
using testing::ScriptedAnswer;

using testing::block;

// "key payload timestamp" of a sample.
std::string described(const Sample& sample) {
  return fmt::format("{} {} {}", sample.key_expr.as_str(),
                     sample.value.payload.contiguous().as_string_view(),
                     sample.timestamp ? sample.timestamp->to_string() : "-");
}

// The querier's end of the reply channel: keeps "key payload timestamp" of every sample.
using CollectingSink = testing::CollectingSink<std::string, described>;

// The stored text of the timestamp at `secs` seconds of clock 1.
std::string stamp(int secs) { return fmt::format("1970-01-01T00:00:{:02}.000000000Z/01", secs); }

// A stored point as the server answers SELECT *: time, base64, encoding_prefix,
// encoding_suffix, kind, timestamp, value.
std::string point_row(const std::string& timestamp, const std::string& value) {
  return fmt::format(R"([1,false,0,"","PUT","{}","{}"])", timestamp, value);
}

// One series of the answer to SELECT *, with the given rows.
std::string series(const std::string& name, const std::vector<std::string>& rows) {
  std::string values;
  for (const auto& r : rows) values += (values.empty() ? "" : ",") + r;
  return fmt::format(
      R"({{"name":"{}","columns":["time","base64","encoding_prefix","encoding_suffix","kind","timestamp","value"],"values":[{}]}})",
      name, values);
}

// An answer of one statement result per element of `results`, each a list of series.
std::string answer(const std::vector<std::vector<std::string>>& results) {
  std::string out;
  for (const auto& r : results) {
    std::string joined;
    for (const auto& s : r) joined += (joined.empty() ? "" : ",") + s;
    out += fmt::format(R"({}{{"statement_id":0,"series":[{}]}})", out.empty() ? "" : ",", joined);
  }
  return R"({"results":[)" + out + "]}";
}

std::unique_ptr<InfluxDbStorage> storage(const FakeHttpServer& server) {
  StorageConfig config{"s", *OwnedKeyExpr::try_from("**"), std::nullopt, "v", Json{{"db", "d"}}};
  influx::InfluxDbClient client(Runtime::instance().executor(), server.url(), "d");
  return std::make_unique<InfluxDbStorage>(config, client, client, OnClosure::DoNothing);
}

// The debug messages that announce a series' replies.
std::vector<std::string> announced(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& m : logs.messages(spdlog::level::debug)) {
    if (m.starts_with("Replying ")) out.push_back(m);
  }
  return out;
}

// A row that decodes as a point but whose timestamp does not: skipped, though counted.
const std::string kBadTimestampRow = point_row("garbage", "skipped");
// A row whose kind is a number: the statement result does not decode.
const std::string kUndecodableRow = R"([1,false,0,"",5,"1970-01-01T00:00:09.000000000Z/01","v"])";
// A row without a kind: a point that is not the storage's, whatever its other columns hold.
const std::string kForeignRow = R"([1,null,null,null,null,null,1.5])";
// A point of which only some fields are there yet: its timestamp, or its base64 flag.
std::string incomplete_row(const std::string& value) {
  return fmt::format(R"([1,false,0,"","PUT",null,"{}"])", value);
}
std::string unflagged_row(const std::string& timestamp, const std::string& value) {
  return fmt::format(R"([1,null,0,"","PUT","{}","{}"])", timestamp, value);
}

struct Case {
  const char* name;
  std::vector<std::string> bodies;  // the answers, to the first run of the statement and later
  std::string failure;              // the error message, "{q}" standing for the statement, or empty
  std::vector<std::string> replies;   // as CollectingSink renders them
  std::vector<std::string> entries;   // "key timestamp" of each entry listed
  std::vector<std::string> logged;    // the "Replying ..." messages, when the result decodes
  std::vector<std::string> warnings;  // the warnings, of both the query and the listing
  std::size_t query_runs = 1;         // how many times each runs the statement
  std::size_t list_runs = 1;
};

// The message of a failure to decode the answer, after "http protocol error: ".
std::string undecodable(const std::string& detail) {
  return "Failed to parse result of InfluxDB query '{q}': http protocol error: " + detail;
}

const std::string kLastIncomplete =
    answer({{series("a", {point_row(stamp(1), "a1")}),
             series("b", {incomplete_row("b1"), point_row(stamp(3), "b2")})}});

const Case kCases[] = {
    {"series in order, skipped rows counted",
     {answer(
         {{series("a", {point_row(stamp(1), "a1"), kBadTimestampRow, point_row(stamp(2), "a2")}),
           series("b", {point_row(stamp(3), "b1")})}})},
     "",
     {"a a1 " + stamp(1), "a a2 " + stamp(2), "b b1 " + stamp(3)},
     {"a " + stamp(1), "a " + stamp(2), "b " + stamp(3)},
     {"Replying 3 values for a", "Replying 1 values for b"},
     {"Failed to decode ormix Timestamp from Influx point a with timestamp=\"garbage\": " +
      Timestamp::parse("garbage").error().diagnostic()}},
    {"several statement results",
     {answer({{series("a", {point_row(stamp(1), "a1")})},
              {},
              {series("c", {point_row(stamp(4), "c1")})}})},
     "",
     {"a a1 " + stamp(1), "c c1 " + stamp(4)},
     {"a " + stamp(1), "c " + stamp(4)},
     {"Replying 1 values for a", "Replying 1 values for c"}},
    {"bad row in a later series",
     {answer({{series("a", {point_row(stamp(1), "a1"), point_row(stamp(2), "a2")}),
               series("b", {point_row(stamp(3), "b1"), kUndecodableRow})}})},
     undecodable(
         "could not deserialize: invalid type: number `5`, expected a string for column `kind`"),
     {},
     {},
     {}},
    {"series with a tags member after a good one",
     {answer({{series("a", {point_row(stamp(1), "a1")}),
               R"({"name":"b","tags":{"k":"v"},"columns":["kind"],"values":[]})"}})},
     undecodable("could not deserialize: unknown field `tags`, expected one of `name`, `columns`, "
                 "`values`"),
     {},
     {},
     {}},
    {"statement refused by the server",
     {R"({"results":[{"statement_id":0,"error":"database not found: d"}]})"},
     "Failed to query InfluxDb with '{q}' : InfluxDB encountered the following error: database "
     "not found: d",
     {},
     {},
     {}},
    {"points without kind: another writer's",
     {answer({{series("a", {point_row(stamp(1), "a1"), kForeignRow}),
               series("foreign", {kForeignRow, kForeignRow}),
               series("z", {point_row(stamp(2), "z1")})}})},
     "",
     {"a a1 " + stamp(1), "z z1 " + stamp(2)},
     {"a " + stamp(1), "z " + stamp(2)},
     {"Replying 2 values for a", "Replying 1 values for z"},
     {"Skipped 1 point(s) of measurement 'a' that have no `kind` tag: they are not this storage's",
      "Skipped 2 point(s) of measurement 'foreign' that have no `kind` tag: they are not this "
      "storage's"}},
    {"point still being written, then written",
     {answer({{series("a", {point_row(stamp(1), "a1"), incomplete_row("a2")})}}),
      answer({{series("a", {point_row(stamp(1), "a1"), point_row(stamp(2), "a2")})}})},
     "",
     {"a a1 " + stamp(1), "a a2 " + stamp(2)},
     {"a " + stamp(1), "a " + stamp(2)},
     {"Replying 2 values for a"},
     {},
     2,
     2},
    {"a field that only the query needs, still being written",
     {answer({{series("a", {unflagged_row(stamp(1), "a1")})}}),
      answer({{series("a", {unflagged_row(stamp(1), "a1")})}}),
      answer({{series("a", {point_row(stamp(1), "a1")})}})},
     "",
     {"a a1 " + stamp(1)},
     {"a " + stamp(1)},
     {"Replying 1 values for a"},
     {},
     3,
     1},
    {"still being written after the last run",
     {kLastIncomplete, kLastIncomplete, kLastIncomplete, kLastIncomplete},
     "",
     {"a a1 " + stamp(1), "b b2 " + stamp(3)},
     {"a " + stamp(1), "b " + stamp(3)},
     {"Replying 1 values for a", "Replying 2 values for b"},
     {"Skipped 1 point(s) of b still being written after 4 runs of the query"},
     4,
     4},
};

// Scripts the answers of `c` on `server`, then one that nothing should ask for.
void script(FakeHttpServer& server, const Case& c) {
  for (const auto& body : c.bodies) server.script(ScriptedAnswer::json(body));
  server.script(ScriptedAnswer::json(R"({"results":[{"error":"asked once too often"}]})"));
}

// The failure message of `c` for `statement`.
std::string failure_of(const Case& c, const std::string& statement) {
  std::string message = c.failure;
  message.replace(message.find("{q}"), 3, statement);
  return message;
}

TEST(QueryAnswerTest, RepliesEachDecodedStatementResultRowByRow) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    script(server, c);
    auto st = storage(server);
    auto sink = std::make_shared<CollectingSink>();
    testing::LogCapture logs(log::plugin());

    Result<void> result = block(st->on_query(Query(*Selector::parse("**?_time=[..]"), sink)));

    ASSERT_EQ(server.requests().size(), c.query_runs);
    const std::string statement = server.requests()[0].param("q").value_or("");
    for (const auto& request : server.requests()) EXPECT_EQ(request.param("q"), statement);
    if (c.failure.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), failure_of(c, statement));
    }
    // Only the final answer is replied, each of its rows once.
    EXPECT_THAT(sink->replies(), ElementsAreArray(c.replies));
    EXPECT_THAT(announced(logs), ElementsAreArray(c.logged));
    EXPECT_THAT(logs.messages(spdlog::level::warn), ElementsAreArray(c.warnings));
  }
}

TEST(QueryAnswerTest, ListsEachDecodedStatementResult) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    script(server, c);
    auto st = storage(server);
    testing::LogCapture logs(log::plugin());

    auto entries = block(st->get_all_entries());

    EXPECT_EQ(server.requests().size(), c.list_runs);
    if (c.failure.empty()) {
      ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
      std::vector<std::string> listed;
      for (const auto& [key, t] : *entries) listed.push_back(fmt::format("{} {}", key, t));
      EXPECT_THAT(listed, ElementsAreArray(c.entries));
    } else {
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error().message(),
                failure_of(c, R"(SELECT "kind"::tag, "timestamp"::string FROM /^.*$/)"));
    }
    EXPECT_THAT(announced(logs), ElementsAreArray(c.logged));
    EXPECT_THAT(logs.messages(spdlog::level::warn), ElementsAreArray(c.warnings));
  }
}

// The listing walk over an answer parsed here, with no server: each key takes the prefix back,
// a foreign point and a series whose name is no key are left out, and a statement result that
// does not decode fails the listing.
TEST(EntriesOfTest, ListsTheKeyedPointsOfASettledAnswer) {
  const std::string rows = R"({"name":"a","columns":["time","kind","timestamp"],)"
                           R"("values":[[1,"PUT",")" +
                           stamp(1) + R"("],[2,null,")" + stamp(9) +
                           R"("]]},{"name":"bad/","columns":["time","kind","timestamp"],)"
                           R"("values":[[3,"PUT",")" +
                           stamp(3) +
                           R"("]]},)"
                           R"({"name":"b/c","columns":["time","kind","timestamp"],)"
                           R"("values":[[4,"DEL",")" +
                           stamp(4) + R"("]]})";
  const std::string body = R"({"results":[{"statement_id":0,"series":[)" + rows +
                           R"(]},{"statement_id":1,"series":[{"name":"d","columns":["kind"],)"
                           R"("values":[[5]]}]}]})";
  const std::optional<OwnedKeyExpr> prefix = *OwnedKeyExpr::try_from("p");
  for (const bool second_decodes : {true, false}) {
    SCOPED_TRACE(second_decodes ? "one statement result" : "a second one that does not decode");
    auto results = influx::StatementResults::parse(
        second_decodes ? R"({"results":[{"statement_id":0,"series":[)" + rows + "]}]}" : body);
    ASSERT_TRUE(results.has_value());
    auto reader = results->read_next<EntryRow>();
    ASSERT_TRUE(reader.has_value());
    SettledAnswer<EntryRow> settled{std::move(*results), *reader, 1};
    testing::LogCapture logs(log::plugin());

    auto entries = block(entries_of(std::move(settled), "SELECT 1", prefix));

    if (second_decodes) {
      ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
      std::vector<std::string> listed;
      for (const auto& [key, t] : *entries) listed.push_back(fmt::format("{} {}", key, t));
      EXPECT_THAT(listed, ElementsAreArray({"p/a " + stamp(1), "p/b/c " + stamp(4)}));
    } else {
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error().message(),
                "Failed to parse result of InfluxDB query 'SELECT 1': http protocol error: could "
                "not deserialize: missing field `timestamp`");
    }
    EXPECT_EQ(logs.messages(spdlog::level::err).size(), 1u);  // the name that is no key
  }
}

}  // namespace
}  // namespace ormix::plugin
