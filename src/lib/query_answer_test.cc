// Query answering and entry listing against a scripted server: what is replied, listed and
// logged for answers of several series, and that an answer that does not decode fails before
// any of its rows is replied.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime.h"
#include "lib/storage.h"
#include "model/log.h"
#include "model/query.h"
#include "model/selector.h"
#include "testing/fake_http_server.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedAnswer;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The loggers (and spdlog's registry) are made before the runtime, so that they outlive its
// threads at exit.
[[maybe_unused]] const bool kLoggersFirst = (log::plugin(), log::timer(), true);

template <class T>
T block(boost::asio::awaitable<T> op) {
  return Runtime::instance().block_on(std::move(op));
}

// The querier's end of the reply channel: keeps "key payload timestamp" of every sample.
class CollectingSink final : public ReplySink {
 public:
  boost::asio::awaitable<Result<void>> send(Sample sample) override {
    std::lock_guard lock(mutex_);
    replies_.push_back(fmt::format("{} {} {}", sample.key_expr.as_str(),
                                   sample.value.payload.contiguous().as_string_view(),
                                   sample.timestamp ? sample.timestamp->to_string() : "-"));
    co_return Result<void>{};
  }
  std::vector<std::string> replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> replies_;
};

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
// A row without a kind (a point with no value for that column): the statement result does
// not decode.
const std::string kUndecodableRow = R"([1,false,0,"",null,"1970-01-01T00:00:09.000000000Z/01","v"])";

struct Case {
  const char* name;
  std::string body;
  std::string failure;  // the end of the error message after "http protocol error: ", or empty
  std::vector<std::string> replies;  // as CollectingSink renders them
  std::vector<std::string> entries;  // "key timestamp" of each entry listed
  std::vector<std::string> logged;   // the "Replying ..." messages, when the result decodes
};

const Case kCases[] = {
    {"series in order, skipped rows counted",
     answer({{series("a", {point_row(stamp(1), "a1"), kBadTimestampRow, point_row(stamp(2), "a2")}),
              series("b", {point_row(stamp(3), "b1")})}}),
     "",
     {"a a1 " + stamp(1), "a a2 " + stamp(2), "b b1 " + stamp(3)},
     {"a " + stamp(1), "a " + stamp(2), "b " + stamp(3)},
     {"Replying 3 values for a", "Replying 1 values for b"}},
    {"several statement results",
     answer({{series("a", {point_row(stamp(1), "a1")})}, {}, {series("c", {point_row(stamp(4), "c1")})}}),
     "",
     {"a a1 " + stamp(1), "c c1 " + stamp(4)},
     {"a " + stamp(1), "c " + stamp(4)},
     {"Replying 1 values for a", "Replying 1 values for c"}},
    {"bad row in a later series",
     answer({{series("a", {point_row(stamp(1), "a1"), point_row(stamp(2), "a2")}),
              series("b", {point_row(stamp(3), "b1"), kUndecodableRow})}}),
     "could not deserialize: invalid type: null, expected a string for column `kind`",
     {},
     {},
     {}},
    {"series with a tags member after a good one",
     answer({{series("a", {point_row(stamp(1), "a1")}),
              R"({"name":"b","tags":{"k":"v"},"columns":["kind"],"values":[]})"}}),
     "could not deserialize: unknown field `tags`, expected one of `name`, `columns`, `values`",
     {},
     {},
     {}},
};

TEST(QueryAnswerTest, RepliesEachDecodedStatementResultRowByRow) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.script(ScriptedAnswer::json(c.body));
    auto st = storage(server);
    auto sink = std::make_shared<CollectingSink>();
    testing::LogCapture logs(log::plugin());

    Result<void> result = block(st->on_query(Query(*Selector::parse("**?_time=[..]"), sink)));

    ASSERT_EQ(server.requests().size(), 1u);
    const std::string statement = server.requests()[0].param("q").value_or("");
    if (c.failure.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                fmt::format("Failed to parse result of InfluxDB query '{}': http protocol error: {}",
                            statement, c.failure));
    }
    EXPECT_THAT(sink->replies(), ElementsAreArray(c.replies));
    EXPECT_THAT(announced(logs), ElementsAreArray(c.logged));
  }
}

TEST(QueryAnswerTest, ListsEachDecodedStatementResult) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.script(ScriptedAnswer::json(c.body));
    auto st = storage(server);
    testing::LogCapture logs(log::plugin());

    auto entries = block(st->get_all_entries());

    if (c.failure.empty()) {
      ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
      std::vector<std::string> listed;
      for (const auto& [key, t] : *entries) listed.push_back(fmt::format("{} {}", key, t));
      EXPECT_THAT(listed, ElementsAreArray(c.entries));
    } else {
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error().message(),
                fmt::format("Failed to parse result of InfluxDB query 'SELECT * FROM /^.*$/': "
                            "http protocol error: {}",
                            c.failure));
    }
    EXPECT_THAT(announced(logs), ElementsAreArray(c.logged));
  }
}

}  // namespace
}  // namespace ormix::plugin
