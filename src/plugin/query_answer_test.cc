// Query answering and entry listing against a scripted server: what is replied, listed and
// logged for answers of several series, that an answer that does not decode fails before any
// of its rows is replied, that an answer showing points still being written is asked again,
// that points without `kind` are passed over, and which measurements a read of a selection
// reads.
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
#include "testing/chunk_size.h"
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

// A chunked answer: one line per envelope.
std::string chunks(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// A chunk cut short, and the error of the answer that it would be whole.
const std::string kMalformed = R"({"results":[{"statement_id":0,"series":[{"name":"b")";
std::string parse_error(const std::string& body) {
  auto parsed = influx::StatementResults::parse(body);
  return parsed ? "(parsed)" : fmt::format("{}", parsed.error());
}

const std::string kLaterIncomplete =
    chunks({answer({{series("a", {point_row(stamp(1), "a1")})}}),
            answer({{series("a", {incomplete_row("a1b"), point_row(stamp(2), "a2")})}})});

const std::string kLastIncomplete =
    answer({{series("a", {point_row(stamp(1), "a1")}),
             series("b", {incomplete_row("b1"), point_row(stamp(3), "b2")})}});

// An envelope of one statement result holding `series_list`, saying that more of the
// statement follows when `partial`, as InfluxDB marks every chunk of a chunked answer but the
// last (its series cut across chunks marked too).
std::string partial_answer(const std::string& series_text, bool partial) {
  return fmt::format(R"({{"results":[{{"statement_id":0,"series":[{}]{}}}]}})", series_text,
                     partial ? R"(,"partial":true)" : "");
}
std::string partial_series(const std::string& name, const std::string& row) {
  std::string text = series(name, {row});
  text.insert(text.size() - 1, R"(,"partial":true)");
  return text;
}

const std::string kCutShort =
    "Failed to query InfluxDb with '{q}' : http protocol error: answer cut short: its last chunk "
    "says that more of it follows (\"partial\": true)";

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
     {"Skipped 1 incomplete point(s) of b after 4 runs of the query: still being written, or not "
      "this storage's"},
     4,
     4},
    // Chunked answers: one envelope a line, a series cut across lines
    {"series cut across chunks",
     {chunks({answer({{series("a", {point_row(stamp(1), "a1"), point_row(stamp(2), "a2")})}}),
              answer({{series("a", {point_row(stamp(3), "a3")})}}),
              answer({{series("b", {point_row(stamp(4), "b1")})}})})},
     "",
     {"a a1 " + stamp(1), "a a2 " + stamp(2), "a a3 " + stamp(3), "b b1 " + stamp(4)},
     {"a " + stamp(1), "a " + stamp(2), "a " + stamp(3), "b " + stamp(4)},
     {"Replying 2 values for a", "Replying 1 values for a", "Replying 1 values for b"}},
    {"point still being written in a later chunk: the new run goes on after the replies",
     {chunks({answer({{series("a", {point_row(stamp(1), "a1"), point_row(stamp(2), "a2")})}}),
              answer({{series("a", {point_row(stamp(3), "a3"), incomplete_row("a4")})}})}),
      chunks({answer({{series("a", {point_row(stamp(1), "a1"), point_row(stamp(2), "a2")})}}),
              answer({{series("a", {point_row(stamp(3), "a3"), point_row(stamp(4), "a4")})}}),
              answer({{series("b", {point_row(stamp(5), "b1")})}})})},
     "",
     {"a a1 " + stamp(1), "a a2 " + stamp(2), "a a3 " + stamp(3), "a a4 " + stamp(4),
      "b b1 " + stamp(5)},
     {"a " + stamp(1), "a " + stamp(2), "a " + stamp(3), "a " + stamp(4), "b " + stamp(5)},
     {"Replying 2 values for a", "Replying 2 values for a", "Replying 2 values for a",
      "Replying 1 values for b"},
     {},
     2,
     2},
    {"a point written before the last reply while the statement runs again is not replied",
     {chunks({answer({{series("a", {point_row(stamp(1), "a1"), point_row(stamp(3), "a3")})}}),
              answer({{series("b", {incomplete_row("b1")})}})}),
      chunks({answer({{series("a", {point_row(stamp(1), "a1"), point_row(stamp(2), "a2"),
                                    point_row(stamp(3), "a3")})}}),
              answer({{series("b", {point_row(stamp(4), "b1")})}})})},
     "",
     {"a a1 " + stamp(1), "a a3 " + stamp(3), "b b1 " + stamp(4)},
     {"a " + stamp(1), "a " + stamp(3), "b " + stamp(4)},
     {"Replying 2 values for a", "Replying 3 values for a", "Replying 1 values for b"},
     {},
     2,
     2},
    {"points without kind across chunks and runs: one warning, counted once",
     {chunks({answer({{series("a", {point_row(stamp(1), "a1"), kForeignRow})}}),
              answer({{series("a", {kForeignRow, incomplete_row("a2")})}})}),
      chunks({answer({{series("a", {point_row(stamp(1), "a1"), kForeignRow})}}),
              answer({{series("a", {kForeignRow, point_row(stamp(2), "a2")})}}),
              answer({{series("foreign", {kForeignRow})}})})},
     "",
     {"a a1 " + stamp(1), "a a2 " + stamp(2)},
     {"a " + stamp(1), "a " + stamp(2)},
     {"Replying 2 values for a", "Replying 2 values for a", "Replying 2 values for a"},
     {"Skipped 2 point(s) of measurement 'a' that have no `kind` tag: they are not this "
      "storage's",
      "Skipped 1 point(s) of measurement 'foreign' that have no `kind` tag: they are not this "
      "storage's"},
     2,
     2},
    {"malformed later chunk: the earlier replies stay",
     {chunks({answer({{series("a", {point_row(stamp(1), "a1")})}}), kMalformed})},
     "Failed to query InfluxDb with '{q}' : " + parse_error(kMalformed),
     {"a a1 " + stamp(1)},
     {},
     {"Replying 1 values for a"}},
    {"statement error in a later chunk: the earlier replies stay",
     {chunks({answer({{series("a", {point_row(stamp(1), "a1")})}}),
              R"({"results":[{"statement_id":0,"error":"max-select-point limit exceeded"}]})"})},
     "Failed to query InfluxDb with '{q}' : InfluxDB encountered the following error: "
     "max-select-point limit exceeded",
     {"a a1 " + stamp(1)},
     {},
     {"Replying 1 values for a"}},
    // InfluxDB's marks: "partial" on every chunk of the statement but its last
    {"chunks marked as InfluxDB marks them read whole",
     {chunks({partial_answer(partial_series("a", point_row(stamp(1), "a1")), true),
              partial_answer(series("a", {point_row(stamp(2), "a2")}), true),
              partial_answer(series("b", {point_row(stamp(3), "b1")}), false)})},
     "",
     {"a a1 " + stamp(1), "a a2 " + stamp(2), "b b1 " + stamp(3)},
     {"a " + stamp(1), "a " + stamp(2), "b " + stamp(3)},
     {"Replying 1 values for a", "Replying 1 values for a", "Replying 1 values for b"}},
    {"last chunk says more follows: cut short, after the replies",
     {chunks({partial_answer(series("a", {point_row(stamp(1), "a1")}), true),
              partial_answer(partial_series("b", point_row(stamp(2), "b1")), true)})},
     kCutShort,
     {"a a1 " + stamp(1), "b b1 " + stamp(2)},
     {},
     {"Replying 1 values for a", "Replying 1 values for b"}},
    {"only chunk says more follows: cut short",
     {chunks({partial_answer(series("a", {point_row(stamp(1), "a1")}), true)})},
     kCutShort,
     {"a a1 " + stamp(1)},
     {},
     {"Replying 1 values for a"}},
    {"still being written after the last run, in a later chunk",
     {kLaterIncomplete, kLaterIncomplete, kLaterIncomplete, kLaterIncomplete},
     "",
     {"a a1 " + stamp(1), "a a2 " + stamp(2)},
     {"a " + stamp(1), "a " + stamp(2)},
     {"Replying 1 values for a", "Replying 1 values for a", "Replying 1 values for a",
      "Replying 1 values for a", "Replying 2 values for a"},
     {"Skipped 1 incomplete point(s) of a after 4 runs of the query: still being written, or not "
      "this storage's"},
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
      EXPECT_EQ(
          entries.error().message(),
          failure_of(
              c,
              R"(SELECT "kind"::tag, "timestamp"::string FROM /^.*$/ WHERE ("kind"='PUT' OR "kind"='DEL'))"));
    }
    EXPECT_THAT(announced(logs), ElementsAreArray(c.logged));
    EXPECT_THAT(logs.messages(spdlog::level::warn), ElementsAreArray(c.warnings));
  }
}

// An answer with neither a length nor chunked framing ends at the connection's close: after a
// first chunk that says more follows, the range query, the newest-value query and the listing
// fail once their rows are replied; a whole one reads whole.
TEST(QueryAnswerTest, UnframedAnswerEndingAfterItsFirstChunkIsCutShort) {
  const std::string first = partial_answer(series("a", {point_row(stamp(1), "a1")}), true);
  const std::string last = partial_answer(series("b", {point_row(stamp(2), "b1")}), false);
  struct {
    const char* name;
    std::string body;
    bool cut;
  } cases[] = {
      {"closed after the first chunk", chunks({first}), true},
      {"closed after the last chunk", chunks({first, last}), false},
  };
  for (const auto& c : cases) {
    for (const char* read : {"**?_time=[..]", "**", "entries"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + read);
      FakeHttpServer server;
      ScriptedAnswer unframed = ScriptedAnswer::json(c.body);
      unframed.unframed = true;
      server.script(unframed);
      server.script(ScriptedAnswer::json(R"({"results":[{"error":"asked once too often"}]})"));
      auto st = storage(server);
      auto sink = std::make_shared<CollectingSink>();
      Result<void> result;
      std::vector<std::string> listed;
      if (std::string_view(read) == "entries") {
        auto entries = block(st->get_all_entries());
        if (entries) {
          for (const auto& [key, t] : *entries) listed.push_back(fmt::format("{} {}", key, t));
        } else {
          result = std::unexpected(std::move(entries.error()));
        }
      } else {
        result = block(st->on_query(Query(*Selector::parse(read), sink)));
      }
      ASSERT_EQ(server.requests().size(), 1u);
      const std::string statement = server.requests()[0].param("q").value_or("");
      if (c.cut) {
        ASSERT_FALSE(result.has_value());
        std::string message = kCutShort;
        message.replace(message.find("{q}"), 3, statement);
        EXPECT_EQ(result.error().message(), message);
      } else {
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
      }
      if (std::string_view(read) == "entries") {
        EXPECT_EQ(listed.size(), c.cut ? 0u : 2u);
      } else {
        EXPECT_EQ(sink->replies().size(), c.cut ? 1u : 2u);
      }
    }
  }
}

// The newest point of each key, asked again for a point still being written: a key replied in
// the first run is not replied again, though a newer point of it came meanwhile.
TEST(QueryAnswerTest, NewestPointsAskedAgainAreRepliedOnce) {
  FakeHttpServer server;
  // Series in the other order of their names, as the server gives them for ORDER BY time DESC
  server.script(ScriptedAnswer::json(chunks({answer({{series("c", {point_row(stamp(5), "c5")})}}),
                                             answer({{series("b", {incomplete_row("b1")})}})})));
  server.script(
      ScriptedAnswer::json(chunks({answer({{series("c", {point_row(stamp(6), "c6")})}}),
                                   answer({{series("b", {point_row(stamp(4), "b1")})}}),
                                   answer({{series("a", {point_row(stamp(1), "a1")})}})})));
  auto st = storage(server);
  auto sink = std::make_shared<CollectingSink>();

  Result<void> result = block(st->on_query(Query(*Selector::parse("**"), sink)));

  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_THAT(sink->replies(),
              ElementsAreArray({"c c5 " + stamp(5), "b b1 " + stamp(4), "a a1 " + stamp(1)}));
}

// Chunks too large to be taken on the event loop are taken on the compute pool, one at a time
// while the next one arrives: their rows are replied and listed in order, each once, across a
// new run for a point still being written.
TEST(QueryAnswerTest, LargeChunksAreTakenInOrderOnTheComputePool) {
  const std::string filler(300, 'v');
  // The rows of series `name` at seconds [from, to), as a chunk, and what they reply and list
  auto rows = [&](const std::string& name, int from, int to, bool incomplete_last) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
      out.push_back(point_row(
          fmt::format("1970-01-01T{:02}:{:02}:{:02}.000000000Z/01", i / 3600, i / 60 % 60, i % 60),
          name + filler + std::to_string(i)));
    }
    if (incomplete_last) out.push_back(incomplete_row("late"));
    return answer({{series(name, out)}});
  };
  std::vector<std::string> replies;
  std::vector<std::string> entries;
  for (const auto& [name, from, to] : {std::tuple{"a", 0, 2000}, std::tuple{"b", 0, 1000}}) {
    for (int i = from; i < to; ++i) {
      const std::string t =
          fmt::format("1970-01-01T{:02}:{:02}:{:02}.000000000Z/01", i / 3600, i / 60 % 60, i % 60);
      replies.push_back(fmt::format("{} {}{}{} {}", name, name, filler, i, t));
      entries.push_back(fmt::format("{} {}", name, t));
    }
  }
  const std::string first = chunks({rows("a", 0, 1000, false), rows("a", 1000, 1999, true)});
  const std::string second =
      chunks({rows("a", 0, 1000, false), rows("a", 1000, 2000, false), rows("b", 0, 1000, false)});
  ASSERT_GT(first.size() / 2, std::size_t{256 * 1024});
  FakeHttpServer server;
  server.script({ScriptedAnswer::json(first), ScriptedAnswer::json(second),
                 ScriptedAnswer::json(first), ScriptedAnswer::json(second)});
  auto st = storage(server);
  auto sink = std::make_shared<CollectingSink>();

  Result<void> result = block(st->on_query(Query(*Selector::parse("**?_time=[..]"), sink)));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_THAT(sink->replies(), ElementsAreArray(replies));
  auto listed = block(st->get_all_entries());
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<std::string> got;
  for (const auto& [key, t] : *listed) got.push_back(fmt::format("{} {}", key, t));
  EXPECT_THAT(got, ElementsAreArray(entries));
  EXPECT_EQ(server.requests().size(), 4u);
}

// The chunks of an answer are asked for, of at most chunk_size() rows each.
TEST(QueryAnswerTest, AsksForChunkedAnswers) {
  FakeHttpServer server;
  server.script(ScriptedAnswer::json(answer({{series("a", {point_row(stamp(1), "a1")})}})));
  server.script(ScriptedAnswer::json(answer({{series("a", {point_row(stamp(1), "a1")})}})));
  auto st = storage(server);
  const testing::ScopedChunkSize chunk_size(7);
  ASSERT_TRUE(block(st->on_query(Query(*Selector::parse("**"), std::make_shared<CollectingSink>())))
                  .has_value());
  ASSERT_TRUE(block(st->get_all_entries()).has_value());
  ASSERT_EQ(server.requests().size(), 2u);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.param("chunked"), "true");
    EXPECT_EQ(request.param("chunk_size"), "7");
  }
}

// A read of every key of the scope reads the measurements of the scope's own pattern, which
// leaves out other storages' sharing the database; any other selection reads its own.
TEST(OwnPatternTest, TheScopesPatternWhenTheSelectionHoldsEveryKey) {
  const struct {
    const char* name;
    std::vector<std::string> own;       // the scope's key expressions, relative to the prefix
    std::vector<std::string> selected;  // relative to the prefix
    std::string pattern;                // "OWN": the scope's own
  } cases[] = {
      {"every key", {"a/**"}, {"**"}, "OWN"},
      {"the scope's own expression", {"a/**"}, {"a/**"}, "OWN"},
      {"some keys of the scope", {"a/**"}, {"a/b/**"}, R"(/^a\/b(?:\/.+)?$/)"},
      {"one key", {"a/**"}, {"a/b"}, R"(/^a\/b$/)"},
      {"keys outside the scope", {"a/**"}, {"b"}, R"(/^b$/)"},
      {"keys across the scope's edge", {"a/*"}, {"*/b"}, R"(/^[^\/]+\/b$/)"},
      {"one of the scope's expressions", {"x", "y/**"}, {"y/**"}, R"(/^y(?:\/.+)?$/)"},
      {"each of the scope's expressions", {"x", "y/**"}, {"y/**", "x"}, "OWN"},
      {"both of them in one", {"x", "y/**"}, {"**"}, "OWN"},
  };
  const OwnedKeyExpr key_expr = *OwnedKeyExpr::try_from("**");
  const std::optional<OwnedKeyExpr> no_prefix;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<keyexpr> own;
    for (const auto& e : c.own) own.push_back(keyexpr::from_str_unchecked(e));
    std::vector<keyexpr> selected;
    for (const auto& e : c.selected) selected.push_back(keyexpr::from_str_unchecked(e));
    const ReadScope scope{no_prefix, key_expr, own, "OWN"};
    EXPECT_EQ(own_pattern(scope, selected), c.pattern);
  }
}

// The listing of a storage with a prefix: each key takes the prefix back, a foreign point and
// a series whose name is no key are left out, and a statement result that does not decode
// fails the listing.
TEST(EntriesOfTest, ListsTheKeyedPointsOfTheAnswer) {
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
  for (const bool second_decodes : {true, false}) {
    SCOPED_TRACE(second_decodes ? "one statement result" : "a second one that does not decode");
    FakeHttpServer server;
    server.script(ScriptedAnswer::json(
        second_decodes ? R"({"results":[{"statement_id":0,"series":[)" + rows + "]}]}" : body));
    StorageConfig config{"s", *OwnedKeyExpr::try_from("p/**"), *OwnedKeyExpr::try_from("p"), "v",
                         Json{{"db", "d"}}};
    influx::InfluxDbClient client(Runtime::instance().executor(), server.url(), "d");
    InfluxDbStorage st(config, client, client, OnClosure::DoNothing);
    testing::LogCapture logs(log::plugin());

    auto entries = block(st.get_all_entries());

    if (second_decodes) {
      ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
      std::vector<std::string> listed;
      for (const auto& [key, t] : *entries) listed.push_back(fmt::format("{} {}", key, t));
      EXPECT_THAT(listed, ElementsAreArray({"p/a " + stamp(1), "p/b/c " + stamp(4)}));
    } else {
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error().message(),
                "Failed to parse result of InfluxDB query 'SELECT \"kind\"::tag, "
                "\"timestamp\"::string FROM /^.*$/ WHERE (\"kind\"='PUT' OR \"kind\"='DEL')': http "
                "protocol error: could not deserialize: "
                "missing field `timestamp`");
    }
    EXPECT_EQ(logs.messages(spdlog::level::err).size(), 1u);  // the name that is no key
  }
}

}  // namespace
}  // namespace ormix::plugin
