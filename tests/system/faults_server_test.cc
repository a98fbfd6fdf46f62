// Storages and volumes against servers that fail: stopped, restarted, killed (also in the
// middle of a large answer), accounts revoked or dropped, a server that never answers, and
// URLs that cannot be used. Each test says what survives. Tests that stop or kill a server do
// it to a server of their own.
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "influx/http.h"
#include "plugin/point_model.h"
#include "plugin/statements.h"
#include "plugin/storage.h"
#include "testing/fake_http_server.h"
#include "testing/live_test_support.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

using namespace live;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Far below the HTTP client's limit: a failure that comes sooner did not wait for it.
constexpr auto kPrompt = influx::HttpPool::kAnswerTimeout / 2;

// One storage operation, reduced to its error message ("(succeeded)" when it succeeds).
struct Operation {
  const char* name;
  std::function<std::string(Storage&)> run;
};

// The four storage operations on the key "fault/a", with the start of the message each fails
// with when the server's answer is `error` (an InfluxDbError display text, or its start). A put
// fails at its write when the storage knows the key's deletion time (`known`: after a put or a
// delete of the key that succeeded, and no delete of it that failed since), else at its lookup.
struct ExpectedFailure {
  Operation operation;
  std::string message_start;
};

std::vector<ExpectedFailure> storage_operations(const std::string& error, bool known = true) {
  return {
      {{"put",
        [](Storage& s) { return message_of(block(s.on_sample(put_sample("fault/a", "v")))); }},
       (known ? "Failed to put Value for fault/a in InfluxDb storage : "
              : "Failed to get latest timestamp for deletion of measurement fault/a : ") +
           error},
      {{"delete",
        [](Storage& s) { return message_of(block(s.on_sample(delete_sample("fault/a")))); }},
       "Failed to delete points for measurement 'fault/a' from InfluxDb storage : " + error},
      {{"query",
        [](Storage& s) {
          Answer a = answer(s, "fault/**");
          if (!a.result && !a.replies.empty()) return std::string("failed after replying");
          return message_of(a.result);
        }},
       "Failed to query InfluxDb with 'SELECT \"kind\"::tag, \"timestamp\"::string, "
       "\"encoding_prefix\"::integer, "
       "\"encoding_suffix\"::string, \"base64\"::boolean, \"value\"::string FROM "
       "/^fault(?:\\/.+)?$/ WHERE \"kind\"='PUT' ORDER BY time "
       "DESC LIMIT 1' : " +
           error},
      {{"entries", [](Storage& s) { return message_of(block(s.get_all_entries())); }},
       "Failed to query InfluxDb with 'SELECT \"kind\"::tag, \"timestamp\"::string FROM "
       "/^.*$/ WHERE (\"kind\"='PUT' OR \"kind\"='DEL')' : " +
           error},
  };
}

// Runs every operation of `expected` on `storage`: each fails promptly with its message.
void expect_failures(Storage& storage, const std::vector<ExpectedFailure>& expected) {
  for (const auto& e : expected) {
    SCOPED_TRACE(e.operation.name);
    auto started = std::chrono::steady_clock::now();
    std::string message = e.operation.run(storage);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
    EXPECT_THAT(message, StartsWith(e.message_start));
  }
}

// Runs every storage operation on `storage`: each succeeds.
void expect_successes(Storage& storage) {
  for (const auto& e : storage_operations("")) {
    SCOPED_TRACE(e.operation.name);
    EXPECT_EQ(e.operation.run(storage), "(succeeded)");
  }
}

// The volume's listing error as create_volume reports it, up to the InfluxDbError text.
std::string volume_failure(const std::string& error) {
  return "Failed to create InfluxDb Volume : Failed to list existing InfluxDb databases : " + error;
}

InfluxDbStorage& influx_storage(Storage& storage) { return static_cast<InfluxDbStorage&>(storage); }

// Kills the server process `pid` outright (never anything else: a pid of 0 or less would
// name a whole process group).
void kill_server(int pid) {
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

// Starts a killed server again on its ports, retrying a few times while the killed process
// may still hold them.
bool restart_killed(testing::PrivateServer& own) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (own.restart()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

// A stopped server: every operation fails at once with a connection error; destroying storages
// that drop their data logs the failure and returns; nothing hangs.
TEST(FaultsServerTest, StoppedServerFailsEveryOperationPromptly) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/false);
  const std::string url = s.url;
  auto volume = make_volume(s);
  ASSERT_TRUE(volume) << volume.error().to_string();
  const std::string db = unique_name("stopped");
  auto storage = make_storage(**volume, {{"db", db}, {"create_db", true}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  auto drop_db = make_storage(**volume, {{"db", db}, {"on_closure", "drop_db"}});
  ASSERT_TRUE(drop_db) << drop_db.error().to_string();
  auto drop_series = make_storage(**volume, {{"db", db}, {"on_closure", "drop_series"}});
  ASSERT_TRUE(drop_series) << drop_series.error().to_string();
  expect_successes(**storage);  // and leaves an idle connection behind

  own.stop();
  expect_failures(**storage, storage_operations("connection error: failed to connect to "));

  auto started = std::chrono::steady_clock::now();
  auto another = make_storage(**volume, {{"db", db}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
  EXPECT_THAT(message_of(another),
              StartsWith("Failed to list existing InfluxDb databases : connection error: "));
  started = std::chrono::steady_clock::now();
  auto volume_again = make_volume(url);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
  EXPECT_THAT(message_of(volume_again), StartsWith(volume_failure("connection error: ")));

  testing::LogCapture log(log::plugin());
  drop_db->reset();
  drop_series->reset();
  auto errors = log.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0],
              StartsWith("Failed to drop InfluxDb database '" + db + "' : connection error: "));
  EXPECT_THAT(errors[1], StartsWith("Failed to drop all series from InfluxDb database '" + db +
                                    "' : connection error: "));
}

// A server restarted between operations: the storage's next operations succeed, on a new
// connection, and find the data written before.
TEST(FaultsServerTest, RestartedServerServesTheNextOperations) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/false);
  auto volume = make_volume(s);
  ASSERT_TRUE(volume) << volume.error().to_string();
  auto storage = make_storage(**volume, {{"db", unique_name("restarted")}, {"create_db", true}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  auto put = block((*storage)->on_sample(put_sample("fault/b", "before", stamp_ms(1000))));
  ASSERT_EQ(put, InsertionOutcome::Inserted) << message_of(put);
  const std::size_t opened = influx_storage(**storage).connections_opened();

  ASSERT_TRUE(own.restart());
  Answer before = answer(**storage, "fault/b");
  ASSERT_TRUE(before.result) << before.result.error().to_string();
  ASSERT_EQ(before.replies.size(), 1u);
  EXPECT_EQ(before.replies[0].payload, "before");
  EXPECT_GT(influx_storage(**storage).connections_opened(), opened);
  expect_successes(**storage);

  ASSERT_TRUE(own.restart());
  auto created =
      make_storage(**volume, {{"db", unique_name("after_restart")}, {"create_db", true}});
  EXPECT_TRUE(created) << created.error().to_string();
}

// A server killed outright between operations: the operations fail promptly while it is gone,
// and the same storage works again once the server is back.
TEST(FaultsServerTest, KilledServerFailsUntilItIsBack) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/false);
  auto volume = make_volume(s);
  ASSERT_TRUE(volume) << volume.error().to_string();
  auto storage = make_storage(**volume, {{"db", unique_name("killed")}, {"create_db", true}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  expect_successes(**storage);

  kill_server(s.pid);
  for (int i = 0; i < 200 && ::kill(s.pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  expect_failures(**storage, storage_operations("connection error: "));

  ASSERT_TRUE(restart_killed(own));
  expect_successes(**storage);
}

// The querier's channel: counts the replies and the distinct ones, and kills the server `pid`
// (when given) as it takes the first one.
class KillingSink final : public ReplySink {
 public:
  explicit KillingSink(std::optional<int> pid) : pid_(pid) {}
  boost::asio::awaitable<Result<void>> send(Sample sample) override {
    if (replies_++ == 0 && pid_) kill_server(*pid_);
    std::lock_guard lock(mutex_);
    seen_.insert(std::string(sample.key_expr.as_str()) + " " +
                 (sample.timestamp ? sample.timestamp->to_string() : ""));
    co_return Result<void>{};
  }
  std::size_t replies() const { return replies_.load(); }
  std::size_t distinct() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::optional<int> pid_;
  std::atomic<std::size_t> replies_{0};
  mutable std::mutex mutex_;
  std::set<std::string> seen_;
};

// A server killed while it answers a query of 200,000 points: the query completes with every
// point, or fails with an error after replying the points of the chunks that came whole, each
// once; nothing crashes or hangs, and once the server is back the same storage answers the
// query whole.
TEST(FaultsServerTest, ServerKilledDuringALargeAnswer) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/false);
  constexpr std::size_t kKeys = 10, kPerKey = 20000, kPoints = kKeys * kPerKey;
  const std::string db = unique_name("large");
  run_statement(s, "CREATE DATABASE " + quote_identifier(db));
  for (std::size_t k = 0; k < kKeys; ++k) {
    std::string lines;
    for (std::size_t i = 0; i < kPerKey; ++i) {
      auto line = put_point(fmt::format("big/k{}", k), stamp_ms(i),
                            Value(ZBuf::from_string(fmt::format("value {} of key {}", i, k))))
                      .line();
      ASSERT_TRUE(line);
      lines.append(*line).push_back('\n');
    }
    ASSERT_EQ(write_lines(s, db, std::move(lines)), 204u);
  }
  auto volume = make_volume(s);
  ASSERT_TRUE(volume) << volume.error().to_string();
  auto storage = make_storage(**volume, {{"db", db}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  const std::string selector = "big/**?_time=[..]";

  // How long the server takes to send the whole answer
  const std::string statement =
      "SELECT \"kind\"::tag, \"timestamp\"::string, \"encoding_prefix\"::integer, "
      "\"encoding_suffix\"::string, \"base64\"::boolean, \"value\"::string FROM "
      "/^big(?:\\/.+)?$/ WHERE \"kind\"='PUT'";
  auto started = std::chrono::steady_clock::now();
  auto direct = block(admin_client(s, db).read_query(statement));
  const auto serving = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(direct) << direct.error().to_string();

  struct {
    const char* name;
    double
        fraction;  // of the serving time, after which the server is killed; < 0: at the first reply
  } cases[] = {
      {"just after the request", 0.05},
      {"early in the answer", 0.3},
      {"late in the answer", 0.8},
      {"at the first reply", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Selector::parse(selector);
    ASSERT_TRUE(parsed);
    auto sink = std::make_shared<KillingSink>(c.fraction < 0 ? std::optional(own.server()->pid)
                                                             : std::nullopt);
    auto done = std::async(std::launch::async, [&, parsed = *parsed] {
      return block((*storage)->on_query(Query(parsed, sink)));
    });
    if (c.fraction >= 0) {
      std::this_thread::sleep_for(
          std::chrono::duration_cast<std::chrono::microseconds>(serving * c.fraction));
      kill_server(own.server()->pid);
    }
    ASSERT_EQ(done.wait_for(2 * influx::HttpPool::kAnswerTimeout), std::future_status::ready)
        << "the query hangs";
    Result<void> result = done.get();
    EXPECT_EQ(sink->distinct(), sink->replies());
    if (result) {
      EXPECT_EQ(sink->replies(), kPoints);
    } else {
      EXPECT_LT(sink->replies(), kPoints);
      EXPECT_THAT(result.error().message(), StartsWith("Failed to query InfluxDb with '"));
    }
    ASSERT_TRUE(restart_killed(own));
    Answer whole = answer(**storage, selector);
    ASSERT_TRUE(whole.result) << whole.result.error().to_string();
    EXPECT_EQ(whole.replies.size(), kPoints);
  }
}

// The storage's account revoked, then dropped, between operations: every operation fails with
// the server's refusal (403, then 401) and its text; the data and the admin account are
// untouched, and a storage on the admin account still reads what was written.
TEST(FaultsServerTest, RevokedAndDroppedAccount) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/true);
  auto volume = make_volume(s);
  ASSERT_TRUE(volume) << volume.error().to_string();
  const std::string db = unique_name("acl");
  const std::string user = unique_name("user");
  const std::string password = "pw-" + user;
  run_statement(s, "CREATE USER " + quote_identifier(user) + " WITH PASSWORD '" + password + "'");
  const Json account = {{"username", user}, {"password", password}};
  auto storage = make_storage(**volume, {{"db", db}, {"create_db", true}, {"private", account}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  auto put = block((*storage)->on_sample(put_sample("fault/a", "kept", stamp_ms(1))));
  ASSERT_EQ(put, InsertionOutcome::Inserted) << message_of(put);

  // Revoked: the server answers 403
  run_statement(s, "REVOKE ALL ON " + quote_identifier(db) + " FROM " + quote_identifier(user));
  // Each with the server's own text after the fixed one
  const std::string forbidden = "authentication error. No or incorrect credentials";
  for (const auto& e : storage_operations(forbidden)) {
    SCOPED_TRACE(e.operation.name);
    EXPECT_THAT(e.operation.run(**storage),
                AllOf(StartsWith(e.message_start + ": "), HasSubstr("not authorized")));
  }
  EXPECT_THAT(message_of(make_storage(**volume, {{"db", db}, {"private", account}})),
              StartsWith("Database '" + db + "' doesn't exist in InfluxDb: "));

  // Dropped: the server answers 401
  run_statement(s, "DROP USER " + quote_identifier(user));
  const std::string unknown = "authorization error. User not authorized: authorization failed";
  // (The delete that failed above made the key unknown: the put asks, and fails at its lookup.)
  for (const auto& e : storage_operations(unknown, /*known=*/false)) {
    SCOPED_TRACE(e.operation.name);
    EXPECT_EQ(e.operation.run(**storage), e.message_start);
  }
  EXPECT_EQ(message_of(make_storage(**volume, {{"db", db}, {"private", account}})),
            "Failed to list existing InfluxDb databases : " + unknown);
  EXPECT_THAT(message_of(make_volume(s.url, user, password)),
              StartsWith(volume_failure(unknown) + " at "));

  const Json admin = {{"username", s.admin_user}, {"password", s.admin_password}};
  auto admin_storage = make_storage(**volume, {{"db", db}, {"private", admin}});
  ASSERT_TRUE(admin_storage) << admin_storage.error().to_string();
  Answer kept = answer(**admin_storage, "fault/a");
  ASSERT_TRUE(kept.result) << kept.result.error().to_string();
  ASSERT_EQ(kept.replies.size(), 1u);
  EXPECT_EQ(kept.replies[0].payload, "kept");
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Volumes on URLs that cannot be used fail at once, with the reason in the message: those that
// no request could be built on before anything is sent.
TEST(FaultsServerTest, VolumeOnUnusableUrls) {
  const std::uint16_t port = closed_port();
  struct {
    const char* name;
    std::string url;
    std::string message_start;
  } cases[] = {
      {"nothing listens", fmt::format("http://127.0.0.1:{}", port),
       volume_failure(fmt::format("connection error: failed to connect to 127.0.0.1:{}: ", port))},
      {"ftp", "ftp://127.0.0.1:21",
       "Failed to create InfluxDb Volume : connection error: unsupported URL scheme \"ftp\""},
      {"no host", "http://",
       "Failed to create InfluxDb Volume : connection error: the server URL has no host"},
      {"not a URL", "not a url",
       "Failed to create InfluxDb Volume : Failed to build URL: the server URL is not an absolute "
       "URL ("},
      {"empty", "",
       "Failed to create InfluxDb Volume : Failed to build URL: the server URL is not an absolute "
       "URL ("},
      {"port above 65535", fmt::format("http://127.0.0.1:{}", port + 65536),
       "Failed to create InfluxDb Volume : Failed to build URL: the server URL's port is not a "
       "number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    auto volume = make_volume(c.url, "user", "password");
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
    EXPECT_THAT(message_of(volume), StartsWith(c.message_start));
  }
}

// The answer of a server whose account is an administrator's to the database listing.
testing::ScriptedAnswer admin_listing() {
  return testing::ScriptedAnswer::json(
      R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],)"
      R"("values":[["_internal"],["d"]]}]}]})");
}

// The answer of a server to SHOW USERS, which it runs for an administrator only.
testing::ScriptedAnswer admin_users() {
  return testing::ScriptedAnswer::json(
      R"({"results":[{"statement_id":0,"series":[{"columns":["user","admin"],)"
      R"("values":[["admin",true]]}]}]})");
}

// A storage on database "d" of a volume on `server`, whose first three answers are the
// listing and the admin check of the volume and the storage's listing; with a `timeout`, the
// volume's window.
std::unique_ptr<Storage> storage_on(testing::FakeHttpServer& server,
                                    std::optional<std::string> timeout = std::nullopt) {
  server.script({admin_listing(), admin_users(), admin_listing()});
  Json properties = {{"url", server.url()}};
  if (timeout) properties["timeout"] = *timeout;
  auto volume =
      create_volume(VolumeConfig{"influxdb", std::nullopt, std::nullopt, false, properties});
  EXPECT_TRUE(volume) << volume.error().to_string();
  if (!volume) return nullptr;
  auto storage = make_storage(**volume, {{"db", "d"}});
  EXPECT_TRUE(storage) << storage.error().to_string();
  return storage ? std::move(*storage) : nullptr;
}

// A proxy in front of the server answering with error pages, or a server answering outside
// 2xx without an "error" member: every operation that meets such an answer fails with its
// status, and none reports success.
TEST(FaultsServerTest, ErrorStatusesFailTheOperations) {
  using testing::ScriptedAnswer;
  const std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
  const std::string quoted_page =
      "\"<html>\\r\\n<head><title>502 Bad Gateway</title></head>\\r\\n<body>\\r\\n<center><h1>502 "
      "Bad Gateway</h1></center>\\r\\n</body>\\r\\n</html>\\r\\n\"";
  const auto no_rows = ScriptedAnswer::json(R"({"results":[{"statement_id":0}]})");
  const std::string server_error =
      "InfluxDB encountered the following error: the server answered with status ";
  auto redirect = ScriptedAnswer::text("", "text/plain", 302);
  redirect.headers.emplace_back("Location", "http://127.0.0.1:1/write");
  struct {
    const char* name;
    std::vector<ScriptedAnswer> answers;  // after the storage's creation
    bool put;                             // a put, else a delete
    std::string message;
  } cases[] = {
      {"put written through a proxy's 502 page",
       {no_rows, ScriptedAnswer::text(page, "text/html", 502)},
       true,
       "Failed to put Value for fault/a in InfluxDb storage : " + server_error +
           "502 (Bad Gateway): " + quoted_page},
      {"put written with a 500 page",
       {no_rows, ScriptedAnswer::text("oops", "text/html", 500)},
       true,
       "Failed to put Value for fault/a in InfluxDb storage : " + server_error +
           "500 (Internal Server Error): \"oops\""},
      {"put written with a redirection",
       {no_rows, redirect},
       true,
       "Failed to put Value for fault/a in InfluxDb storage : " + server_error +
           "302 (Found) and an empty body"},
      {"put looked up with a 404 page",
       {ScriptedAnswer::text("404 page not found\n", "text/plain", 404)},
       true,
       "Failed to get latest timestamp for deletion of measurement fault/a : " + server_error +
           "404 (Not Found): \"404 page not found\\n\""},
      {"delete statement with an empty 503",
       {ScriptedAnswer::empty(503)},
       false,
       "Failed to delete points for measurement 'fault/a' from InfluxDb storage : " + server_error +
           "503 (Service Unavailable) and an empty body"},
      {"deletion marker with a 502 page",
       {no_rows, ScriptedAnswer::text(page, "text/html", 502)},
       false,
       "Failed to mark measurement fault/a as deleted : " + server_error +
           "502 (Bad Gateway): " + quoted_page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer server;
    auto storage = storage_on(server);
    ASSERT_TRUE(storage);
    server.script(c.answers);
    auto outcome =
        block(storage->on_sample(c.put ? put_sample("fault/a", "v") : delete_sample("fault/a")));
    EXPECT_EQ(message_of(outcome), c.message);
    EXPECT_EQ(server.requests().size(), 3 + c.answers.size());
  }
}

// A server that sends the head of a query's answer and then its body a byte at a time: the
// query fails once a whole window passes without real progress, instead of running for ever.
TEST(FaultsServerTest, TricklingAnswerEndsTheQuery) {
  using testing::ScriptedAnswer;
  testing::FakeHttpServer server;
  auto storage = storage_on(server, "2s");
  ASSERT_TRUE(storage);
  auto trickle = ScriptedAnswer::json(std::string(200, ' ') + R"({"results":[]})");
  trickle.pace = 200ms;
  server.script(trickle);
  auto started = std::chrono::steady_clock::now();
  Answer a = answer(*storage, "**");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(a.replies.empty());
  EXPECT_THAT(message_of(a.result), StartsWith("Failed to query InfluxDb with 'SELECT "));
  EXPECT_THAT(
      message_of(a.result),
      HasSubstr(" FROM /^.*$/ WHERE \"kind\"='PUT' ORDER BY time DESC LIMIT 1' : http protocol "
                "error: failed to read the answer's body: timed out after 2 s"));
}

// A server that takes a put's lookup and never answers it: the put fails when the HTTP
// client's limit is over, and the storage's next operation is served.
TEST(FaultsServerTest, ServerThatNeverAnswersAPut) {
  using testing::ScriptedAnswer;
  testing::FakeHttpServer server;
  const auto listing = ScriptedAnswer::json(
      R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],)"
      R"("values":[["_internal"],["d"]]}]}]})");
  server.script(
      {listing, admin_users(), listing, ScriptedAnswer::with(ScriptedAnswer::Action::Hang)});
  auto volume = make_volume(server.url());
  ASSERT_TRUE(volume) << volume.error().to_string();
  auto storage = make_storage(**volume, {{"db", "d"}});
  ASSERT_TRUE(storage) << storage.error().to_string();

  auto started = std::chrono::steady_clock::now();
  auto put = block((*storage)->on_sample(put_sample("k", "v")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, influx::HttpPool::kAnswerTimeout - 1s);
  EXPECT_THAT(message_of(put),
              StartsWith("Failed to get latest timestamp for deletion of measurement k : "
                         "connection error: failed to receive the answer: timed out after 60 s"));
  auto entries = block((*storage)->get_all_entries());
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_TRUE(entries->empty());
}

// The volume's `timeout` is the window of its requests and of its storages': a server that
// never answers fails the volume's listing, or a storage's put, once that window is over.
TEST(FaultsServerTest, VolumeTimeoutIsTheWindowOfItsRequestsAndItsStorages) {
  using testing::ScriptedAnswer;
  const auto listing = ScriptedAnswer::json(
      R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],)"
      R"("values":[["_internal"],["d"]]}]}]})");
  const auto hang = ScriptedAnswer::with(ScriptedAnswer::Action::Hang);
  const struct {
    const char* name;
    const char* timeout;
    const char* shown;
  } cases[] = {
      {"whole seconds", "1s", "timed out after 1 s"},
      {"milliseconds", "1500ms", "timed out after 1500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The volume's own listing
    testing::FakeHttpServer silent;
    silent.script(hang);
    auto started = std::chrono::steady_clock::now();
    auto refused = create_volume(VolumeConfig{"influxdb", std::nullopt, std::nullopt, false,
                                              Json{{"url", silent.url()}, {"timeout", c.timeout}}});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(refused);
    EXPECT_THAT(
        refused.error().to_string(),
        HasSubstr(fmt::format("connection error: failed to receive the answer: {}", c.shown)));
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, influx::HttpPool::kAnswerTimeout / 2);

    // A storage's put
    testing::FakeHttpServer server;
    server.script({listing, admin_users(), listing, hang});
    auto volume = create_volume(VolumeConfig{"influxdb", std::nullopt, std::nullopt, false,
                                             Json{{"url", server.url()}, {"timeout", c.timeout}}});
    ASSERT_TRUE(volume) << volume.error().to_string();
    auto storage = make_storage(**volume, {{"db", "d"}});
    ASSERT_TRUE(storage) << storage.error().to_string();
    started = std::chrono::steady_clock::now();
    auto put = block((*storage)->on_sample(put_sample("k", "v")));
    took = std::chrono::steady_clock::now() - started;
    EXPECT_THAT(message_of(put),
                StartsWith(fmt::format("Failed to get latest timestamp for deletion of measurement "
                                       "k : connection error: failed to receive the answer: {}",
                                       c.shown)));
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, influx::HttpPool::kAnswerTimeout / 2);
  }
}

}  // namespace
}  // namespace ormix::plugin
