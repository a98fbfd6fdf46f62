// Storage requests and failures at each step, against a scripted server.
#include "plugin/storage.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "model/log.h"
#include "plugin/runtime.h"
#include "testing/eventually.h"
#include "testing/fake_http_server.h"
#include "testing/log_capture.h"
#include "testing/plugin_runtime.h"

namespace ormix::plugin {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;

// A successful answer with one statement result and no series. The tests use it wherever a query
// finds or returns nothing: a deletion lookup without a marker, an accepted DELETE or DROP, and an
// emptiness check that finds no put.
constexpr const char* kNoSeries = R"({"results":[{"statement_id":0}]})";

// Builds the answer to a database listing, one single-column row per name, so two names `a` and
// `b` give `["a"],["b"]`. Names go into the JSON as they stand, so a caller has to pass them
// already escaped. An empty list gives an empty `values` array.
std::string databases(std::initializer_list<const char*> names) {
  std::string values;
  for (const char* n : names) values += fmt::format("{}[\"{}\"]", values.empty() ? "" : ",", n);
  return fmt::format(
      R"({{"results":[{{"statement_id":0,"series":[{{"name":"databases","columns":["name"],"values":[{}]}}]}}]}})",
      values);
}

using testing::block;

influx::InfluxDbClient client(const FakeHttpServer& server, const std::string& db) {
  return influx::InfluxDbClient(Runtime::instance().executor(), server.url(), db);
}

// Both clients point at the same server, so all requests of the storage use up one script and land
// in one list, in order of arrival. The database name `d` is the one that the request checks and
// the DROP DATABASE statement expect.
std::unique_ptr<InfluxDbStorage> storage(const FakeHttpServer& server, OnClosure closure) {
  StorageConfig config{"s", *OwnedKeyExpr::try_from("**"), std::nullopt, "v", Json{{"db", "d"}}};
  return std::make_unique<InfluxDbStorage>(config, client(server, "d"), client(server, "d"),
                                           closure);
}

// NTP64 keeps whole seconds in the upper 32 bits and the fraction in the lower ones, hence the
// shift. `stamp(1)` prints as `1970-01-01T00:00:01.000000000Z/01`, where `01` is the ID, and
// becomes 1000000000 as a point's time in nanoseconds. `secs` has to fit in 32 bits.
Timestamp stamp(std::uint64_t secs) { return Timestamp(NTP64(secs << 32), *ID::from_u128(1)); }

Sample put(std::uint64_t secs, const char* key = "k") {
  return Sample{
      *KeyExpr::try_from(key), Value(ZBuf::from_string("v")), SampleKind::Put, stamp(secs), {}};
}

// Carries an empty value: a deletion is stored as a marker that has a timestamp field and no
// payload.
Sample del(std::uint64_t secs, const char* key = "k") {
  return Sample{*KeyExpr::try_from(key), Value(), SampleKind::Delete, stamp(secs), {}};
}

// Starts `sample` on `st` without waiting for it.
std::future<Result<InsertionOutcome>> start(InfluxDbStorage& st, Sample sample) {
  // With `use_future` the coroutine runs on the runtime's executor and its result, or an
  // exception, arrives through the future. The storage is passed by reference and has to outlive
  // the operation.
  return boost::asio::co_spawn(Runtime::instance().executor(), st.on_sample(std::move(sample)),
                               boost::asio::use_future);
}

// Waiting doesn't consume the result, so `get()` can still be called once afterwards. A false
// return only means that the operation was still running after `within`.
bool finishes(std::future<Result<InsertionOutcome>>& f, std::chrono::milliseconds within) {
  return f.wait_for(within) == std::future_status::ready;
}

std::string message(const OError& e) { return e.message(); }

// A put takes two requests: a lookup of the latest deletion marker, then the write. The script
// answers them in that order, with no marker found and then 204 for the accepted write.
TEST(StorageRequestsTest, PutLooksUpTheDeletionThenWritesOneLine) {
  FakeHttpServer server;
  server.script({ScriptedAnswer::json(kNoSeries), ScriptedAnswer::empty(204)});
  auto st = storage(server, OnClosure::DoNothing);
  auto r = block(st->on_sample(put(1)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, InsertionOutcome::Inserted);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/query");
  EXPECT_EQ(requests[0].param("db"), "d");
  // Descending time with a limit of one picks the newest marker, the only one a put has to be
  // compared with.
  EXPECT_EQ(requests[0].param("q"),
            R"(SELECT "timestamp" FROM "k" WHERE "kind"='DEL' ORDER BY time DESC LIMIT 1)");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/write");
  EXPECT_EQ(requests[1].param("precision"), "ns");
  // The trailing number is the sample's own timestamp, one second, in the `ns` precision requested
  // above. The same timestamp is also kept as text with its ID, and that text is what later
  // lookups read back.
  EXPECT_EQ(requests[1].body,
            "k,kind=PUT timestamp=\"1970-01-01T00:00:01.000000000Z/01\",encoding_prefix=0i,"
            "encoding_suffix=\"\",base64=false,value=\"v\" 1000000000");
}

// Each case scripts just the answers the put should use up, the last one being the failure. A
// lookup that fails has to fail the put: taking it for "no marker" could store a value older than
// a deletion.
TEST(StorageRequestsTest, FailuresAtEachStepOfAPut) {
  const std::string server_error = R"({"error":"boom"})";
  struct {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    // Compared as a prefix, because the undecodable case ends in decoder text that the test leaves
    // open.
    std::string message;
  } cases[] = {
      {"lookup refused",
       {ScriptedAnswer::empty(401)},
       "Failed to get latest timestamp for deletion of measurement k : authorization error. User "
       "not authorized"},
      {"lookup refused inside the answer: never taken for no marker",
       {ScriptedAnswer::json(
           R"({"results":[{"statement_id":0,"error":"database not found: d"}]})")},
       "Failed to get latest timestamp for deletion of measurement k : InfluxDB encountered the "
       "following error: database not found: d"},
      {"lookup undecodable",
       {ScriptedAnswer::json(
           R"({"results":[{"series":[{"name":"k","tags":{},"columns":["timestamp"],"values":[]}]}]})")},
       "Failed to get latest timestamp for deletion of measurement k : http protocol error: could "
       "not deserialize: "},
      {"stored deletion time unreadable",
       {ScriptedAnswer::json(
           R"({"results":[{"series":[{"name":"k","columns":["time","timestamp"],"values":[[0,"garbage"]]}]}]})")},
       "Failed to parse the latest timestamp for deletion of measurement k : No '/' found in "
       "String"},
      {"write refused",
       {ScriptedAnswer::json(kNoSeries), ScriptedAnswer::json(server_error, 500)},
       "Failed to put Value for k in InfluxDb storage : InfluxDB encountered the following error: "
       "influxdb error: \"{\"error\":\"boom\"}\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.script(c.answers);
    auto st = storage(server, OnClosure::DoNothing);
    auto r = block(st->on_sample(put(1)));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(message(r.error()).starts_with(c.message)) << r.error().to_string();
    // Shows that the put stopped at the failing step: one request when the lookup fails, two when
    // the write is refused.
    EXPECT_EQ(server.requests().size(), c.answers.size());
  }
}

// The marker found is at five seconds and the put at four, so the put is older than the deletion.
// It reports success with `Outdated`, and the single request is the lookup.
TEST(StorageRequestsTest, OutdatedPutWritesNothing) {
  FakeHttpServer server;
  server.script(ScriptedAnswer::json(
      R"({"results":[{"series":[{"name":"k","columns":["time","timestamp"],"values":[["x","1970-01-01T00:00:05.000000000Z/01"]]}]}]})"));
  auto st = storage(server, OnClosure::DoNothing);
  auto r = block(st->on_sample(put(4)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, InsertionOutcome::Outdated);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A marker row whose timestamp is null is neither "no marker" nor an error: the lookup is sent
// again. The second answer holds five seconds, which makes the put at four outdated. Had the null
// been taken for no marker, the outcome would not be `Outdated`.
TEST(StorageRequestsTest, DeletionLookupAsksAgainWhileTheMarkerIsBeingWritten) {
  FakeHttpServer server;
  server.script(
      {ScriptedAnswer::json(
           R"({"results":[{"series":[{"name":"k","columns":["time","timestamp"],"values":[["x",null]]}]}]})"),
       ScriptedAnswer::json(
           R"({"results":[{"series":[{"name":"k","columns":["time","timestamp"],"values":[["x","1970-01-01T00:00:05.000000000Z/01"]]}]}]})")});
  auto st = storage(server, OnClosure::DoNothing);
  auto r = block(st->on_sample(put(4)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, InsertionOutcome::Outdated);
  EXPECT_EQ(server.requests().size(), 2u);
}

// `on_sample` returns once the points are deleted and the marker is written. The emptiness check
// and the drop follow later on a timer, which is why the test then waits for four requests.
TEST(StorageRequestsTest, DeleteStatementMarkerAndDeferredDrop) {
  testing::LogCapture logs(log::plugin());
  FakeHttpServer server;
  // delete, marker, then five seconds later the emptiness check and the drop
  server.script({ScriptedAnswer::json(kNoSeries), ScriptedAnswer::empty(204),
                 ScriptedAnswer::json(kNoSeries), ScriptedAnswer::json(kNoSeries)});
  auto st = storage(server, OnClosure::DoNothing);
  auto r = block(st->on_sample(del(2)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, InsertionOutcome::Deleted);
  ASSERT_TRUE(server.wait_for_requests(4, 15s));
  auto requests = server.requests();
  EXPECT_EQ(requests[0].method, "POST");
  // The bound is strict and is the deletion's time, two seconds in nanoseconds. Older puts and
  // older markers both go, while points at or after that time stay.
  EXPECT_EQ(requests[0].param("q"),
            R"(DELETE FROM "k" WHERE ("kind"='PUT' OR "kind"='DEL') AND time < 2000000000)");
  // The marker is written at the deletion's own time, so a late put with an older timestamp can
  // still be recognised as outdated.
  EXPECT_EQ(requests[1].body,
            "k,kind=DEL timestamp=\"1970-01-01T00:00:02.000000000Z/01\" 2000000000");
  EXPECT_EQ(requests[2].method, "GET");
  // Asks for puts alone: the marker just written is still in the measurement and must not count as
  // content.
  EXPECT_EQ(requests[2].param("q"),
            R"(SELECT "kind", "timestamp" FROM "k" WHERE "kind"='PUT' LIMIT 1)");
  EXPECT_EQ(requests[3].method, "POST");
  // Limited to the `DEL` series, so the statement leaves series of kind `PUT` alone.
  EXPECT_EQ(requests[3].param("q"), R"(DROP SERIES FROM "k" WHERE "kind"='DEL')");
  // Polled, since seeing the fourth request at the server doesn't mean the log line has been
  // captured yet.
  EXPECT_TRUE(testing::eventually([&] {
    return logs.contains(
        R"(Drop measurement k after timeout with Influx query: Query { queries: ["DROP SERIES FROM \"k\" WHERE \"kind\"='DEL'"] })");
  }));
}

// The drop goes ahead only after a check that succeeds and finds no put. A put found, an error
// inside a 200 answer and a refused request each end the sequence at the third request.
TEST(StorageRequestsTest, DeferredDropKeepsAMeasurementWithNewPutsOrOnRefusal) {
  struct {
    const char* name;
    ScriptedAnswer check;
    // Finding new values is a normal outcome and logged at debug; a check that fails is a warning.
    spdlog::level::level_enum level;
    std::string log;
  } cases[] = {
      {"new put",
       ScriptedAnswer::json(
           R"({"results":[{"series":[{"name":"k","columns":["time","kind","timestamp"],"values":[["x","PUT","t"]]}]}]})"),
       spdlog::level::debug,
       "Measurement k contains new values inserted after deletion; don't drop it"},
      {"refused inside the answer",
       ScriptedAnswer::json(R"({"results":[{"statement_id":0,"error":"shard unavailable"}]})"),
       spdlog::level::warn,
       "Failed to check if measurement 'k' is empty (can't drop it) : InfluxDB encountered the "
       "following error: shard unavailable"},
      {"refused", ScriptedAnswer::empty(401), spdlog::level::warn,
       "Failed to check if measurement 'k' is empty (can't drop it) : authorization error. User "
       "not "
       "authorized"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::plugin());
    FakeHttpServer server;
    server.script({ScriptedAnswer::json(kNoSeries), ScriptedAnswer::empty(204), c.check});
    auto st = storage(server, OnClosure::DoNothing);
    ASSERT_TRUE(block(st->on_sample(del(2))).has_value());
    ASSERT_TRUE(server.wait_for_requests(3, 15s));
    // Logged once the check is answered, and the drop given up
    EXPECT_TRUE(testing::eventually([&] {
      // Looks among the messages of the expected level and compares the whole text, so a right
      // message at the wrong level fails the test.
      auto messages = logs.messages(c.level);
      return std::ranges::find(messages, c.log) != messages.end();
    }));
    EXPECT_EQ(server.requests().size(), 3u);  // no drop
  }
}

// One case fails at the DELETE statement, the other at the marker write. A failed DELETE must also
// keep the marker from being written, which the count of one request shows.
TEST(StorageRequestsTest, FailedDeleteStepsScheduleNoDrop) {
  struct {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    std::string message;
  } cases[] = {
      {"delete refused",
       {ScriptedAnswer::empty(403)},
       "Failed to delete points for measurement 'k' from InfluxDb storage : authentication error. "
       "No or incorrect credentials"},
      {"marker refused",
       {ScriptedAnswer::json(kNoSeries), ScriptedAnswer::empty(401)},
       "Failed to mark measurement k as deleted : authorization error. User not authorized"},
  };
  // The servers outlive the loop so that their requests can be counted after one shared wait.
  // Holding them by pointer keeps the `server` reference valid when the vector grows.
  std::vector<std::unique_ptr<FakeHttpServer>> servers;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = *servers.emplace_back(std::make_unique<FakeHttpServer>());
    server.script(c.answers);
    auto st = storage(server, OnClosure::DoNothing);
    auto r = block(st->on_sample(del(2)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), c.message);
  }
  // Longer than the five seconds after which a deferred drop starts with its check.
  std::this_thread::sleep_for(5500ms);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(servers[i]->requests().size(), cases[i].answers.size()) << cases[i].name;
  }
}

// The scripted server answers in order of arrival, and leaves a request unanswered (the
// connection open) where the script says Hang: an operation waiting for that answer is in
// flight until the server goes.
TEST(StorageConcurrencyTest, PutsOfAKeyRunSideBySideAndItsDeleteWaitsForThem) {
  auto server = std::make_unique<FakeHttpServer>();
  server->script({ScriptedAnswer::with(ScriptedAnswer::Action::Hang),  // first put's lookup
                  ScriptedAnswer::json(kNoSeries), ScriptedAnswer::empty(204),    // second put
                  ScriptedAnswer::json(kNoSeries), ScriptedAnswer::empty(204)});  // delete of o
  auto st = storage(*server, OnClosure::DoNothing);
  auto first = start(*st, put(10, "k"));
  // The hanging answer goes to whichever request comes first, so the first put's lookup must have
  // arrived before the second put starts.
  ASSERT_TRUE(server->wait_for_requests(1, 10s));
  auto second = start(*st, put(11, "k"));
  ASSERT_TRUE(finishes(second, 10s)) << "a put waited for another put of its key";
  EXPECT_EQ(*second.get(), InsertionOutcome::Inserted);

  // Started before the delete of `o`, so if it didn't wait for the first put it could take the
  // answers meant for `o`.
  auto del_k = start(*st, del(12, "k"));
  auto del_o = start(*st, del(12, "o"));
  ASSERT_TRUE(finishes(del_o, 10s)) << "a delete waited for a put of another key";
  EXPECT_EQ(*del_o.get(), InsertionOutcome::Deleted);
  EXPECT_FALSE(finishes(del_k, 300ms)) << "a delete ran beside a put of its key";
  auto requests = server->requests();
  // One hanging lookup, two requests of the second put and two of the delete of `o`. With the
  // fourth being the DELETE on `o`, the delete of `k` has sent nothing so far.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3].param("q"),
            R"(DELETE FROM "o" WHERE ("kind"='PUT' OR "kind"='DEL') AND time < 12000000000)");

  // The server goes: the first put fails, then the delete runs (and fails too).
  server.reset();
  ASSERT_TRUE(finishes(first, 10s));
  EXPECT_FALSE(first.get().has_value());
  // The failed put has to give up its hold on the key as a finished one does; otherwise this
  // delete would wait forever.
  ASSERT_TRUE(finishes(del_k, 10s));
  auto deleted = del_k.get();
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(message(deleted.error()).starts_with("Failed to delete points for measurement 'k'"))
      << deleted.error().to_string();
}

// While the drop of `a` waits for the server, a delete of `b` completes at once (the timer's
// channel takes its drop), a put to `b` goes through, and a put to `a` waits for the drop.
TEST(StorageConcurrencyTest, ARunningDropHoldsOnlyItsOwnKey) {
  auto server = std::make_unique<FakeHttpServer>();
  server->script({ScriptedAnswer::json(kNoSeries), ScriptedAnswer::empty(204),    // delete of a
                  ScriptedAnswer::with(ScriptedAnswer::Action::Hang),             // a's drop check
                  ScriptedAnswer::json(kNoSeries), ScriptedAnswer::empty(204),    // delete of b
                  ScriptedAnswer::json(kNoSeries), ScriptedAnswer::empty(204)});  // put to b
  auto st = storage(*server, OnClosure::DoNothing);
  ASSERT_TRUE(block(st->on_sample(del(2, "a"))).has_value());
  // The third request is the deferred check, sent about five seconds after the delete. From here
  // on the drop of `a` is in flight and holds its key.
  ASSERT_TRUE(server->wait_for_requests(3, 15s));
  ASSERT_EQ(server->requests()[2].param("q"),
            R"(SELECT "kind", "timestamp" FROM "a" WHERE "kind"='PUT' LIMIT 1)");

  auto del_b = start(*st, del(3, "b"));
  ASSERT_TRUE(finishes(del_b, 10s)) << "a delete waited for the drop of another key";
  EXPECT_EQ(*del_b.get(), InsertionOutcome::Deleted);
  auto put_b = start(*st, put(4, "b"));
  ASSERT_TRUE(finishes(put_b, 10s)) << "a put waited for the drop of another key";
  EXPECT_EQ(*put_b.get(), InsertionOutcome::Inserted);
  auto put_a = start(*st, put(4, "a"));
  EXPECT_FALSE(finishes(put_a, 300ms)) << "a put ran beside the drop of its key";
  // Two requests for the delete of `a`, one for its check, two for the delete of `b` and two for
  // the put to `b`. The put to `a` has not even sent its lookup.
  EXPECT_EQ(server->requests().size(), 7u);

  // The server goes: the check fails, nothing is dropped, and the put runs (and fails).
  server.reset();
  ASSERT_TRUE(finishes(put_a, 10s));
  auto put_result = put_a.get();
  ASSERT_FALSE(put_result.has_value());
  // The error names the lookup, the first step of a put, so the put did get its turn after the
  // check failed.
  EXPECT_TRUE(message(put_result.error())
                  .starts_with("Failed to get latest timestamp for deletion of measurement a : "))
      << put_result.error().to_string();
}

// The closure statement is sent while the storage is being destroyed. The requests are read right
// after `reset()` without waiting, so the destructor has to have sent it before returning.
TEST(StorageRequestsTest, ClosureStatements) {
  struct {
    OnClosure closure;
    std::size_t requests;
    const char* statement;
  } cases[] = {
      {OnClosure::DoNothing, 0, nullptr},
      {OnClosure::DropSeries, 1, R"(DROP SERIES FROM /^.*$/ WHERE ("kind"='PUT' OR "kind"='DEL'))"},
      {OnClosure::DropDb, 1, R"(DROP DATABASE "d")"}};
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.closure));
    FakeHttpServer server;
    storage(server, c.closure).reset();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (c.statement) {
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].param("q"), c.statement);
    }
  }
}

// The listing decides: a name already in it means no further request, a missing one leads to
// CREATE DATABASE and then GRANT, in that order. Both names contain characters that need escaping.
TEST(StorageCreationRequestsTest, CreatesAndGrantsOnlyWhenTheDatabaseIsMissing) {
  struct {
    const char* name;
    std::string listing;
    std::vector<std::string> statements;  // after the listing
  } cases[] = {
      {"existing database", databases({"_internal", R"(d\"b)"}), {}},
      {"missing database",
       databases({"_internal"}),
       {R"(CREATE DATABASE "d\"b")", R"(GRANT ALL ON "d\"b" TO "u\\ser")"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.script(ScriptedAnswer::json(c.listing));
    // The database is `d"b` and the user `u\ser`. In the statements the quote becomes `\"` and the
    // backslash `\\`; unescaped, the quote would end the identifier early.
    StorageConfig config{"s", *OwnedKeyExpr::try_from("**"), std::nullopt, "v",
                         Json{{"db", "d\"b"},
                              {"create_db", true},
                              {"username", "u\\ser"},
                              {"private", {{"password", "pw"}}}}};
    auto admin = client(server, "");
    // The grant goes to the `username` of the configuration, not to the `a` of the pair passed
    // here.
    auto created =
        block(create_storage(config, admin, std::pair<std::string, std::string>{"a", "b"}));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1 + c.statements.size());
    EXPECT_EQ(requests[0].param("q"), "SHOW DATABASES");
    for (std::size_t i = 0; i < c.statements.size(); ++i) {
      EXPECT_EQ(requests[1 + i].param("q"), c.statements[i]);
      EXPECT_EQ(requests[1 + i].param("db"), "");
    }
  }
}

}  // namespace
}  // namespace ormix::plugin
