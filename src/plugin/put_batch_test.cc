// The coalescing of puts against a scripted server: what waits behind a request goes in the
// next one, the bounds of a request, and each put's own outcome when a request of several
// fails.
#include "plugin/put_batch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "plugin/runtime.h"
#include "plugin/statements.h"
#include "testing/fake_http_server.h"
#include "testing/gzip.h"
#include "testing/plugin_runtime.h"

namespace ormix::plugin {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;

using Lookup = std::future<Result<std::optional<Timestamp>>>;
using Write = std::future<influx::InfluxResult<std::string>>;

constexpr const char* kNoSeries = R"({"results":[{"statement_id":0}]})";
constexpr const char* kStamp5 = "1970-01-01T00:00:05.000000000Z/01";
constexpr const char* kStamp6 = "1970-01-01T00:00:06.000000000Z/01";
constexpr const char* kStamp7 = "1970-01-01T00:00:07.000000000Z/01";

std::shared_ptr<PutBatches> batches(const FakeHttpServer& server) {
  return std::make_shared<PutBatches>(
      Runtime::instance().executor(),
      influx::InfluxDbClient(Runtime::instance().executor(), server.url(), "d"));
}

// An answer that comes slowly enough for the requests started meanwhile to queue behind it.
ScriptedAnswer slow(ScriptedAnswer answer) {
  answer.pace = 300ms;
  answer.pace_bytes = answer.body.size() / 2 + 1;
  return answer;
}

// A successful write answer that comes slowly.
ScriptedAnswer slow_write() { return slow(ScriptedAnswer::text("written", "text/plain")); }

// One statement result with the marker text `text` (null when none), or without series.
std::string marker(std::optional<std::string> text) {
  const std::string value = text ? "\"" + *text + "\"" : "null";
  return R"({"series":[{"name":"m","columns":["time","timestamp"],"values":[["x",)" + value +
         "]]}]}";
}
// The statement result `result` (an object) naming the statement `id`, as InfluxDB numbers
// them, in place of any number it had.
std::string with_id(std::string result, std::size_t id) {
  const std::string member = R"("statement_id":)";
  if (result.starts_with("{" + member)) {
    // Drops the member, and the comma after it
    const std::size_t end = result.find_first_of(",}");
    result.erase(1, end - 1 + (result[end] == ',' ? 1 : 0));
  }
  const bool more = result.size() > 2;
  return "{" + member + std::to_string(id) + (more ? "," : "") + result.substr(1);
}
// An answer of `statement_results`, each naming its statement by its position.
std::string results(const std::vector<std::string>& statement_results) {
  std::string out = R"({"results":[)";
  for (std::size_t i = 0; i < statement_results.size(); ++i) {
    out += (i ? "," : "") + with_id(statement_results[i], i);
  }
  return out + "]}";
}
const std::string kNone = R"({"statement_id":0})";

std::string lookup_of(const std::string& measurement) {
  return deletion_lookup_statement("", measurement);
}

Lookup start_lookup(const std::shared_ptr<PutBatches>& b, std::string measurement) {
  return net::co_spawn(Runtime::instance().executor(), b->deletion_time(std::move(measurement)),
                       net::use_future);
}

influx::WritePoint point(std::string measurement, std::string value = "v") {
  return std::move(influx::WritePoint(influx::TimePrecision::Nanoseconds, 1, std::move(measurement))
                       .push_field("value", std::move(value)));
}

Write start_write(const std::shared_ptr<PutBatches>& b, influx::WritePoint p) {
  return net::co_spawn(
      Runtime::instance().executor(),
      [b, p = std::move(p)]() -> net::awaitable<influx::InfluxResult<std::string>> {
        co_return co_await b->write(p);
      },
      net::use_future);
}

// Takes every request place of the lookup step with a lookup of its own, a0,
// a1..., each answered slowly with no series, so that the lookups started next wait for the
// first answer.
std::vector<Lookup> occupy_lookups(FakeHttpServer& server, const std::shared_ptr<PutBatches>& b) {
  std::vector<Lookup> out;
  for (std::size_t i = 0; i < kLookupBounds.requests; ++i) {
    server.script(slow(ScriptedAnswer::json(kNoSeries)));
    out.push_back(start_lookup(b, "a" + std::to_string(i)));
    EXPECT_TRUE(server.wait_for_requests(i + 1, 5s));
  }
  return out;
}
void expect_none(std::vector<Lookup>& lookups);
ScriptedAnswer slow_write();

// The same for the write step, with points of a0, a1...
std::vector<Write> occupy_writes(FakeHttpServer& server, const std::shared_ptr<PutBatches>& b,
                                 std::size_t requests = kWriteBounds.requests) {
  std::vector<Write> out;
  for (std::size_t i = 0; i < requests; ++i) {
    server.script(slow_write());
    out.push_back(start_write(b, point("a" + std::to_string(i))));
    EXPECT_TRUE(server.wait_for_requests(i + 1, 5s));
  }
  return out;
}
void expect_written(std::vector<Write>& writes) {
  for (auto& w : writes) {
    auto r = w.get();
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
}

// How many statements each request carried, after those of occupy_lookups, smallest first (the
// requests of a step in flight side by side may arrive in either order).
std::vector<std::size_t> statements_per_request(const FakeHttpServer& server) {
  std::vector<std::size_t> out;
  auto requests = server.requests();
  for (std::size_t i = kLookupBounds.requests; i < requests.size(); ++i) {
    const std::string q = requests[i].param("q").value_or("");
    out.push_back(static_cast<std::size_t>(std::ranges::count(q, ';')) + 1);
  }
  std::ranges::sort(out);
  return out;
}

// How many lines each request carried, after those of occupy_writes, smallest first.
std::vector<std::size_t> lines_per_request(const FakeHttpServer& server,
                                           std::size_t occupied = kWriteBounds.requests) {
  std::vector<std::size_t> out;
  auto requests = server.requests();
  for (std::size_t i = occupied; i < requests.size(); ++i) {
    out.push_back(static_cast<std::size_t>(std::ranges::count(requests[i].body, '\n')) + 1);
  }
  std::ranges::sort(out);
  return out;
}

std::string text(const Result<std::optional<Timestamp>>& r) {
  if (!r) return r.error().message();
  return *r ? (*r)->to_string() : "none";
}

void expect_none(std::vector<Lookup>& lookups) {
  for (auto& l : lookups) EXPECT_EQ(text(l.get()), "none");
}

// The statements of `requests` from `from` on, sorted.
std::vector<std::string> sorted_statements(const std::vector<testing::RecordedRequest>& requests,
                                           std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < requests.size(); ++i) {
    out.push_back(requests[i].param("q").value_or(""));
  }
  std::ranges::sort(out);
  return out;
}

// The index of a request after those of occupy_lookups, and after those of occupy_writes.
constexpr std::size_t after(std::size_t i) { return kLookupBounds.requests + i; }
constexpr std::size_t after_writes(std::size_t i) { return kWriteBounds.requests + i; }

TEST(PutBatchesTest, LookupsWaitingBehindARequestGoAsOneEachReadingItsOwnResult) {
  FakeHttpServer server;
  auto b = batches(server);
  auto a = occupy_lookups(server, b);
  server.script(ScriptedAnswer::json(results({marker(kStamp5), kNone, marker("garbage")})));
  std::vector<Lookup> waiting;
  for (const char* m : {"b", "c", "d"}) waiting.push_back(start_lookup(b, m));
  expect_none(a);
  EXPECT_EQ(text(waiting[0].get()), kStamp5);
  EXPECT_EQ(text(waiting[1].get()), "none");
  const std::string d = text(waiting[2].get());
  EXPECT_TRUE(
      d.starts_with("Failed to parse the latest timestamp for deletion of measurement d : "))
      << d;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), after(1));
  EXPECT_EQ(requests[0].param("q"), lookup_of("a0"));
  EXPECT_EQ(requests[after(0)].method, "GET");
  EXPECT_EQ(requests[after(0)].param("q"),
            lookup_of("b") + ";" + lookup_of("c") + ";" + lookup_of("d"));
}

// InfluxDB runs no statement after one it refuses, and answers "not executed" or nothing for
// them: each of those lookups asks again alone, and gets what it would have had alone.
TEST(PutBatchesTest, LookupsThatABatchLeavesUnansweredAskAgainAlone) {
  FakeHttpServer server;
  auto b = batches(server);
  auto a = occupy_lookups(server, b);
  server.script(ScriptedAnswer::json(
      results({marker(kStamp5), R"({"statement_id":1,"error":"not executed"})"})));
  // The lookups that go again alone go side by side, in either order
  server.set_responder([](const testing::RecordedRequest& r) -> std::optional<ScriptedAnswer> {
    if (r.param("q") == lookup_of("c")) {
      return ScriptedAnswer::json(
          R"({"results":[{"statement_id":0,"error":"database not found: d"}]})");
    }
    if (r.param("q") == lookup_of("d")) return ScriptedAnswer::json(kNoSeries);
    return std::nullopt;
  });
  std::vector<Lookup> waiting;
  for (const char* m : {"b", "c", "d"}) waiting.push_back(start_lookup(b, m));
  expect_none(a);
  EXPECT_EQ(text(waiting[0].get()), kStamp5);
  EXPECT_EQ(text(waiting[1].get()),
            "Failed to get latest timestamp for deletion of measurement c : InfluxDB encountered "
            "the following error: database not found: d");
  EXPECT_EQ(text(waiting[2].get()), "none");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), after(3));
  EXPECT_EQ(requests[after(0)].param("q"),
            lookup_of("b") + ";" + lookup_of("c") + ";" + lookup_of("d"));
  EXPECT_EQ(sorted_statements(requests, after(1)), (std::vector{lookup_of("c"), lookup_of("d")}));
}

// Each lookup takes the statement result naming its statement, whatever their order (as a
// proxy that reorders them sends them); one that no result names, or several, asks again alone.
TEST(PutBatchesTest, LookupsTakeTheResultNamingTheirStatement) {
  const std::string none = "{}";
  struct {
    const char* name;
    std::vector<std::string> results;   // of the request of b, c and d
    std::vector<std::string> outcomes;  // of b, c and d
    std::vector<std::string> again;     // the measurements looked up again alone
  } cases[] = {
      {"out of order",
       {with_id(marker(kStamp5), 2), with_id(none, 0), with_id(marker(kStamp6), 1)},
       {"none", kStamp6, kStamp5},
       {}},
      {"one missing",
       {with_id(marker(kStamp5), 0), with_id(none, 2)},
       {kStamp5, kStamp7, "none"},
       {"c"}},
      {"one named twice",
       {with_id(marker(kStamp5), 0), with_id(none, 0), with_id(marker(kStamp6), 1),
        with_id(none, 2)},
       {kStamp7, kStamp6, "none"},
       {"b"}},
      {"one beyond the statements",
       {with_id(marker(kStamp5), 0), with_id(none, 1), with_id(marker(kStamp6), 3)},
       {kStamp5, "none", kStamp7},
       {"d"}},
      {"none named",
       {marker(kStamp5), none, marker(kStamp6)},
       {kStamp7, kStamp7, kStamp7},
       {"b", "c", "d"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    auto b = batches(server);
    auto a = occupy_lookups(server, b);
    std::string answer = R"({"results":[)";
    for (std::size_t i = 0; i < c.results.size(); ++i) answer += (i ? "," : "") + c.results[i];
    server.script(ScriptedAnswer::json(answer + "]}"));
    // Alone, each finds the marker of 7 s
    server.set_responder([](const testing::RecordedRequest& r) -> std::optional<ScriptedAnswer> {
      for (const char* m : {"b", "c", "d"}) {
        if (r.param("q") == lookup_of(m)) {
          return ScriptedAnswer::json(results({marker(kStamp7)}));
        }
      }
      return std::nullopt;
    });
    std::vector<Lookup> waiting;
    for (const char* m : {"b", "c", "d"}) waiting.push_back(start_lookup(b, m));
    expect_none(a);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      EXPECT_EQ(text(waiting[i].get()), c.outcomes[i]) << "lookup of " << char('b' + i);
    }
    auto requests = server.requests();
    ASSERT_GE(requests.size(), after(1));
    EXPECT_EQ(requests[after(0)].param("q"),
              lookup_of("b") + ";" + lookup_of("c") + ";" + lookup_of("d"));
    std::vector<std::string> again;
    for (const std::string& m : c.again) again.push_back(lookup_of(m));
    EXPECT_EQ(sorted_statements(requests, after(1)), again);
  }
}

// A statement result holding a point still being written: that lookup pauses and goes again,
// while the other of its batch is settled.
TEST(PutBatchesTest, ALookupMeetingAPointBeingWrittenGoesAgain) {
  FakeHttpServer server;
  auto b = batches(server);
  auto a = occupy_lookups(server, b);
  server.script({ScriptedAnswer::json(results({marker(std::nullopt), marker(kStamp5)})),
                 ScriptedAnswer::json(results({marker(kStamp5)}))});
  Lookup lb = start_lookup(b, "b"), lk = start_lookup(b, "k");
  expect_none(a);
  EXPECT_EQ(text(lk.get()), kStamp5);
  EXPECT_EQ(text(lb.get()), kStamp5);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), after(2));
  EXPECT_EQ(requests[after(0)].param("q"), lookup_of("b") + ";" + lookup_of("k"));
  EXPECT_EQ(requests[after(1)].param("q"), lookup_of("b"));
}

TEST(PutBatchesTest, ABatchFailingWithoutAnswerGivesEachPutThatFailure) {
  FakeHttpServer server;
  auto b = batches(server);
  auto a = occupy_lookups(server, b);
  // Dropped on the kept-alive connection, then again on a new one.
  server.script({ScriptedAnswer::with(ScriptedAnswer::Action::Drop),
                 ScriptedAnswer::with(ScriptedAnswer::Action::Drop)});
  Lookup lb = start_lookup(b, "b"), lc = start_lookup(b, "c");
  expect_none(a);
  for (auto [name, f] : {std::pair{"b", &lb}, std::pair{"c", &lc}}) {
    const std::string t = text(f->get());
    EXPECT_TRUE(t.starts_with(std::string("Failed to get latest timestamp for deletion of "
                                          "measurement ") +
                              name + " : connection error: "))
        << t;
  }
  // No request of its own for either: the same failure would have come.
  EXPECT_EQ(statements_per_request(server), (std::vector<std::size_t>{2, 2}));
}

TEST(PutBatchesTest, ACancelledWaitingPutLeavesTheOthersOfItsBatch) {
  FakeHttpServer server;
  auto b = batches(server);
  auto a = occupy_lookups(server, b);
  server.script(ScriptedAnswer::json(kNoSeries));
  net::cancellation_signal signal;
  Lookup cancelled = net::co_spawn(Runtime::instance().executor(), b->deletion_time("b"),
                                   net::bind_cancellation_slot(signal.slot(), net::use_future));
  Lookup kept = start_lookup(b, "c");
  std::promise<void> emitted;
  net::post(Runtime::instance().executor(), [&] {
    signal.emit(net::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().get();
  EXPECT_EQ(text(cancelled.get()),
            "Failed to get latest timestamp for deletion of measurement b : connection error: "
            "request cancelled");
  expect_none(a);
  EXPECT_EQ(text(kept.get()), "none");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), after(1));
  EXPECT_EQ(requests[after(0)].param("q"), lookup_of("c"));
}

TEST(PutBatchesTest, WritesWaitingBehindARequestGoAsOneBody) {
  FakeHttpServer server;
  auto b = batches(server);
  auto a = occupy_writes(server, b);
  server.script(ScriptedAnswer::empty(204));
  std::vector<Write> waiting;
  for (const char* m : {"b", "c", "d"}) waiting.push_back(start_write(b, point(m)));
  expect_written(a);
  expect_written(waiting);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), after_writes(1));
  EXPECT_EQ(requests[0].body, "a0 value=\"v\" 1");
  EXPECT_EQ(requests[after_writes(0)].method, "POST");
  EXPECT_EQ(requests[after_writes(0)].path, "/write");
  EXPECT_EQ(requests[after_writes(0)].param("precision"), "ns");
  EXPECT_EQ(requests[after_writes(0)].body, "b value=\"v\" 1\nc value=\"v\" 1\nd value=\"v\" 1");
}

// Batches whose writes gather for `per_put` per put expected.
std::shared_ptr<PutBatches> gathering_batches(const FakeHttpServer& server,
                                              std::chrono::microseconds per_put,
                                              bool looks_up_every_put) {
  PutBounds bounds = looks_up_every_put ? kPutBoundsLookingUpEveryPut : PutBounds{};
  bounds.writes.gather_per_job = per_put;
  return std::make_shared<PutBatches>(
      Runtime::instance().executor(),
      influx::InfluxDbClient(Runtime::instance().executor(), server.url(), "d"), bounds);
}

// Writes a point of `first`, then, once that is answered, one of `second` (none when empty),
// as a caller sending its next put at once does.
Write start_two_writes(const std::shared_ptr<PutBatches>& b, std::string first,
                       std::string second) {
  return net::co_spawn(
      Runtime::instance().executor(),
      [b, first, second]() -> net::awaitable<influx::InfluxResult<std::string>> {
        auto written = co_await b->write(point(first));
        if (!written || second.empty()) co_return written;
        co_return co_await b->write(point(second));
      },
      net::use_future);
}

// The puts that one answer lets go, coming back with their next puts, go together in one
// request (without the gathering, the first to come back went alone and the others waited for
// its answer); a lone put that comes back goes at once, however long the window; and when
// fewer come back than the answer let go, what came goes once the window ends. When every put
// looks up its key first, the callers of the puts of a write answer send lookups next, and no
// write waits for them.
TEST(PutBatchesTest, PutsThatAnAnswerLetsGoGatherForTheirNextRequest) {
  struct {
    const char* name;
    std::chrono::microseconds per_put;
    std::vector<std::pair<std::string, std::string>> puts;  // behind the occupying ones
    std::vector<std::size_t> lines;                         // of each request after those
    bool occupied = true;
    bool looks_up_every_put = false;
  } cases[] = {
      {"the puts of an answer", 50ms, {{"b", "b2"}, {"c", "c2"}, {"d", "d2"}, {"e", "e2"}}, {4, 4}},
      {"a lone put", 60s, {{"b", "b2"}}, {1, 1}, false},
      {"fewer coming back", 50ms, {{"b", "b2"}, {"c", ""}, {"d", ""}}, {1, 3}},
      {"looking up every put", 60s, {{"b", ""}, {"c", ""}}, {1, 1}, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.set_default(ScriptedAnswer::empty(204));
    auto b = gathering_batches(server, c.per_put, c.looks_up_every_put);
    // Looking up every put, one write place stays free
    const std::size_t occupying = c.looks_up_every_put ? 1 : kWriteBounds.requests;
    std::vector<Write> a;
    if (c.occupied) a = occupy_writes(server, b, occupying);
    std::vector<Write> waiting;
    for (const auto& [first, second] : c.puts)
      waiting.push_back(start_two_writes(b, first, second));
    expect_written(a);
    for (auto& w : waiting) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    expect_written(waiting);
    auto lines = lines_per_request(server, occupying);
    if (!c.occupied) {
      // lines_per_request leaves out the occupying requests
      auto requests = server.requests();
      lines.clear();
      for (const auto& r : requests) lines.push_back(std::ranges::count(r.body, '\n') + 1);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// A partial write of a batch, or a batch refused whole, is written again point by point, and
// each put has the answer to its own point.
TEST(PutBatchesTest, ABatchRefusedWithAnAnswerIsWrittenAgainPointByPoint) {
  const std::string conflict =
      R"({"error":"partial write: field type conflict: input field \"value\" on measurement \"c\" is type string, already exists as type integer dropped=1"})";
  struct {
    const char* name;
    ScriptedAnswer batch;
  } cases[] = {{"partial write", ScriptedAnswer::json(conflict, 400)},
               {"too large", ScriptedAnswer::text("too large", "text/plain", 413)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    auto b = batches(server);
    auto a = occupy_writes(server, b);
    server.script(c.batch);
    // The points written again alone go side by side, in either order
    server.set_responder([&](const testing::RecordedRequest& r) -> std::optional<ScriptedAnswer> {
      if (r.body == "c value=\"v\" 1") return ScriptedAnswer::json(conflict, 400);
      if (r.body == "b value=\"v\" 1" || r.body == "d value=\"v\" 1") {
        return ScriptedAnswer::empty(204);
      }
      return std::nullopt;
    });
    std::vector<Write> waiting;
    for (const char* m : {"b", "c", "d"}) waiting.push_back(start_write(b, point(m)));
    expect_written(a);
    EXPECT_TRUE(waiting[0].get().has_value());
    auto refused = waiting[1].get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "InfluxDB encountered the following error: influxdb error: \"" + conflict + "\"");
    EXPECT_TRUE(waiting[2].get().has_value());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), after_writes(4));
    EXPECT_EQ(requests[after_writes(0)].body, "b value=\"v\" 1\nc value=\"v\" 1\nd value=\"v\" 1");
    std::vector<std::string> alone;
    for (std::size_t i = after_writes(1); i < requests.size(); ++i)
      alone.push_back(requests[i].body);
    std::ranges::sort(alone);
    EXPECT_EQ(alone,
              (std::vector<std::string>{"b value=\"v\" 1", "c value=\"v\" 1", "d value=\"v\" 1"}));
  }
}

// `answer`, coming a second after the request, as from a loaded server.
ScriptedAnswer in_a_second(ScriptedAnswer answer) {
  answer.pace = 1s;
  answer.pace_bytes = std::max<std::size_t>(answer.body.size(), 1);
  return answer;
}

// A put too large to share a request goes alone, beside the others: small puts to other keys,
// one every 10 ms beside back-to-back large ones that the server answers in a second each, are
// each answered at once. (With one write place taken by each large put, each small put waited
// for a large one's answer: p50 356 ms, p99 2.0 s against a real server.) The test prints the
// small puts' latencies.
TEST(PutBatchesTest, APutGoingAloneHoldsUpNoOther) {
  FakeHttpServer server;
  server.set_responder([](const testing::RecordedRequest& r) -> std::optional<ScriptedAnswer> {
    if (r.body.size() > kWriteBatchBytes)
      return in_a_second(ScriptedAnswer::text("ok", "text/plain"));
    return ScriptedAnswer::empty(204);
  });
  auto b = batches(server);
  auto large = net::co_spawn(
      Runtime::instance().executor(),
      [b]() -> net::awaitable<influx::InfluxResult<std::string>> {
        for (int i = 0; i < 3; ++i) {
          auto written = co_await b->write(point("big", std::string(kWriteBatchBytes, 'v')));
          if (!written) co_return written;
        }
        co_return std::string();
      },
      net::use_future);
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  std::vector<double> ms;
  for (int i = 0; large.wait_for(10ms) != std::future_status::ready; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto written = start_write(b, point("small" + std::to_string(i))).get();
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  auto written = large.get();
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  ASSERT_FALSE(ms.empty());
  std::ranges::sort(ms);
  std::printf("%zu small puts beside 3 large ones answered in 1 s each: p50 %.1f ms, max %.1f ms\n",
              ms.size(), ms[ms.size() / 2], ms.back());
  EXPECT_GE(ms.size(), 20u);
  EXPECT_LT(ms.back(), 500);
}

// A key whose put the server refused alone (a field that another writer typed differently)
// goes alone for its next puts: the requests of the other keys no longer carry its point, so
// the server does not refuse them and they are not sent again point by point. Its own puts
// still get the server's refusal, the others their success.
TEST(PutBatchesTest, AKeyRefusedAloneGoesAloneForItsNextPuts) {
  const std::string conflict =
      R"({"error":"partial write: field type conflict: input field \"value\" on measurement \"c0\" is type string, already exists as type float dropped=1"})";
  FakeHttpServer server;
  server.set_responder([&](const testing::RecordedRequest& r) -> std::optional<ScriptedAnswer> {
    if (r.body.starts_with("a")) return slow_write();  // the occupying writes
    if (r.body.starts_with("c0 ") || r.body.find("\nc0 ") != std::string::npos) {
      return ScriptedAnswer::json(conflict, 400);
    }
    return ScriptedAnswer::empty(204);
  });
  auto b = batches(server);
  const std::string refusal =
      "InfluxDB encountered the following error: influxdb error: \"" + conflict + "\"";
  auto first = start_write(b, point("c0")).get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(), refusal);
  // Its next puts and those of other keys, waiting behind the requests in flight
  auto a = occupy_writes(server, b);
  std::vector<Write> waiting;
  for (const char* m : {"c0", "b", "d", "e", "c0"}) waiting.push_back(start_write(b, point(m)));
  expect_written(a);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(i);
    auto written = waiting[i].get();
    if (i == 0 || i == 4) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().to_string(), refusal);
    } else {
      EXPECT_TRUE(written.has_value()) << written.error().to_string();
    }
  }
  // Each point of c0 went once, alone; those of the others once each
  std::vector<std::string> bodies;
  for (const auto& r : server.requests()) {
    if (!r.body.starts_with("a")) bodies.push_back(r.body);
  }
  std::size_t c0 = 0, others = 0;
  for (const auto& body : bodies) {
    if (body.find("c0 ") != std::string::npos) {
      ++c0;
      EXPECT_EQ(body, "c0 value=\"v\" 1");
    } else {
      others += static_cast<std::size_t>(std::ranges::count(body, '\n')) + 1;
    }
  }
  EXPECT_EQ(c0, 3u);
  EXPECT_EQ(others, 3u);
}

// A request of several puts that the server refuses as a whole: its puts go again side by
// side, up to the step's requests in flight, each with the outcome and the text it has alone.
// Against a server that answers each request in a second, 64 puts took over a minute when they
// went again one after the other; the test prints how long they take.
TEST(PutBatchesTest, PutsOfARefusedRequestGoAgainSideBySide) {
  struct {
    const char* name;
    bool writes;
    std::size_t puts;
    ScriptedAnswer refusal;  // the answer to a request of several
  } cases[] = {
      {"lookups, status 500", false, 64, ScriptedAnswer::text("overloaded", "text/plain", 500)},
      {"lookups, statement timed out", false, 16,
       ScriptedAnswer::json(R"({"results":[{"statement_id":0,"error":"query-timeout limit )"
                            R"(exceeded"},{"statement_id":1,"error":"not executed"}]})")},
      {"lookups, answer not JSON", false, 16, ScriptedAnswer::json(R"({"results":[{"stat)")},
      {"writes, status 500", true, 64, ScriptedAnswer::json(R"({"error":"timeout"})", 500)},
  };
  const std::string refused = R"({"results":[{"statement_id":0,"error":"database not found: d"}]})";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    auto b = batches(server);
    // Alone, m3 is refused, and every other put succeeds (a lookup of an even one finds a
    // marker).
    server.set_responder([&](const testing::RecordedRequest& r) -> std::optional<ScriptedAnswer> {
      const std::string q = r.param("q").value_or("");
      const bool several =
          c.writes ? r.body.find('\n') != std::string::npos : q.find(';') != std::string::npos;
      const bool ours = c.writes ? r.body.starts_with("m") : q.find("FROM \"m") != q.npos;
      if (!ours) return std::nullopt;
      if (several) return in_a_second(c.refusal);
      if (c.writes) {
        return in_a_second(r.body.starts_with("m3 ")
                               ? ScriptedAnswer::json(refused, 400)
                               : ScriptedAnswer::text("written", "text/plain"));
      }
      for (std::size_t i = 0; i < c.puts; ++i) {
        if (q != lookup_of("m" + std::to_string(i))) continue;
        if (i == 3) return in_a_second(ScriptedAnswer::json(refused));
        return in_a_second(ScriptedAnswer::json(results({i % 2 ? kNone : marker(kStamp5)})));
      }
      return std::nullopt;
    });
    std::vector<Lookup> lookups;
    std::vector<Write> writes;
    // What waits behind the step's requests in flight goes as one request (two for lookups,
    // whose names pass the URL's bound).
    auto a = c.writes ? std::vector<Lookup>{} : occupy_lookups(server, b);
    auto aw = c.writes ? occupy_writes(server, b) : std::vector<Write>{};
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < c.puts; ++i) {
      const std::string m = "m" + std::to_string(i);
      if (c.writes) {
        writes.push_back(start_write(b, point(m)));
      } else {
        lookups.push_back(start_lookup(b, m));
      }
    }
    expect_none(a);
    expect_written(aw);
    for (std::size_t i = 0; i < c.puts; ++i) {
      SCOPED_TRACE(i);
      if (c.writes) {
        auto w = writes[i].get();
        if (i == 3) {
          ASSERT_FALSE(w.has_value());
          EXPECT_EQ(
              w.error().to_string(),
              "InfluxDB encountered the following error: influxdb error: \"" + refused + "\"");
        } else {
          EXPECT_TRUE(w.has_value()) << w.error().to_string();
        }
        continue;
      }
      const std::string t = text(lookups[i].get());
      if (i == 3) {
        EXPECT_EQ(t, "Failed to get latest timestamp for deletion of measurement m3 : InfluxDB "
                     "encountered the following error: database not found: d");
      } else {
        EXPECT_EQ(t, i % 2 ? "none" : kStamp5);
      }
    }
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu puts of a refused request, answers in 1 s: %.1f s\n", c.name, c.puts,
                seconds);
    auto requests = server.requests();
    // One request alone per put, besides the refused ones, as many in flight at once as the
    // step allows
    std::size_t alone = 0, most_in_flight = 0;
    for (const auto& r : requests) {
      const std::string q = r.param("q").value_or("");
      if (c.writes ? r.body.starts_with("m") && r.body.find('\n') == std::string::npos
                   : q.find("FROM \"m") != q.npos && q.find(';') == q.npos) {
        ++alone;
        most_in_flight = std::max(most_in_flight, r.in_flight);
      }
    }
    EXPECT_EQ(alone, c.puts);
    EXPECT_EQ(most_in_flight,
              c.writes ? kWriteBounds.alone_requests : kLookupBounds.alone_requests);
  }
}

// The peak of the process's resident memory (VmHWM), in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// A server whose lookup answers are gzip bombs: each request stops inflating at the small
// bound of a lookup answer, and its puts fail at once with that reason, none asking again
// alone. (With the bound of any answer, 1 GiB, 8 requests inflated 8 GiB at once, then each
// lookup went again alone.) The test prints the peak memory and the time taken.
TEST(PutBatchesTest, LookupAnswersPastTheirSmallBoundFailTheirPuts) {
  FakeHttpServer server;
  auto bomb = ScriptedAnswer::json(testing::gzip_zeros(std::uint64_t{1} << 30));
  bomb.headers.emplace_back("Content-Encoding", "gzip");
  server.set_default(bomb);
  auto b = std::make_shared<PutBatches>(
      Runtime::instance().executor(),
      influx::InfluxDbClient(Runtime::instance().executor(), server.url(), "d")
          .with_compression(true));
  const double rss_before = peak_rss_mib();
  const auto start = std::chrono::steady_clock::now();
  constexpr std::size_t kPuts = 256;
  std::vector<Lookup> lookups;
  for (std::size_t i = 0; i < kPuts; ++i)
    lookups.push_back(start_lookup(b, "m" + std::to_string(i)));
  for (std::size_t i = 0; i < kPuts; ++i) {
    const std::string t = text(lookups[i].get());
    EXPECT_TRUE(t.starts_with("Failed to get latest timestamp for deletion of measurement m" +
                              std::to_string(i) +
                              " : http protocol error: the answer is larger than the "))
        << t;
    EXPECT_TRUE(t.ends_with(" allowed for it")) << t;
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu lookups answered with gzip bombs of 1 GiB: %.1f s, peak RSS %.0f MiB (%.0f "
              "MiB before)\n",
              kPuts, seconds, peak_rss_mib(), rss_before);
  // No lookup asked again alone, unless it went alone at once
  auto requests = server.requests();
  std::size_t statements = 0;
  for (const auto& r : requests) {
    statements += static_cast<std::size_t>(std::ranges::count(r.param("q").value_or(""), ';')) + 1;
  }
  EXPECT_EQ(statements, kPuts);
}

TEST(PutBatchesTest, RequestsAreBoundedInPutsAndBytes) {
  // Lookups: the bytes of the statements in the URL (which bind before kBatchPuts does).
  {
    FakeHttpServer server;
    std::vector<std::string> many(kBatchPuts, kNone);
    server.set_default(ScriptedAnswer::json(results(many)));
    auto b = batches(server);
    auto a = occupy_lookups(server, b);
    // Each statement takes a little under a third of the bound in the URL.
    const std::string name(kLookupBatchBytes / 3 - 150, 'x');
    std::vector<Lookup> waiting;
    for (int i = 0; i < 7; ++i) waiting.push_back(start_lookup(b, name + std::to_string(i)));
    expect_none(a);
    expect_none(waiting);
    EXPECT_EQ(statements_per_request(server), (std::vector<std::size_t>{1, 3, 3}));
    for (const auto& r : server.requests()) {
      const std::size_t q = r.target.find("&q=");
      ASSERT_NE(q, std::string::npos);
      EXPECT_LE(r.target.size() - q - 3, kLookupBatchBytes);
    }
  }
  // Writes: kBatchPuts at most (without the split of the puts in flight, which binds first,
  // nor the larger requests after a slow answer, as the occupying one is), then the bytes of
  // the lines; a line larger than the bound goes alone.
  {
    FakeHttpServer server;
    server.set_default(ScriptedAnswer::empty(204));
    PutBounds unsplit;
    unsplit.writes.share = 0;
    unsplit.writes.slow_answer = std::chrono::microseconds(0);
    auto b = std::make_shared<PutBatches>(
        Runtime::instance().executor(),
        influx::InfluxDbClient(Runtime::instance().executor(), server.url(), "d"), unsplit);
    auto a = occupy_writes(server, b);
    std::vector<Write> waiting;
    for (std::size_t i = 0; i < kBatchPuts + 50; ++i) waiting.push_back(start_write(b, point("m")));
    expect_written(a);
    expect_written(waiting);
    EXPECT_EQ(lines_per_request(server), (std::vector<std::size_t>{50, kBatchPuts}));
  }
  // After a slow answer (each occupying one is), one request at a time takes what waits, up to
  // kSlowBatchPuts.
  {
    FakeHttpServer server;
    server.set_default(ScriptedAnswer::empty(204));
    auto b = batches(server);
    auto a = occupy_writes(server, b);
    std::vector<Write> waiting;
    for (std::size_t i = 0; i < kBatchPuts + 50; ++i) waiting.push_back(start_write(b, point("m")));
    expect_written(a);
    expect_written(waiting);
    EXPECT_EQ(lines_per_request(server), (std::vector<std::size_t>{kBatchPuts + 50}));
  }
  {
    FakeHttpServer server;
    server.set_default(ScriptedAnswer::empty(204));
    auto b = batches(server);
    auto a = occupy_writes(server, b);
    const std::string third(kWriteBatchBytes / 3, 'v');
    std::vector<Write> waiting;
    waiting.push_back(start_write(b, point("big", std::string(kWriteBatchBytes, 'v'))));
    for (int i = 0; i < 4; ++i) waiting.push_back(start_write(b, point("m", third)));
    expect_written(a);
    expect_written(waiting);
    EXPECT_EQ(lines_per_request(server), (std::vector<std::size_t>{1, 2, 2}));
    for (const auto& r : server.requests()) {
      if (r.body.find('\n') != std::string::npos) {
        EXPECT_LE(r.body.size(), kWriteBatchBytes);
      }
    }
  }
}

}  // namespace
}  // namespace ormix::plugin
