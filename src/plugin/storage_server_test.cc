// Storage creation, ingestion, deferred drops and closure against the live servers.
#include "plugin/storage.h"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "model/log.h"
#include "model/query.h"
#include "model/selector.h"
#include "plugin/databases.h"
#include "plugin/point_model.h"
#include "plugin/retention.h"
#include "plugin/runtime.h"
#include "plugin/statements.h"
#include "plugin/stored_layout.h"
#include "plugin/volume.h"
#include "testing/collecting_sink.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/names.h"
#include "testing/plugin_runtime.h"
#include "testing/rows.h"
#include "testing/server.h"
#include "testing/server_test_support.h"

namespace ormix::plugin {
namespace {

using namespace std::chrono_literals;

using testing::block;
using testing::NameRow;
using testing::unique_name;

// A volume on a live server, and direct access to the server for checking what it holds.
class Server {
 public:
  // Credentials go into the volume's properties only when the server has an administrator, so the
  // same class serves servers with and without authentication.
  explicit Server(const testing::InfluxServer& s) : server_(s) {
    Json props = {{"url", s.url}};
    if (!s.admin_user.empty()) {
      props["private"] = {{"username", s.admin_user}, {"password", s.admin_password}};
    }
    auto v = create_volume(VolumeConfig{"influxdb", std::nullopt, std::nullopt, false, props});
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
    volume_ = std::move(*v);
  }

  // Carries no retention policy, so a bare measurement name in a test's statement means the
  // database's default policy. Tests that check another policy must name it in the statement.
  influx::InfluxDbClient client(const std::string& db = "") const {
    influx::InfluxDbClient c(Runtime::instance().executor(), server_.url, db);
    return server_.admin_user.empty()
               ? c
               : c.with_credentials(server_.admin_user, server_.admin_password);
  }

  // The storage serves every key (`**`) and, without a prefix, a key is its own measurement name.
  // The result is returned unchecked so that tests can examine refusals.
  Result<std::unique_ptr<Storage>> storage(Json properties, std::optional<std::string> prefix = {},
                                           std::string name = "s") {
    StorageConfig config{std::move(name), *OwnedKeyExpr::try_from("**"), std::nullopt, "influxdb",
                         std::move(properties)};
    if (prefix) config.strip_prefix = *OwnedKeyExpr::try_from(*prefix);
    return block(volume_->create_storage(std::move(config)));
  }

  // A fatal assertion in a helper leaves the helper only: the calling test is marked as failed but
  // continues.
  void run(const std::string& statement, const std::string& db = "") {
    auto r = block(client(db).run_query(statement));
    ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().to_string();
  }

  std::vector<std::string> databases() {
    auto names = block(show_databases(client()));
    EXPECT_TRUE(names.has_value());
    return names ? *names : std::vector<std::string>{};
  }

  bool has_database(const std::string& db) { return std::ranges::count(databases(), db) == 1; }

  // Every row of `statement` decoded as Row, over all series.
  template <class Row>
  std::vector<Row> rows(const std::string& db, const std::string& statement) {
    auto answer = block(client(db).read_query(statement));
    EXPECT_TRUE(answer.has_value()) << answer.error().to_string();
    std::vector<Row> out;
    // The expectation above is non-fatal, so this return keeps a failed read from being
    // dereferenced; the caller then sees no rows.
    if (!answer) return out;
    auto series = answer->template decode_next<Row>();
    EXPECT_TRUE(series.has_value()) << series.error().to_string();
    if (!series) return out;
    for (auto& s : *series) {
      for (auto& r : s.rows) out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<std::string> measurements(const std::string& db) {
    std::vector<std::string> out;
    for (auto& r : rows<NameRow>(db, "SHOW MEASUREMENTS")) out.push_back(r.name);
    return out;
  }

 private:
  testing::InfluxServer server_;
  std::unique_ptr<Volume> volume_;
};

// Passes when `r` holds a value; shows the error otherwise.
template <class T>
::testing::AssertionResult ok(const Result<T>& r) {
  // Written as an AssertionResult so that ASSERT_TRUE(ok(...)) prints the error's text instead of
  // just "false".
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().to_string();
}

// NTP64 holds seconds in the upper 32 bits and fractions of 2^-32 s in the lower ones: `1u << 31`
// is half a second, and 1000 is about 233 ns. With the default id, two stamps of the same time are
// equal.
Timestamp stamp(std::uint64_t secs, std::uint32_t frac = 0, u128 id = 1) {
  return Timestamp(NTP64((secs << 32) | frac), *ID::from_u128(id));
}

// The key is dereferenced unchecked, so it must be a valid key expression. A `ts` of nullopt
// leaves the choice of timestamp to the storage.
Sample put(std::string key, std::string_view payload, std::optional<Timestamp> ts) {
  return Sample{*KeyExpr::try_from(std::move(key)),
                Value(ZBuf::from_string(payload)),
                SampleKind::Put,
                ts,
                {}};
}

Sample del(std::string key, std::optional<Timestamp> ts) {
  return Sample{*KeyExpr::try_from(std::move(key)), Value(), SampleKind::Delete, ts, {}};
}

// `value` has no column here and so stays empty after decoding; tests that check payloads decode
// OrmixPoint instead. What this row adds is the `time` column, the point's time as the server
// prints it.
struct StoredRow {
  std::string time, kind, timestamp, value;
  static constexpr auto columns =
      std::tuple{influx::column("time", &StoredRow::time), influx::column("kind", &StoredRow::kind),
                 influx::column("timestamp", &StoredRow::timestamp)};
};

struct FieldKeyRow {
  std::string fieldKey, fieldType;
  static constexpr auto columns = std::tuple{influx::column("fieldKey", &FieldKeyRow::fieldKey),
                                             influx::column("fieldType", &FieldKeyRow::fieldType)};
};

TEST(StorageCreationServerTest, GeneratedDatabaseIsCreatedAndReported) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  // Without a `db` the storage makes its own database, and `create_db` set to false doesn't
  // prevent that.
  for (Json props : {Json::object(), Json{{"create_db", false}}}) {
    auto storage = server.storage(props);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    Json form = (*storage)->get_admin_status();
    // The generated name can be learned only from the reported configuration, so this also checks
    // that creation wrote it back there.
    const std::string db = form["volume"]["db"];
    EXPECT_TRUE(std::regex_match(db, std::regex("ormix_db_[0-9a-f]{32}"))) << db;
    EXPECT_EQ(form["volume"]["id"], "influxdb");
    EXPECT_TRUE(server.has_database(db));
    EXPECT_EQ(static_cast<InfluxDbStorage&>(**storage).on_closure(), OnClosure::DoNothing);
    storage->reset();
    EXPECT_TRUE(server.has_database(db));  // do_nothing keeps it
  }
}

TEST(StorageCreationServerTest, RefusesBadProperties) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string missing = unique_name("missing");
  const std::string kCreateHint =
      ": set `create_db` to true in the storage's properties to have it created, or create it on "
      "the server (an account without privileges on a database does not see it)";
  struct {
    const char* name;
    Json props;
    std::string message;
  } cases[] = {
      {"null properties", Json(),
       "influxdb backed storages need some volume-specific configuration"},
      {"array properties", Json::array(),
       "influxdb backed storages need some volume-specific configuration"},
      {"closure in another case", Json{{"on_closure", "Drop_DB"}},
       "`on_closure` property of storage `s` must be one of \"do_nothing\" (default), \"drop_db\" "
       "and "
       "\"drop_series\""},
      {"closure not a string", Json{{"on_closure", 1}},
       "`on_closure` property of storage `s` must be one of \"do_nothing\" (default), \"drop_db\" "
       "and "
       "\"drop_series\""},
      {"db not a string", Json{{"db", 5}},
       "`db` property of storage `s` must be a string (the database's name), not number"},
      {"create_db not a boolean", Json{{"db", missing}, {"create_db", "yes"}},
       "`create_db` property of storage `s` must be a boolean"},
      {"missing database", Json{{"db", missing}},
       "Database '" + missing + "' doesn't exist in InfluxDb" + kCreateHint},
      {"missing database, create_db false", Json{{"db", missing}, {"create_db", false}},
       "Database '" + missing + "' doesn't exist in InfluxDb" + kCreateHint},
      {"username alone", Json{{"db", missing}, {"username", "u"}},
       "Optional properties `username` and `password` must coexist"},
      {"password not a string", Json{{"db", missing}, {"username", "u"}, {"password", 1}},
       "Optional property `password` must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = server.storage(c.props);
    ASSERT_FALSE(storage.has_value());
    EXPECT_EQ(storage.error().message(), c.message);
  }
  EXPECT_FALSE(server.has_database(missing));
}

TEST(StorageCreationServerTest, StorageAccountIsGrantedOnItsNewDatabase) {
  // Needs authentication switched on, for otherwise the new account could write without any grant
  // and the test would prove nothing.
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, true);
  Server server(s);
  const std::string user = unique_name("user");
  // The quote in the name also puts the escaping of the creating, granting and dropping statements
  // to the test.
  const std::string db = unique_name("db\"quoted");
  // The account is created without any privilege, so what it can do later comes from the grant
  // made during the storage's creation.
  server.run("CREATE USER \"" + user + "\" WITH PASSWORD 'pw-" + user + "'");
  auto storage = server.storage({{"db", db},
                                 {"create_db", true},
                                 {"username", user},
                                 {"private", {{"password", "pw-" + user}}},
                                 {"on_closure", "drop_db"}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  EXPECT_TRUE(server.has_database(db));
  // The storage's own account can write and read its database.
  auto stored = block((*storage)->on_sample(put("k", "v", stamp(100))));
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(*stored, InsertionOutcome::Inserted);
  // The password begins with "pw-", so finding that text in the report would mean that the private
  // part leaked into it.
  const std::string form = (*storage)->get_admin_status().dump();
  EXPECT_EQ(form.find("pw-"), std::string::npos);
  storage->reset();  // drop_db with the volume's account
  EXPECT_FALSE(server.has_database(db));
}

// The duration of each retention policy of `db`.
std::map<std::string, std::string> policies(Server& server, const std::string& db) {
  // Stays empty when the request or its decoding fails, in which case the expectations have
  // already recorded why.
  std::map<std::string, std::string> out;
  auto body = block(server.client(db).run_query(show_retention_policies_statement(db)));
  EXPECT_TRUE(body.has_value()) << body.error().to_string();
  if (!body) return out;
  auto listed = retention_policies_of(*body);
  EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
  if (listed) out.insert(listed->begin(), listed->end());
  return out;
}

// The querier's channel: keeps the payload of every reply.
std::string payload_of(const Sample& sample) {
  // Copies the bytes into a string, because the view points into a buffer that doesn't outlive
  // this expression.
  return std::string(sample.value.payload.contiguous().as_string_view());
}
using PayloadSink = testing::CollectingSink<std::string, &payload_of>;

// Policies judge a point by its distance from the current time, so their tests need stamps near
// now, where the others use fixed small ones. `seconds` must not exceed the seconds since the
// epoch, as the subtraction is unsigned.
Timestamp seconds_ago(std::uint64_t seconds) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return stamp(static_cast<std::uint64_t>(now.count()) - seconds);
}

// A storage with a retention policy of its own creates it, writes its points there only, and
// answers queries, listings and the deletion lookup from there: a put older than a delete
// read from the default policy would be stored.
TEST(StorageRetentionServerTest, PointsAreWrittenAndReadThroughThePolicy) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  // The stamps of this test run back from now: a put 60 s ago, a delete 30 s ago, then a late put
  // 45 s ago, which the delete outdates, and one 10 s ago, which it doesn't.
  const std::string db = unique_name("rp");
  const Json props = {{"db", db},
                      {"create_db", true},
                      {"retention_policy", "we\"ek"},
                      {"retention_duration", "7d"}};
  auto storage = server.storage(props);
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  // The server reports durations in hours, minutes and seconds: 7 days are 7 * 24 = 168 hours.
  EXPECT_EQ(policies(server, db)["we\"ek"], "168h0m0s");
  Json form = (*storage)->get_admin_status();
  EXPECT_EQ(form["volume"]["retention_policy"], "we\"ek");
  EXPECT_EQ(form["volume"]["retention_duration"], "7d");

  auto stored = block((*storage)->on_sample(put("k", "v1", seconds_ago(60))));
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(*stored, InsertionOutcome::Inserted);
  // The first statement names the policy and finds the point; the second, without one, reads the
  // default policy and must find nothing. Together they show that the point went to one place.
  EXPECT_EQ(server.rows<StoredRow>(db, R"(SELECT * FROM "we\"ek"."k")").size(), 1u);
  EXPECT_TRUE(server.rows<StoredRow>(db, R"(SELECT * FROM "k")").empty());

  auto sink = std::make_shared<PayloadSink>();
  auto selector = Selector::parse("k");
  ASSERT_TRUE(selector.has_value());
  auto answered = block((*storage)->on_query(Query(*selector, sink)));
  ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
  EXPECT_EQ(sink->replies(), std::vector<std::string>{"v1"});
  auto entries = block((*storage)->get_all_entries());
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].first.as_str(), "k");

  // Removes v1 and leaves a marker at 30 s ago.
  auto deleted = block((*storage)->on_sample(del("k", seconds_ago(30))));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(*deleted, InsertionOutcome::Deleted);
  auto older = block((*storage)->on_sample(put("k", "v0", seconds_ago(45))));
  ASSERT_TRUE(older.has_value()) << older.error().to_string();
  EXPECT_EQ(*older, InsertionOutcome::Outdated);
  auto newer = block((*storage)->on_sample(put("k", "v2", seconds_ago(10))));
  ASSERT_TRUE(newer.has_value()) << newer.error().to_string();
  EXPECT_EQ(*newer, InsertionOutcome::Inserted);
  // A fresh sink, since the first one still holds v1 and would hide whether the query returns it
  // again.
  auto after = std::make_shared<PayloadSink>();
  answered = block((*storage)->on_query(Query(*selector, after)));
  ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
  EXPECT_EQ(after->replies(), std::vector<std::string>{"v2"});
  // Checked again after the delete and the later puts, so that a marker written to the default
  // policy would show up too.
  EXPECT_TRUE(server.rows<StoredRow>(db, R"(SELECT * FROM "k")").empty());
  storage->reset();
  // The storage has the default closure, which keeps the database, so the test removes it itself.
  server.run("DROP DATABASE " + quote_identifier(db));
}

// A missing policy needs a duration; an existing one is used as it is, whatever duration the
// storage gives.
TEST(StorageRetentionServerTest, MissingPolicyNeedsADurationAndExistingOneIsKept) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("rp_exists");
  server.run("CREATE DATABASE " + quote_identifier(db));
  // The database exists, so the refusal can come only from the missing policy without a duration.
  auto missing = server.storage({{"db", db}, {"retention_policy", "nope"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Retention policy 'nope' doesn't exist in InfluxDb database '" + db +
                "': give `retention_duration` to create it");
  // The lookup in the returned map also shows that the failed creation left no policy behind.
  EXPECT_FALSE(policies(server, db).contains("nope"));

  // A duration of 2h, unlike the 30d asked for below, so that a change to the policy would be
  // visible.
  server.run("CREATE RETENTION POLICY \"kept\" ON " + quote_identifier(db) +
             " DURATION 2h REPLICATION 1");
  // The second pass leaves the property out altogether: an existing policy needs no duration.
  for (Json duration : {Json("30d"), Json(nullptr)}) {
    Json props = {{"db", db}, {"retention_policy", "kept"}};
    if (!duration.is_null()) props["retention_duration"] = duration;
    auto storage = server.storage(props);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    EXPECT_EQ(policies(server, db)["kept"], "2h0m0s");
  }
  server.run("DROP DATABASE " + quote_identifier(db));
}

// A put older than its policy's duration is refused by the server: the put fails with the
// server's text and nothing is stored.
TEST(StorageRetentionServerTest, PutOlderThanThePolicyFails) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("rp_old");
  auto storage = server.storage({{"db", db},
                                 {"create_db", true},
                                 {"retention_policy", "hour"},
                                 {"retention_duration", "1h"}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  // 3 * 86400 s is three days, far beyond the policy's one hour, so that a small clock difference
  // with the server can't matter.
  auto old = block((*storage)->on_sample(put("k", "v", seconds_ago(3 * 86400))));
  ASSERT_FALSE(old.has_value());
  const std::string message = old.error().to_string();
  // The start is the text that store() puts before a failed write; what follows comes from the
  // server.
  EXPECT_TRUE(message.starts_with("Failed to put Value for k in InfluxDb storage : ")) << message;
  EXPECT_NE(message.find("partial write: points beyond retention policy dropped=1"),
            std::string::npos)
      << message;
  EXPECT_TRUE(server.rows<StoredRow>(db, R"(SELECT * FROM "hour"."k")").empty());
  // The same key within the hour is accepted, so the earlier refusal neither blocks the
  // measurement nor the storage.
  auto recent = block((*storage)->on_sample(put("k", "v", seconds_ago(60))));
  ASSERT_TRUE(recent.has_value()) << recent.error().to_string();
  EXPECT_EQ(*recent, InsertionOutcome::Inserted);
  storage->reset();
  server.run("DROP DATABASE " + quote_identifier(db));
}

TEST(StorageIngestionServerTest, PutsAreStoredWithTheirLayout) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  // With the prefix demo/example, the key demo/example/a/b is stored in measurement a/b.
  const std::string db = unique_name("layout");
  auto storage = server.storage({{"db", db}, {"create_db", true}, {"on_closure", "do_nothing"}},
                                "demo/example");
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();

  // 1672531200 is 2023-01-01T00:00:00Z, and half of the 32-bit fraction adds .5 s. The id 0x0A
  // appears as "0A" after the slash of the stored timestamp.
  const Timestamp t = stamp(1672531200, 1u << 31, 0x0A);
  auto r = block((*storage)->on_sample(put("demo/example/a/b", "hi", t)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, InsertionOutcome::Inserted);

  auto rows = server.rows<OrmixPoint>(db, "SELECT * FROM \"a/b\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "PUT");
  EXPECT_EQ(rows[0].timestamp, "2023-01-01T00:00:00.500000000Z/0A");
  EXPECT_EQ(rows[0].encoding_prefix, 0u);
  EXPECT_EQ(rows[0].encoding_suffix, "");
  EXPECT_FALSE(rows[0].base64);
  EXPECT_EQ(rows[0].value, "hi");
  // Reads the same point again for its `time`, which the server prints without trailing zeros,
  // unlike the nine digits in the timestamp field.
  auto times = server.rows<StoredRow>(db, "SELECT * FROM \"a/b\"");
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].time, "2023-01-01T00:00:00.5Z");
  // `kind` is missing from the expected map because it is a tag, and this statement lists fields.
  // The types matter: InfluxDB refuses a later point that gives one of these fields another type.
  auto fields = server.rows<FieldKeyRow>(db, "SHOW FIELD KEYS FROM \"a/b\"");
  std::map<std::string, std::string> types;
  for (auto& f : fields) types[f.fieldKey] = f.fieldType;
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"base64", "boolean"},
                                                       {"encoding_prefix", "integer"},
                                                       {"encoding_suffix", "string"},
                                                       {"timestamp", "string"},
                                                       {"value", "string"}}));

  auto outside = block((*storage)->on_sample(put("demo/other/a", "x", t)));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(),
            "Received a Sample not starting with path_prefix 'demo/example'");
  // A key equal to the prefix leaves nothing to name a measurement with, so it is refused like one
  // outside the prefix.
  auto equal = block((*storage)->on_sample(put("demo/example", "x", t)));
  ASSERT_FALSE(equal.has_value());
  // Only the first put may have created a measurement.
  EXPECT_EQ(server.measurements(db), std::vector<std::string>{"a/b"});
}

TEST(StorageIngestionServerTest, NamesAndPayloadsRoundTripExactly) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  // Quotes, a comma, an equals sign, a semicolon and a non-ASCII letter: the name passes through
  // both statements and request URLs, which escape differently.
  const std::string db = unique_name("names \"q\" b, x=y;z \xC3\xA9");
  auto storage = server.storage({{"db", db}, {"create_db", true}, {"on_closure", "do_nothing"}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  EXPECT_TRUE(server.has_database(db));

  // Characters that have a meaning in line protocol (comma, space, equals sign, backslash), inside
  // a quoted identifier (quote, backslash) or between statements (semicolon, dashes). Each key
  // must come back as one measurement of exactly that name.
  const std::string keys[] = {"q\"uo\"te",
                              "back\\slash",
                              "com,ma",
                              "sp ace",
                              "eq=als",
                              "back\\slash/\\x",
                              "caf\xC3\xA9/\xE2\x82\xAC",
                              "semi;colon/--/comment"};
  std::uint64_t second = 1000;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    auto r = block((*storage)->on_sample(put(key, "v:" + key, stamp(++second))));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto rows = server.rows<OrmixPoint>(db, "SELECT * FROM " + quote_identifier(key));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value, "v:" + key);
  }
  // Both lists are sorted, so the comparison doesn't depend on the order in which the server lists
  // measurements.
  auto names = server.measurements(db);
  std::ranges::sort(names);
  std::vector<std::string> expected(std::begin(keys), std::end(keys));
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected);

  // A key with a line break has no line-protocol form: refused, and nothing lands elsewhere.
  auto broken = block((*storage)->on_sample(put("line\nbreak,kind=PUT", "x", stamp(4000))));
  ASSERT_FALSE(broken.has_value());
  // Written out raw, the text after the line break would be a line of its own and create a
  // measurement named "break"; the unchanged count rules that out.
  EXPECT_EQ(server.measurements(db).size(), std::size(keys));

  // A payload that is not UTF-8, a payload with line breaks and quotes, and a large one.
  ASSERT_TRUE(ok(block((*storage)->on_sample(put("text", "a\n\"b\"\\", stamp(4500))))));
  auto text = server.rows<OrmixPoint>(db, "SELECT * FROM \"text\"");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].value, "a\n\"b\"\\");
  // 0xFF can't occur in UTF-8, so these bytes can't be stored as text. Their base64 form is
  // "//4AgA==": FF FE 00 gives "//4A" and the last byte 80 gives "gA==".
  std::vector<std::uint8_t> binary = {0xFF, 0xFE, 0x00, 0x80};
  Sample b{*KeyExpr::try_from("bin"), Value(ZBuf(binary)), SampleKind::Put, stamp(5000), {}};
  ASSERT_TRUE(ok(block((*storage)->on_sample(std::move(b)))));
  auto bin = server.rows<OrmixPoint>(db, "SELECT * FROM \"bin\"");
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_TRUE(bin[0].base64);
  EXPECT_EQ(bin[0].value, "//4AgA==");

  // Ten MiB, with a letter written over every 997th byte, so that a lost or repeated stretch
  // changes the content and not just the length.
  std::string big(10 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(ok(block((*storage)->on_sample(put("big", big, stamp(6000))))));
  auto large = server.rows<OrmixPoint>(db, "SELECT * FROM \"big\"");
  ASSERT_EQ(large.size(), 1u);
  // Compared as a bool, so that a failure doesn't print both strings of ten MiB.
  EXPECT_TRUE(large[0].value == big);
}

// Deletes a key and then puts to it at times around the deletion, down to one NTP unit and to the
// id, to find the exact limit between Outdated and Inserted.
TEST(StorageIngestionServerTest, DeletionTimeGovernsLaterPuts) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("deletion");
  auto storage = server.storage({{"db", db}, {"create_db", true}, {"on_closure", "do_nothing"}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  auto& st = **storage;

  ASSERT_EQ(*block(st.on_sample(put("k", "before", stamp(100)))), InsertionOutcome::Inserted);
  // A delete at 200 with id 5 (fraction 1000: reads back within a few units).
  ASSERT_EQ(*block(st.on_sample(del("k", stamp(200, 1000, 5)))), InsertionOutcome::Deleted);
  // Asks the server for the marker. The cases below are built on this value, not on the stamp
  // sent, as the fraction changes a little when the timestamp is stored as nanoseconds (1 ns is
  // about 4.3 units).
  auto deleted_at = block(static_cast<InfluxDbStorage&>(st).get_deletion_timestamp("k"));
  ASSERT_TRUE(deleted_at.has_value() && deleted_at->has_value());
  const Timestamp d = **deleted_at;

  // Timestamps order by time and then by id: with the marker's id 5, id 4 at the same time is
  // older and refused, whereas the marker's own timestamp is accepted.
  struct {
    const char* name;
    Timestamp ts;
    InsertionOutcome outcome;
  } cases[] = {
      {"older", stamp(150), InsertionOutcome::Outdated},
      {"one unit older", Timestamp(NTP64(d.time().as_u64() - 1), d.id()),
       InsertionOutcome::Outdated},
      {"same time, smaller id", Timestamp(d.time(), *ID::from_u128(4)), InsertionOutcome::Outdated},
      {"equal", d, InsertionOutcome::Inserted},
      {"newer", stamp(300), InsertionOutcome::Inserted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = block(st.on_sample(put("k", c.name, c.ts)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.outcome);
  }
  // Filtered by kind because the deletion marker lives in the same measurement.
  auto rows = server.rows<StoredRow>(db, "SELECT * FROM \"k\" WHERE \"kind\"='PUT'");
  EXPECT_EQ(rows.size(), 2u);  // "equal" and "newer"; "before" was deleted

  // A delete whose time has fraction 0 reads back one unit later: a put at exactly its
  // timestamp is outdated.
  ASSERT_EQ(*block(st.on_sample(del("z", stamp(400, 0, 1)))), InsertionOutcome::Deleted);
  EXPECT_EQ(*block(st.on_sample(put("z", "x", stamp(400, 0, 1)))), InsertionOutcome::Outdated);
}

// A storage knows the deletion time of a key it has seen and keeps it up to date with its own
// deletes and drops, not with those of another writer of the database: a delete by another
// storage is seen by a later put only with `deletion_lookup` "always".
TEST(StorageIngestionServerTest, AnotherWritersDeleteIsSeenOnlyWhenLookedUpAlways) {
  // Two storages work on one database here. The first learns of its delete at 200 itself; the
  // second then deletes at 400 without the first being told. The put at 300 lies between the two.
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const struct {
    const char* lookup;
    InsertionOutcome older_than_other_delete;
  } cases[] = {
      {"cached", InsertionOutcome::Inserted},
      {"always", InsertionOutcome::Outdated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lookup);
    const std::string db = unique_name("other");
    auto storage = server.storage({{"db", db}, {"create_db", true}, {"deletion_lookup", c.lookup}});
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    // Given another name and no `create_db`, as the first storage has already created the
    // database.
    auto other = server.storage({{"db", db}}, std::nullopt, "other");
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    auto& st = **storage;
    ASSERT_EQ(*block(st.on_sample(put("k", "first", stamp(100)))), InsertionOutcome::Inserted);
    // Its own delete is known without asking
    ASSERT_EQ(*block(st.on_sample(del("k", stamp(200)))), InsertionOutcome::Deleted);
    EXPECT_EQ(*block(st.on_sample(put("k", "older", stamp(150)))), InsertionOutcome::Outdated);
    EXPECT_EQ(*block(st.on_sample(put("k", "newer", stamp(250)))), InsertionOutcome::Inserted);
    ASSERT_EQ(*block((*other)->on_sample(del("k", stamp(400)))), InsertionOutcome::Deleted);
    // In cached mode the storage compares 300 with its remembered 200 and stores the put. In
    // always mode the lookup finds the marker at 400 and the put is Outdated.
    EXPECT_EQ(*block(st.on_sample(put("k", "between", stamp(300)))), c.older_than_other_delete);
  }
}

TEST(StorageIngestionServerTest, DeleteKeepsPointsAtItsOwnTime) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("bound");
  auto storage = server.storage({{"db", db}, {"create_db", true}, {"on_closure", "do_nothing"}});
  ASSERT_TRUE(storage.has_value());
  ASSERT_TRUE(ok(block((*storage)->on_sample(put("k", "old", stamp(10))))));
  // Same time as the delete below but a smaller id. By timestamp it is older, yet a point's time
  // in InfluxDB has no id, and the delete removes only times strictly before its own.
  ASSERT_TRUE(ok(block((*storage)->on_sample(put("k", "same", stamp(20, 0, 1))))));
  ASSERT_TRUE(ok(block((*storage)->on_sample(del("k", stamp(20, 0, 2))))));
  auto rows = server.rows<OrmixPoint>(db, "SELECT * FROM \"k\" WHERE \"kind\"='PUT'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, "same");
}

TEST(StorageIngestionServerTest, SampleWithoutTimestampGetsAReceptionTimestamp) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("reception");
  auto storage = server.storage({{"db", db}, {"create_db", true}, {"on_closure", "do_nothing"}});
  ASSERT_TRUE(storage.has_value());
  // Without a stamp, store() falls back to reception_timestamp().
  ASSERT_TRUE(ok(block((*storage)->on_sample(put("k", "v", std::nullopt)))));
  auto rows = server.rows<StoredRow>(db, "SELECT * FROM \"k\"");
  ASSERT_EQ(rows.size(), 1u);
  auto ts = Timestamp::parse(rows[0].timestamp);
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->id().to_string(), "01");
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Compared with a tolerance of 60 s, since the test reads the clock only after the put has been
  // stored and read back.
  EXPECT_NEAR(static_cast<double>(ts->time().as_secs()),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count()),
              60);
}

TEST(StorageDropServerTest, DeletedMeasurementIsDroppedAfterFiveSeconds) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("drop");
  auto storage = server.storage({{"db", db}, {"create_db", true}, {"on_closure", "do_nothing"}});
  ASSERT_TRUE(storage.has_value());
  auto& st = **storage;
  ASSERT_TRUE(ok(block(st.on_sample(put("gone", "v", stamp(100))))));
  ASSERT_TRUE(ok(block(st.on_sample(del("gone", stamp(200))))));
  ASSERT_TRUE(ok(block(st.on_sample(put("kept", "v", stamp(100))))));
  ASSERT_TRUE(ok(block(st.on_sample(del("kept", stamp(200))))));
  ASSERT_TRUE(ok(block(st.on_sample(put("kept", "newer", stamp(300))))));
  EXPECT_EQ(*block(st.on_sample(put("gone", "older", stamp(150)))), InsertionOutcome::Outdated);

  // The drops fall due 5 s after their deletes, later on a loaded machine
  std::this_thread::sleep_for(6500ms);
  const std::vector<std::string> after_drop{"kept"};
  testing::eventually([&] { return server.measurements(db) == after_drop; }, 30s, 100ms);
  EXPECT_EQ(server.measurements(db), after_drop);
  auto kept = server.rows<StoredRow>(db, "SELECT * FROM \"kept\"");
  EXPECT_EQ(kept.size(), 2u);  // the marker and the newer put
  // With the marker gone, an older put is stored again.
  EXPECT_EQ(*block(st.on_sample(put("gone", "older", stamp(150)))), InsertionOutcome::Inserted);
}

// Each delete's marker refuses older puts for its own whole delay: the drop of an earlier
// delete of the key steps aside for the later one's. With each deletion lookup, two deletes 4 s
// apart, and puts older than the second 1 s and 4.5 s after it.
TEST(StorageDropServerTest, RepeatedDeleteKeepsItsMarkerForItsOwnDelay) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("again");
  std::vector<std::unique_ptr<Storage>> storages;
  for (const char* lookup : {"cached", "always"}) {
    auto storage = server.storage({{"db", db}, {"create_db", true}, {"deletion_lookup", lookup}},
                                  std::nullopt, lookup);
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    storages.push_back(std::move(*storage));
  }
  const auto key = [](std::size_t i) { return i == 0 ? std::string("cached/k") : "always/k"; };
  const auto each = [&](auto&& step) {
    for (std::size_t i = 0; i < storages.size(); ++i) {
      SCOPED_TRACE(key(i));
      step(*storages[i], key(i));
    }
  };
  each([&](Storage& st, const std::string& k) {
    ASSERT_TRUE(ok(block(st.on_sample(put(k, "v0", stamp(100))))));
    ASSERT_EQ(*block(st.on_sample(del(k, stamp(200)))), InsertionOutcome::Deleted);
  });
  std::this_thread::sleep_for(4s);
  // The puts' times count from each key's second delete, so that the time the other key's
  // steps take on a loaded machine does not move them towards the drop
  std::vector<std::chrono::steady_clock::time_point> deleted(storages.size());
  for (std::size_t i = 0; i < storages.size(); ++i) {
    SCOPED_TRACE(key(i));
    ASSERT_EQ(*block(storages[i]->on_sample(del(key(i), stamp(300)))), InsertionOutcome::Deleted);
    deleted[i] = std::chrono::steady_clock::now();
  }
  // The first delete's drop falls due 1 s after the second delete
  for (auto after : {1000ms, 4500ms}) {
    for (std::size_t i = 0; i < storages.size(); ++i) {
      SCOPED_TRACE(key(i));
      std::this_thread::sleep_until(deleted[i] + after);
      EXPECT_EQ(*block(storages[i]->on_sample(put(key(i), "older", stamp(250)))),
                InsertionOutcome::Outdated);
    }
  }
  // The second delete's own drop, at its time (later on a loaded machine)
  testing::eventually([&] { return server.measurements(db).empty(); }, 30s, 100ms);
  EXPECT_EQ(server.measurements(db), std::vector<std::string>{});
  each([&](Storage& st, const std::string& k) {
    EXPECT_EQ(*block(st.on_sample(put(k, "older", stamp(250)))), InsertionOutcome::Inserted);
  });
}

// A storage's drops run one after the other, so a stalled server holds every drop back: the
// first delete's drop of a key then runs after the key's next delete, and must leave the newer
// marker in place.
TEST(StorageDropServerTest, ADropHeldBackPastALaterDeleteLeavesThatDeletesMarker) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, false);
  Server server(s);
  auto storage = server.storage({{"db", unique_name("stall")}, {"create_db", true}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  auto& st = **storage;
  constexpr int kKeys = 200;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(ok(block(st.on_sample(del(fmt::format("k{}", i), stamp(100))))));
  }
  // Stalled while the drops fall due: they wait, one behind the other
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(s.pid, SIGSTOP), 0);
  std::this_thread::sleep_for(6s);
  ASSERT_EQ(::kill(s.pid, SIGCONT), 0);
  const std::string last = fmt::format("k{}", kKeys - 1);
  ASSERT_EQ(*block(st.on_sample(del(last, stamp(300)))), InsertionOutcome::Deleted);
  for (auto pause : {300ms, 500ms, 1000ms, 1000ms, 1000ms}) {
    std::this_thread::sleep_for(pause);
    EXPECT_EQ(*block(st.on_sample(put(last, "older", stamp(250)))), InsertionOutcome::Outdated);
  }
}

// Closing a storage that keeps its data runs the drops still to come, each at its time, so that
// a deleted key leaves no marker for good; within the volume's timeout, and naming the keys
// whose markers stay when it cannot.
TEST(StorageDropServerTest, ClosingRunsTheDropsStillToCome) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "destruction");
    const std::string db = unique_name("pending");
    auto storage = server.storage({{"db", db}, {"create_db", true}});
    ASSERT_TRUE(storage.has_value());
    ASSERT_TRUE(ok(block((*storage)->on_sample(put("kept", "v", stamp(100))))));
    ASSERT_TRUE(ok(block((*storage)->on_sample(del("gone", stamp(200))))));
    ASSERT_TRUE(ok(block((*storage)->on_sample(del("kept", stamp(50))))));
    const auto start = std::chrono::steady_clock::now();
    if (by_close) {
      ASSERT_TRUE(ok(block((*storage)->close())));
    }
    storage->reset();
    // Not before the marker's delay has passed
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_EQ(server.measurements(db), std::vector<std::string>{"kept"});
  }
}

TEST(StorageDropServerTest, ClosingWithinTheTimeoutNamesTheKeysWhoseMarkersStay) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, false);
  const std::string url = s.url;  // the server may be stopped
  const struct {
    const char* name;
    const char* timeout;
    bool stop_server;
  } cases[] = {
      {"the timeout ends before the drop is due", "1s", false},
      {"the server is gone", "1m", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorageConfig config{"s", *OwnedKeyExpr::try_from("**"), *OwnedKeyExpr::try_from("p"),
                         "influxdb", Json{{"db", unique_name("left")}, {"create_db", true}}};
    auto slow = create_volume(VolumeConfig{
        "influxdb", std::nullopt, std::nullopt, false, {{"url", url}, {"timeout", c.timeout}}});
    ASSERT_TRUE(slow.has_value());
    auto storage = block((*slow)->create_storage(std::move(config)));
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    ASSERT_TRUE(ok(block((*storage)->on_sample(del("p/a", stamp(200))))));
    ASSERT_TRUE(ok(block((*storage)->on_sample(del("p/b/c", stamp(200))))));
    if (c.stop_server) own.stop();
    testing::LogCapture log(log::plugin());
    const auto start = std::chrono::steady_clock::now();
    storage->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    const auto warnings = log.messages(spdlog::level::warn);
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings.back().find("the deletion markers of 2 deleted key(s)"), std::string::npos)
        << warnings.back();
    EXPECT_NE(warnings.back().find("p/a"), std::string::npos) << warnings.back();
    EXPECT_NE(warnings.back().find("p/b/c"), std::string::npos) << warnings.back();
  }
}

// A volume whose timeout is the drop delay itself (the tool's own configurations often give
// 5 s): a drop due at the end of the bound still runs to its end.
TEST(StorageDropServerTest, ClosingWithATimeoutAsLongAsTheDelayStillDrops) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("edge");
  StorageConfig config{"s", *OwnedKeyExpr::try_from("**"), std::nullopt, "influxdb",
                       Json{{"db", db}, {"create_db", true}}};
  auto volume = create_volume(VolumeConfig{
      "influxdb", std::nullopt, std::nullopt, false, {{"url", s.url}, {"timeout", "5s"}}});
  ASSERT_TRUE(volume.has_value());
  auto storage = block((*volume)->create_storage(std::move(config)));
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  ASSERT_TRUE(ok(block((*storage)->on_sample(del("a", stamp(200))))));
  testing::LogCapture log(log::plugin());
  storage->reset();
  EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{});
  EXPECT_EQ(server.measurements(db), std::vector<std::string>{});
}

// Purging removes the deletion markers older than the drop delay in the keys that hold no
// put, as a process that stopped before its drops leaves them; nothing else.
TEST(StorageDropServerTest, PurgeRemovesOnlyOldMarkersOfKeysWithoutPuts) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("purge");
  auto storage = server.storage({{"db", db}, {"create_db", true}}, "p");
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  auto& st = static_cast<InfluxDbStorage&>(**storage);
  const auto now = std::chrono::system_clock::now();
  const Timestamp old = reception_timestamp_at(now - 1h);
  const Timestamp fresh = reception_timestamp_at(now);
  // Markers written as a storage writes them, by a process that is gone
  std::string lines;
  for (const char* m : {"old", "old/deep", "put", "other/old"}) {
    lines += *deletion_marker(m, old).line() + "\n";
  }
  lines += *deletion_marker("fresh", fresh).line() + "\n";
  // A marker of another writer of the database, without the storage's tag
  lines += "foreign,host=gw value=\"x\"\n";
  ASSERT_EQ(testing::post_to_server(s, "/write?precision=ns&db=" + db, lines).status, 204u);
  ASSERT_TRUE(ok(block(st.on_sample(put("p/put", "v", reception_timestamp_at(now - 30min))))));

  const struct {
    const char* selector;
    std::vector<std::string> purged;
  } cases[] = {
      {"p/other/**", {"p/other/old"}},
      {"q/**", {}},  // none of the storage's keys
      {"p/**", {"p/old", "p/old/deep"}},
      {"**", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto purged = block(st.purge_markers(*KeyExpr::try_from(c.selector)));
    ASSERT_TRUE(ok(purged));
    std::vector<std::string> keys;
    for (const auto& key : *purged) keys.emplace_back(key.as_str());
    std::ranges::sort(keys);
    EXPECT_EQ(keys, c.purged);
  }
  auto left = server.measurements(db);
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"foreign", "fresh", "put"}));
  // With the old marker gone, an older put is stored
  EXPECT_EQ(*block(st.on_sample(put("p/old", "v", reception_timestamp_at(now - 2h)))),
            InsertionOutcome::Inserted);
  EXPECT_EQ(*block(st.on_sample(put("p/fresh", "v", reception_timestamp_at(now - 1s)))),
            InsertionOutcome::Outdated);
}

// The host's side: an executor of its own, run by `threads` threads until destroyed.
struct HostExecutor {
  explicit HostExecutor(int threads) {
    // The members are initialised before this body runs, so the work guard is already in place and
    // run() doesn't return for lack of work.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~HostExecutor() {
    // Releasing the guard lets run() return once the work in progress is done, and join waits for
    // that. Without the reset the threads would never end.
    work.reset();
    for (auto& thread : threads_) thread.join();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);

 private:
  std::vector<std::thread> threads_;
};

// The payload of a point of another writer.
struct ForeignRow {
  std::string value;
  // Decodes just `value`, as the foreign points don't have the storage's other fields.
  static constexpr auto columns = std::tuple{influx::column("value", &ForeignRow::value)};
};

// Round after round, each key gets a delete and three newer puts all at once, from a host
// executor of four threads: every put is newer than every delete before it, so each must be
// Inserted and stay stored, which InfluxDB 1.6 does not ensure for a point written while a
// delete of its series runs. The deferred drops of earlier rounds fall due during later ones.
// Puts and deletes of the same keys at once, beside another writer's points in the same
// measurements (without the storage's tag, older and newer than the storage's, and one with
// its tag but not its fields) and beside queries: no Inserted put is lost, the other writer's
// points all stay, and the newest value of each key is the storage's last put. With each
// `deletion_lookup` (the parameter).
class PutDeleteRaceServerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PutDeleteRaceServerTest, PutsRacingDeletesOfTheirKeysAreAllStored) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("race");
  // Declared before the host executor and so destroyed after it: the host's threads are joined
  // while the storage still exists.
  auto storage = server.storage({{"db", db},
                                 {"create_db", true},
                                 {"on_closure", "drop_db"},
                                 {"deletion_lookup", GetParam()}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  auto& st = **storage;

  HostExecutor host(4);
  // Starts the operation on the host's threads and returns at once; the future is read later, so
  // the operations of a round overlap.
  auto start = [&](Sample sample) {
    return boost::asio::co_spawn(host.io, st.on_sample(std::move(sample)), boost::asio::use_future);
  };

  constexpr int kKeys = 4;
  constexpr int kRounds = 150;
  // The loop runs for at least 150 rounds and at least 7 s. The drops wait 5 s, so a fast machine
  // that stopped after the rounds might never have one fall due during the race.
  const auto until = std::chrono::steady_clock::now() + 7s;
  std::size_t inserted = 0, lost = 0;
  for (int round = 0; round < kRounds || std::chrono::steady_clock::now() < until; ++round) {
    // Rounds lie 10 s apart in stamped time. Round 0 deletes at 1000 and puts at 1001 to 1003;
    // round 1 deletes at 1010, later than all of those, so each round's puts are newer than every
    // delete issued so far.
    const std::uint64_t at = 1000 + 10 * static_cast<std::uint64_t>(round);
    std::vector<std::future<Result<InsertionOutcome>>> puts, deletes;
    // The other writer, meanwhile
    auto foreign = std::async(std::launch::async, [&] {
      std::string lines;
      for (int k = 0; k < kKeys; ++k) {
        // In round 0 the foreign points lie at 996, 1005 and 1006 s, given in nanoseconds: one
        // older than the storage's points and two newer. The third carries kind=PUT and a value
        // but no timestamp field.
        lines += fmt::format(
            "race/k{0},host=gw value=\"old\" {1}\nrace/k{0},host=gw value=\"new\" {2}\n"
            "race/k{0},kind=PUT value=\"incomplete\" {3}\n",
            k, (at - 4) * 1'000'000'000, (at + 5) * 1'000'000'000, (at + 6) * 1'000'000'000);
      }
      return testing::post_to_server(s, "/write?precision=ns&db=" + db, lines).status;
    });
    // And a reader of the newest values
    auto reader = std::make_shared<PayloadSink>();
    // Runs while the puts and deletes are in flight, so what it returns isn't fixed; only the
    // foreign values are ruled out below.
    auto read = boost::asio::co_spawn(
        host.io, st.on_query(Query(*Selector::parse("race/**"), reader)), boost::asio::use_future);
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = fmt::format("race/k{}", k);
      // The delete is started between the puts of its key, so that it meets puts both ahead of it
      // and behind it.
      puts.push_back(start(put(key, fmt::format("{}.1", round), stamp(at + 1))));
      deletes.push_back(start(del(key, stamp(at))));
      puts.push_back(start(put(key, fmt::format("{}.2", round), stamp(at + 2))));
      puts.push_back(start(put(key, fmt::format("{}.3", round), stamp(at + 3))));
    }
    // InfluxDB answers a successful write with 204 and no body.
    ASSERT_EQ(foreign.get(), 204u);
    ASSERT_TRUE(ok(read.get()));
    for (const auto& payload : reader->replies()) {
      EXPECT_NE(payload, "old");
      EXPECT_NE(payload, "new");
      EXPECT_NE(payload, "incomplete");
    }
    for (auto& d : deletes) {
      // A future can be read once, hence the local copy of its result.
      auto r = d.get();
      ASSERT_TRUE(ok(r));
      EXPECT_EQ(*r, InsertionOutcome::Deleted);
    }
    for (auto& p : puts) {
      auto r = p.get();
      ASSERT_TRUE(ok(r));
      // All three puts are newer than `at`, so whichever side of the delete they run on, Outdated
      // would be wrong.
      ASSERT_EQ(*r, InsertionOutcome::Inserted);
      ++inserted;
    }
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = fmt::format("race/k{}", k);
      // Read back after all the futures are done. Only this round's payloads are looked for, as
      // the next delete is meant to remove them.
      std::set<std::string> held;
      for (auto& row : server.rows<OrmixPoint>(
               db, "SELECT * FROM " + quote_identifier(key) + " WHERE \"kind\"='PUT'")) {
        held.insert(row.value);
      }
      for (int p = 1; p <= 3; ++p) {
        const std::string payload = fmt::format("{}.{}", round, p);
        if (held.contains(payload)) continue;
        // Counts each loss but reports the first five only; the total is checked at the end.
        if (lost++ < 5) ADD_FAILURE() << "the Inserted put " << key << "=" << payload << " is lost";
      }
      // Every point of the other writer stays: the deletes remove the storage's only
      const auto others = server.rows<ForeignRow>(
          db, "SELECT \"value\" FROM " + quote_identifier(key) + " WHERE \"host\"='gw'");
      // Each round adds two points tagged host=gw to a key, so after round 2 there are 2 * 3 = 6.
      // The incomplete point also has that tag? No longer once a later delete takes it
      ASSERT_EQ(others.size(), 2 * static_cast<std::size_t>(round + 1)) << key;
    }
    // The newest value of each key is the storage's last put, whatever the other writer's
    // newer points hold (checked now and then: the incomplete point makes the read run four times)
    if (round % 10 != 0) continue;
    auto newest = std::make_shared<PayloadSink>();
    ASSERT_TRUE(ok(block(st.on_query(Query(*Selector::parse("race/**"), newest)))));
    // The keys share the same expected payload, so the order of the replies doesn't matter, while
    // a missing or extra reply changes the length.
    EXPECT_EQ(newest->replies(), std::vector<std::string>(kKeys, fmt::format("{}.3", round)));
  }
  std::printf("race: %zu Inserted puts, %zu lost (deletion_lookup %s)\n", inserted, lost,
              GetParam());
  EXPECT_EQ(lost, 0u);
}

// The parameter becomes the suffix of the test's name, so a failure shows which lookup mode it
// belongs to.
INSTANTIATE_TEST_SUITE_P(DeletionLookup, PutDeleteRaceServerTest,
                         ::testing::Values("cached", "always"),
                         [](const auto& info) { return std::string(info.param); });

// Eight callers over three keys, one sample in five a delete at the caller's clock and every put
// a little older than its clock, for longer than the drop delay: a put older than a delete of its
// key that ended before the put began, less than the delay before it, is Outdated, whatever
// the earlier deletes' drops do meanwhile. With each `deletion_lookup` (the parameter).
class RepeatedDeleteRaceServerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RepeatedDeleteRaceServerTest, NoPutOlderThanAStandingDeleteIsInserted) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  auto storage = server.storage({{"db", unique_name("redelete")},
                                 {"create_db", true},
                                 {"on_closure", "drop_db"},
                                 {"deletion_lookup", GetParam()}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  auto& st = **storage;
  HostExecutor host(4);
  using Clock = std::chrono::steady_clock;
  constexpr int kKeys = 3;
  // The deletes that ended, per key: their timestamp and when they ended.
  struct Ended {
    Timestamp ts;
    Clock::time_point at;
  };
  std::mutex mutex;
  std::vector<std::vector<Ended>> ended(kKeys);
  std::atomic<std::size_t> puts{0}, wrong{0}, failed{0};
  const auto until = Clock::now() + 9s;
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c));
      while (Clock::now() < until) {
        const int k = static_cast<int>(random() % kKeys);
        const std::string key = fmt::format("k{}", k);
        const auto wall = std::chrono::system_clock::now();
        if (random() % 5 == 0) {
          const Timestamp ts = reception_timestamp_at(wall);
          auto r =
              boost::asio::co_spawn(host.io, st.on_sample(del(key, ts)), boost::asio::use_future)
                  .get();
          if (!r) {
            ++failed;
            continue;
          }
          std::lock_guard lock(mutex);
          ended[k].push_back({ts, Clock::now()});
          continue;
        }
        const Timestamp ts =
            reception_timestamp_at(wall - std::chrono::milliseconds(random() % 40));
        // The newest delete that ended within the delay, less a margin
        std::optional<Timestamp> standing;
        {
          std::lock_guard lock(mutex);
          const auto since = Clock::now() - 4500ms;
          for (const Ended& e : ended[k]) {
            if (e.at >= since && (!standing || *standing < e.ts)) standing = e.ts;
          }
        }
        auto r =
            boost::asio::co_spawn(host.io, st.on_sample(put(key, "v", ts)), boost::asio::use_future)
                .get();
        if (!r) {
          ++failed;
          continue;
        }
        ++puts;
        if (standing && ts < *standing && *r == InsertionOutcome::Inserted) ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  std::printf("repeated deletes: %zu puts, %zu wrongly Inserted (deletion_lookup %s)\n",
              puts.load(), wrong.load(), GetParam());
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_GT(puts.load(), 100u);
  EXPECT_EQ(wrong.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(DeletionLookup, RepeatedDeleteRaceServerTest,
                         ::testing::Values("cached", "always"),
                         [](const auto& info) { return std::string(info.param); });

// The payloads of the puts stored in `key`.
std::multiset<std::string> stored_values(Server& server, const std::string& db,
                                         const std::string& key) {
  // A multiset, so that a value stored twice doesn't pass for one stored once.
  std::multiset<std::string> out;
  for (auto& row : server.rows<OrmixPoint>(
           db, "SELECT * FROM " + quote_identifier(key) + " WHERE \"kind\"='PUT'")) {
    out.insert(row.value);
  }
  return out;
}

// Many puts at once on several keys, their lookups and writes coalesced: each gets its own
// outcome (Outdated for those older than their key's delete), and exactly the Inserted ones
// are stored, each with its own value.
TEST(StorageConcurrencyServerTest, ConcurrentPutsGetEachTheirOwnOutcome) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  // Left on the throwaway server: dropping it would fail the deletes of other tests
  // ("engine is closed").
  const std::string db = unique_name("coalesced");
  auto storage = server.storage({{"db", db}, {"create_db", true}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  auto& st = **storage;
  constexpr int kDeleted = 4, kFresh = 8, kPuts = 12;
  // Each deleted key held a point, older than its delete, which the delete removes.
  for (int k = 0; k < kDeleted; ++k) {
    // A put at 300 and a delete at 500 leave each of these keys with a marker at 500, which
    // decides the outcomes below.
    const std::string key = fmt::format("old/k{}", k);
    ASSERT_TRUE(ok(block(st.on_sample(put(key, "gone", stamp(300))))));
    ASSERT_TRUE(ok(block(st.on_sample(del(key, stamp(500))))));
  }

  HostExecutor host(4);
  struct Expected {
    std::string key, value;
    InsertionOutcome outcome;
  };
  // 12 rounds of 8 fresh and 4 deleted keys make 144 puts. Of the 48 to deleted keys, the 24 of
  // the even rounds are to be Outdated, which leaves 120 to be Inserted.
  std::vector<Expected> expected;
  for (int round = 0; round < kPuts; ++round) {
    for (int k = 0; k < kFresh; ++k) {
      expected.push_back(
          {fmt::format("new/k{}", k), fmt::format("{}:{}", k, round), InsertionOutcome::Inserted});
    }
    for (int k = 0; k < kDeleted; ++k) {
      const bool older = round % 2 == 0;
      expected.push_back({fmt::format("old/k{}", k), fmt::format("old{}:{}", k, round),
                          older ? InsertionOutcome::Outdated : InsertionOutcome::Inserted});
    }
  }
  std::vector<std::future<Result<InsertionOutcome>>> outcomes;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    // 400 is before the deletes at 500 and 600 after them. The index serves as the fraction, which
    // keeps the points of a key apart: they are at least 12 units, about 2.8 ns, from one another,
    // so none overwrites another on the server.
    const std::uint64_t at = e.outcome == InsertionOutcome::Outdated ? 400 : 600;
    outcomes.push_back(boost::asio::co_spawn(
        host.io, st.on_sample(put(e.key, e.value, stamp(at, static_cast<std::uint32_t>(i)))),
        boost::asio::use_future));
  }
  std::map<std::string, std::multiset<std::string>> inserted;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].key + "=" + expected[i].value);
    auto r = outcomes[i].get();
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(*r, expected[i].outcome);
    // The bare access creates an empty entry, so a key that had no Inserted put would still be
    // checked, and be expected to hold nothing.
    inserted[expected[i].key];
    if (expected[i].outcome == InsertionOutcome::Inserted) {
      inserted[expected[i].key].insert(expected[i].value);
    }
  }
  for (const auto& [key, values] : inserted) {
    // Compares the whole content of the key: a lost put, an Outdated one that was stored or a
    // value written to the wrong key all show up here.
    EXPECT_EQ(stored_values(server, db, key), values) << key;
  }
}

// Many puts at once on several keys with a `numeric_field`, numbers and texts mixed, while
// queries read those keys: the coalesced writes give each number's point its own float field
// and no other point one, and the readers, which never read the field, answer every point
// whole.
TEST(StorageConcurrencyServerTest, CoalescedPutsCarryEachTheirOwnNumber) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("numbers");
  auto storage = server.storage({{"db", db}, {"create_db", true}, {"numeric_field", "number"}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  auto& st = **storage;

  HostExecutor host(4);
  constexpr int kKeys = 4, kPuts = 48, kReads = 8;
  // Payload i: a number in one of several forms, or a text
  const auto payload = [](int i) {
    switch (i % 4) {
      case 0: return fmt::format("{}", i);
      case 1: return fmt::format("-{}.25", i);
      case 2: return fmt::format("{}e-1", i);
      default: return fmt::format("t{}", i);
    }
  };
  std::vector<std::future<Result<InsertionOutcome>>> puts;
  std::vector<std::future<Result<void>>> reads;
  std::vector<std::shared_ptr<PayloadSink>> sinks;
  // The open time range asks for the points of all times; without it a query answers the newest
  // value of each key.
  const auto selector = Selector::parse("num/**?_time=[..]");
  ASSERT_TRUE(selector.has_value());
  for (int i = 0; i < kPuts; ++i) {
    // The key and the form of the payload both follow i modulo 4, so num/k3 gets the texts and the
    // other three keys get one form of number each.
    const std::string key = fmt::format("num/k{}", i % kKeys);
    puts.push_back(boost::asio::co_spawn(
        host.io, st.on_sample(put(key, payload(i), stamp(600 + i))), boost::asio::use_future));
    // 48 / 8 = 6, so a query starts with every sixth put, from i = 0 to i = 42.
    if (i % (kPuts / kReads) == 0) {
      sinks.push_back(std::make_shared<PayloadSink>());
      reads.push_back(boost::asio::co_spawn(host.io, st.on_query(Query(*selector, sinks.back())),
                                            boost::asio::use_future));
    }
  }
  std::multiset<std::string> all;
  for (int i = 0; i < kPuts; ++i) {
    auto r = puts[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(ok(r));
    EXPECT_EQ(*r, InsertionOutcome::Inserted);
    all.insert(payload(i));
  }
  for (std::size_t r = 0; r < reads.size(); ++r) {
    ASSERT_TRUE(ok(reads[r].get()));
    // These queries ran beside the puts and may have seen any part of them, so just the wholeness
    // of each value is checked, not their number.
    for (const std::string& value : sinks[r]->replies()) EXPECT_TRUE(all.contains(value)) << value;
  }

  auto after = std::make_shared<PayloadSink>();
  ASSERT_TRUE(ok(block(st.on_query(Query(*selector, after)))));
  const auto replies = after->replies();
  // With all the puts done, a last query must return each payload exactly once.
  EXPECT_EQ(std::multiset<std::string>(replies.begin(), replies.end()), all);
  // Each point holds the number of its own payload, or no number
  const Json series =
      host::testing_support::influx_series(s, R"(SELECT "number", "value" FROM /^num\//)", db);
  ASSERT_EQ(series.size(), static_cast<std::size_t>(kKeys)) << series.dump();
  std::size_t points = 0;
  for (const Json& one : series) {
    // A row holds the time, then the selected columns in order: row[1] is the number and row[2]
    // the payload text.
    for (const Json& row : one["values"]) {
      ++points;
      const std::string value = row[2].get<std::string>();
      SCOPED_TRACE(value);
      if (value.starts_with('t')) {
        EXPECT_TRUE(row[1].is_null()) << row.dump();
      } else {
        // The stored number must equal the one the payload spells: "6e-1" is 0.6. A number taken
        // from another point of the same request would differ.
        EXPECT_EQ(row[1], std::stod(value)) << row.dump();
      }
    }
  }
  // Guards against the loop above passing because rows were missing.
  EXPECT_EQ(points, static_cast<std::size_t>(kPuts));
}

// A point whose `value` field conflicts with the type that a foreign point gave that field in
// its measurement: the server refuses it and keeps the others of its request. Only that put
// fails, with the very text it has alone; the others are Inserted and stored.
TEST(StorageConcurrencyServerTest, APartialWriteFailsOnlyItsOwnPut) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  // Left on the throwaway server: dropping it would fail the deletes of other tests
  // ("engine is closed").
  const std::string db = unique_name("partial");
  auto storage = server.storage({{"db", db}, {"create_db", true}});
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  auto& st = **storage;
  auto foreign = block(server.client(db).write_point(
      influx::WritePoint(influx::TimePrecision::Nanoseconds, 1, "conflict")
          .push_field("value", std::int64_t{1})));
  ASSERT_TRUE(foreign.has_value()) << foreign.error().to_string();

  HostExecutor host(4);
  constexpr int kKeys = 24;
  const auto key = [](int k) {
    return k == kKeys / 2 ? std::string("conflict") : fmt::format("fine/k{}", k);
  };
  // Puts value `prefix`k to each key k at once; their outcomes in order of k
  const auto put_all = [&](const char* prefix, Timestamp ts) {
    std::vector<std::future<Result<InsertionOutcome>>> outcomes;
    for (int k = 0; k < kKeys; ++k) {
      outcomes.push_back(boost::asio::co_spawn(
          host.io, st.on_sample(put(key(k), fmt::format("{}{}", prefix, k), ts)),
          boost::asio::use_future));
    }
    std::vector<Result<InsertionOutcome>> results;
    for (auto& f : outcomes) results.push_back(f.get());
    return results;
  };
  // Only the conflicting put failed, with `message`; each other key holds `values`(k)
  const auto check = [&](const std::vector<Result<InsertionOutcome>>& results,
                         const std::string& message, auto values) {
    for (int k = 0; k < kKeys; ++k) {
      SCOPED_TRACE(key(k));
      const auto& r = results[k];
      if (k == kKeys / 2) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), message);
        continue;
      }
      ASSERT_TRUE(ok(r));
      EXPECT_EQ(*r, InsertionOutcome::Inserted);
      EXPECT_EQ(stored_values(server, db, key(k)), values(k));
    }
  };
  const auto results = put_all("v", stamp(100));
  // The same put once the others are done: alone in its requests.
  auto alone = block(st.on_sample(put("conflict", "alone", stamp(100))));
  ASSERT_FALSE(alone.has_value());
  const std::string message = alone.error().to_string();
  EXPECT_TRUE(message.starts_with("Failed to put Value for conflict in InfluxDb storage : "))
      << message;
  EXPECT_NE(message.find("field type conflict"), std::string::npos) << message;
  check(results, alone.error().message(),
        [](int k) { return std::multiset<std::string>{fmt::format("v{}", k)}; });
  // Refused alone, the key's next puts go alone for a while, beside the requests of the others:
  // the same outcomes again.
  check(put_all("w", stamp(200)), alone.error().message(), [](int k) {
    return std::multiset<std::string>{fmt::format("v{}", k), fmt::format("w{}", k)};
  });
}

TEST(StorageClosureServerTest, PoliciesApplyOnDestruction) {
  // A server of its own, because one of the policies drops a database, which can fail deletes that
  // other tests run on a shared server.
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, false);
  Server server(s);
  struct {
    const char* policy;
    bool db_kept;
    bool series_kept;
  } cases[] = {{"do_nothing", true, true}, {"drop_series", true, false}, {"drop_db", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    const std::string db = unique_name(c.policy);
    auto storage = server.storage({{"db", db}, {"create_db", true}, {"on_closure", c.policy}});
    ASSERT_TRUE(storage.has_value());
    ASSERT_TRUE(ok(block((*storage)->on_sample(put("k", "v", stamp(100))))));
    // Captures from after the put on, so the first debug message must be the one that the
    // destructor logs.
    testing::LogCapture logs(log::plugin());
    storage->reset();
    EXPECT_EQ(server.has_database(db), c.db_kept);
    // A dropped database has no measurements to list, so the series are checked only when it was
    // kept.
    if (c.db_kept) {
      EXPECT_EQ(!server.measurements(db).empty(), c.series_kept);
    }
    auto debug = logs.messages(spdlog::level::debug);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(), "Closing InfluxDB storage");
  }
}

TEST(StorageClosureServerTest, DestroyedFromASingleThreadedHostExecutor) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, false);
  Server server(s);
  const std::string db = unique_name("host");
  auto storage = server.storage({{"db", db}, {"create_db", true}, {"on_closure", "drop_db"}});
  ASSERT_TRUE(storage.has_value());
  // Shared, so that the coroutine below can be the one that gives up the last reference.
  std::shared_ptr<Storage> shared = std::move(*storage);
  boost::asio::io_context host;  // the host's only executor thread is this one
  bool done = false;
  boost::asio::co_spawn(
      host,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await shared->on_sample(put("k", "v", stamp(100)));
        EXPECT_TRUE(r.has_value());
        // The destructor blocks this thread, the only one that runs `host`. It can finish because
        // the closure's request runs on the plug-in's runtime; one that needed `host` to make
        // progress would wait forever.
        shared.reset();  // closure runs here, inside the host's executor
        done = true;
      },
      boost::asio::detached);
  // Returns as soon as the coroutine is done, or after 60 s if it is left suspended, in which case
  // `done` is still false.
  host.run_for(60s);
  EXPECT_TRUE(done);
  EXPECT_FALSE(server.has_database(db));
}

TEST(StorageFailureServerTest, UnreachableServerGivesTheStepsMessages) {
  ORMIX_REQUIRE_SERVER(s, testing::plain_server);
  Server server(s);
  const std::string db = unique_name("unreachable");
  server.run("CREATE DATABASE " + quote_identifier(db));
  // A storage whose clients point to a closed port.
  StorageConfig config{"s", *OwnedKeyExpr::try_from("**"), std::nullopt, "influxdb",
                       Json{{"db", db}}};
  // Nothing is expected to listen on port 1 of the local machine, so each request fails while
  // connecting.
  influx::InfluxDbClient dead(Runtime::instance().executor(), "http://127.0.0.1:1", db);
  testing::LogCapture logs(log::plugin());
  {
    // Built directly, because create_storage would already fail at its check for the database. The
    // block ends the storage's life before the log is read.
    InfluxDbStorage st(config, dead, dead, OnClosure::DropDb);
    // A put asks for the deletion time first, so it fails with the lookup's message and not with
    // that of the write.
    auto p = block(st.on_sample(put("m", "v", stamp(1))));
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().to_string().starts_with(
        "Failed to get latest timestamp for deletion of measurement m : connection error: "))
        << p.error().to_string();
    // A delete makes no lookup: its first request is the one that removes the points, and that is
    // the message it gives.
    auto d = block(st.on_sample(del("m", stamp(1))));
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().to_string().starts_with(
        "Failed to delete points for measurement 'm' from InfluxDb storage : connection error: "));
  }
  auto errors = logs.messages(spdlog::level::err);
  // One error, from the destructor's failed drop. The failed put and delete are returned to the
  // caller, not logged as errors.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("Failed to drop InfluxDb database '" + db + "' : connection error: "))
      << errors[0];
}

}  // namespace
}  // namespace ormix::plugin
