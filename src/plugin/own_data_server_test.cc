// A storage touches only its own data, with the accounts configured, against the live servers:
// the volume's account for a storage without one, the server's own text in refusals, other
// writers' points in its measurements (newer ones, ones with its tag but not its fields), its
// deletes and its drop_series closure beside other storages and writers, storages sharing a
// database, and the warning when two would share measurements.
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/log.h"
#include "plugin/statements.h"
#include "plugin/storage.h"
#include "testing/eventually.h"
#include "testing/live_test_support.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

using namespace std::chrono_literals;
using live::answer;
using live::block;
using live::delete_sample;
using live::message_of;
using live::put_sample;
using live::run_statement;
using live::stamp_ms;
using live::unique_name;
using live::write_lines;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A storage named `name` on `key_expr` of `volume`, relative to `prefix` when given.
Result<std::unique_ptr<Storage>> storage_on(Volume& volume, const std::string& key_expr,
                                            Json properties, std::optional<std::string> prefix = {},
                                            std::string name = "s") {
  StorageConfig config{std::move(name), *OwnedKeyExpr::try_from(key_expr), std::nullopt, "influxdb",
                       std::move(properties)};
  if (prefix) config.strip_prefix = *OwnedKeyExpr::try_from(*prefix);
  return block(volume.create_storage(std::move(config)));
}

// The keys and payloads that a query on `selector` replies, in the order received.
std::vector<std::string> replied(Storage& storage, std::string_view selector) {
  auto got = answer(storage, selector);
  EXPECT_TRUE(got.result.has_value()) << got.result.error().to_string();
  std::vector<std::string> out;
  for (const auto& r : got.replies) out.push_back(r.key + "=" + r.payload);
  return out;
}

// The keys that the storage lists, one per point.
std::vector<std::string> listed(Storage& storage) {
  auto entries = block(storage.get_all_entries());
  EXPECT_TRUE(entries.has_value()) << entries.error().to_string();
  std::vector<std::string> out;
  if (entries) {
    for (const auto& [key, ts] : *entries) out.emplace_back(key.as_str());
  }
  return out;
}

// The series keys of `db` ("measurement,tag=value"), from the text of SHOW SERIES (whose
// series has no name), each a one-element row.
std::vector<std::string> series_of(const testing::InfluxServer& server, const std::string& db) {
  auto text = block(live::admin_client(server, db).run_query("SHOW SERIES"));
  EXPECT_TRUE(text.has_value()) << text.error().to_string();
  std::vector<std::string> out;
  if (!text) return out;
  const std::regex row(R"re([\[,]\["([^"]*)"\])re");  // not the columns' ["key"]
  for (std::sregex_iterator it(text->begin(), text->end(), row), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// Nanoseconds of stamp_ms(millis).
std::uint64_t ns_of(std::uint64_t millis) { return (1704067200000 + millis) * 1'000'000; }

// A storage without an account of its own reads and writes with the volume's account, on a
// server with authentication; one with its own account uses that one.
TEST(OwnDataServerTest, StorageWithoutAnAccountUsesTheVolumes) {
  ORMIX_REQUIRE_SERVER(server, testing::auth_server);
  auto volume = live::make_volume(server);
  ASSERT_TRUE(volume) << volume.error().to_string();
  const std::string db = unique_name("volume_account");
  const std::string writer = unique_name("writer");
  run_statement(server, "CREATE DATABASE " + quote_identifier(db));
  run_statement(server, "CREATE USER " + quote_identifier(writer) + " WITH PASSWORD 'pw'");
  run_statement(server, "GRANT ALL ON " + quote_identifier(db) + " TO " + quote_identifier(writer));
  const struct {
    const char* name;
    Json properties;
  } cases[] = {
      {"no account of its own", {{"db", db}}},
      {"its own account", {{"db", db}, {"private", {{"username", writer}, {"password", "pw"}}}}},
      {"a new database, no account", {{"db", unique_name("created")}, {"create_db", true}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = storage_on(**volume, "**", c.properties);
    ASSERT_TRUE(storage) << storage.error().to_string();
    const std::string key = fmt::format("plant/line{}/temp", n++);
    auto put = block((*storage)->on_sample(put_sample(key, "21.5", stamp_ms(1))));
    ASSERT_EQ(put, InsertionOutcome::Inserted) << message_of(put);
    EXPECT_THAT(replied(**storage, key), ElementsAre(key + "=21.5"));
    auto deleted = block((*storage)->on_sample(delete_sample(key, stamp_ms(2))));
    EXPECT_EQ(deleted, InsertionOutcome::Deleted) << message_of(deleted);
  }
  run_statement(server, "DROP USER " + quote_identifier(writer));
}

// Refusals of the server (403) keep their fixed text and add the server's own; an account that
// is no administrator is told that it may not create databases.
TEST(OwnDataServerTest, RefusalsCarryTheServersText) {
  ORMIX_REQUIRE_SERVER(server, testing::auth_server);
  auto volume = live::make_volume(server);
  ASSERT_TRUE(volume) << volume.error().to_string();
  const std::string db = unique_name("refusals");
  const std::string reader = unique_name("reader");
  run_statement(server, "CREATE DATABASE " + quote_identifier(db));
  run_statement(server, "CREATE USER " + quote_identifier(reader) + " WITH PASSWORD 'pw'");
  run_statement(server,
                "GRANT READ ON " + quote_identifier(db) + " TO " + quote_identifier(reader));

  auto storage = storage_on(**volume, "**",
                            {{"db", db}, {"private", {{"username", reader}, {"password", "pw"}}}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  auto put = block((*storage)->on_sample(put_sample("plant/x", "1", stamp_ms(1))));
  EXPECT_EQ(message_of(put),
            fmt::format("Failed to put Value for plant/x in InfluxDb storage : authentication "
                        "error. No or incorrect credentials: \"{}\" user is not authorized to "
                        "write to database \"{}\"",
                        reader, db));

  auto reader_volume = live::make_volume(server.url, reader, "pw");
  ASSERT_TRUE(reader_volume) << reader_volume.error().to_string();
  const std::string missing = unique_name("never_made");
  auto created = storage_on(**reader_volume, "**", {{"db", missing}, {"create_db", true}});
  EXPECT_THAT(message_of(created),
              AllOf(::testing::StartsWith(fmt::format(
                        "Failed to create new InfluxDb database '{}' : authentication error. No "
                        "or incorrect credentials: error authorizing query: {} not authorized",
                        missing, reader)),
                    HasSubstr("(the volume's account may not create databases")));
  run_statement(server, "DROP USER " + quote_identifier(reader));
}

// Another writer's point in the key's measurement, newer than the storage's: without the
// storage's tag it is never read; with the tag but not the storage's fields it is skipped as
// incomplete after the runs, and the storage's newest complete point comes in its place.
TEST(OwnDataServerTest, NewerPointsOfAnotherWriterDoNotHideTheStorages) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto volume = live::make_volume(server);
  ASSERT_TRUE(volume) << volume.error().to_string();
  const std::string db = unique_name("foreign_newer");
  auto storage = storage_on(**volume, "plant/**", {{"db", db}, {"create_db", true}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  const struct {
    const char* name;
    const char* key;
    const char* foreign;  // the other writer's line, before its time
    std::vector<std::string> warnings;
  } cases[] = {
      {"no kind tag", "plant/line1/temp", "plant/line1/temp,host=gw value=\"99\"", {}},
      {"the storage's tag, not its fields",
       "plant/line2/temp",
       "plant/line2/temp,kind=PUT value=\"77\"",
       {"Skipped 1 incomplete point(s) of plant/line2/temp after 4 runs of the query: still being "
        "written, or not this storage's"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = block((*storage)->on_sample(put_sample(c.key, "21.5", stamp_ms(1000))));
    ASSERT_EQ(put, InsertionOutcome::Inserted) << message_of(put);
    ASSERT_EQ(write_lines(server, db, fmt::format("{} {}", c.foreign, ns_of(2000))), 204u);

    testing::LogCapture logs(log::plugin());
    EXPECT_THAT(replied(**storage, c.key), ElementsAre(std::string(c.key) + "=21.5"));
    EXPECT_THAT(logs.messages(spdlog::level::warn), ::testing::ElementsAreArray(c.warnings));
    testing::LogCapture range_logs(log::plugin());
    EXPECT_THAT(replied(**storage, std::string(c.key) + "?_time=[..]"),
                ElementsAre(std::string(c.key) + "=21.5"));
    EXPECT_THAT(range_logs.messages(spdlog::level::warn), ::testing::ElementsAreArray(c.warnings));
  }
}

// A delete removes the storage's points only; the check before the deferred drop sees the
// storage's puts only: another writer's point older than a new put does not hide it (the
// marker stays, so an older put is still refused), and another writer's point alone does not
// keep the marker.
TEST(OwnDataServerTest, DeletesAndDropsTouchOnlyTheStoragesPoints) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto volume = live::make_volume(server);
  ASSERT_TRUE(volume) << volume.error().to_string();
  const std::string db = unique_name("foreign_delete");
  auto storage = storage_on(**volume, "**", {{"db", db}, {"create_db", true}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  Storage& st = **storage;

  for (const char* key : {"line7/x", "line8/x"}) {
    ASSERT_EQ(block(st.on_sample(put_sample(key, "mine", stamp_ms(1000)))),
              InsertionOutcome::Inserted);
  }
  ASSERT_EQ(write_lines(server, db,
                        fmt::format("line7/x,host=gw value=\"theirs\" {}\n"
                                    "line8/x,host=gw value=\"theirs\" {}",
                                    ns_of(1000), ns_of(500))),
            204u);
  for (const char* key : {"line7/x", "line8/x"}) {
    ASSERT_EQ(block(st.on_sample(delete_sample(key, stamp_ms(5000)))), InsertionOutcome::Deleted);
    EXPECT_THAT(replied(st, std::string(key) + "?_time=[..]"), IsEmpty()) << key;
  }
  // After the delete: another writer's point, then a put of the storage on line7/x only
  ASSERT_EQ(write_lines(server, db,
                        fmt::format("line7/x,host=gw value=\"later\" {}\n"
                                    "line8/x,host=gw value=\"later\" {}",
                                    ns_of(6000), ns_of(6000))),
            204u);
  ASSERT_EQ(block(st.on_sample(put_sample("line7/x", "new", stamp_ms(7000)))),
            InsertionOutcome::Inserted);

  // The deferred drops fall due 5 s after their deletes, later on a loaded machine
  std::this_thread::sleep_for(6500ms);
  const auto after_drops = UnorderedElementsAre("line7/x,host=gw", "line7/x,kind=DEL",
                                                "line7/x,kind=PUT", "line8/x,host=gw");
  testing::eventually([&] { return ::testing::Value(series_of(server, db), after_drops); }, 30s,
                      100ms);
  EXPECT_THAT(series_of(server, db), after_drops);
  EXPECT_EQ(block(st.on_sample(put_sample("line7/x", "older", stamp_ms(4000)))),
            InsertionOutcome::Outdated);
  EXPECT_EQ(block(st.on_sample(put_sample("line8/x", "older", stamp_ms(4000)))),
            InsertionOutcome::Inserted);
  auto theirs = block(live::admin_client(server, db)
                          .run_query(R"(SELECT count("value") FROM /^line/ WHERE "host"='gw')"));
  ASSERT_TRUE(theirs) << theirs.error().to_string();
  EXPECT_THAT(
      *theirs,
      HasSubstr(R"("line7/x","columns":["time","count"],"values":[["1970-01-01T00:00:00Z",2]])"));
  EXPECT_THAT(
      *theirs,
      HasSubstr(R"("line8/x","columns":["time","count"],"values":[["1970-01-01T00:00:00Z",2]])"));
}

// The drop_series closure drops the storage's series in the measurements of its keys: not those
// of another storage in the same database (on a key expression whose names the pattern of the
// first could over-select), nor another writer's points, in its measurements or elsewhere.
TEST(OwnDataServerTest, DropSeriesClosureDropsOnlyTheStoragesSeries) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto volume = live::make_volume(server);
  ASSERT_TRUE(volume) << volume.error().to_string();
  const std::string db = unique_name("drop_own");
  auto a = storage_on(**volume, "site-a/**",
                      {{"db", db}, {"create_db", true}, {"on_closure", "drop_series"}},
                      std::nullopt, "a");
  ASSERT_TRUE(a) << a.error().to_string();
  auto b = storage_on(**volume, "site-b/**", {{"db", db}}, std::nullopt, "b");
  ASSERT_TRUE(b) << b.error().to_string();
  auto c = storage_on(**volume, "site-a2/*", {{"db", db}}, std::nullopt, "c");
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_EQ(block((*a)->on_sample(put_sample("site-a/x", "1", stamp_ms(1)))),
            InsertionOutcome::Inserted);
  ASSERT_EQ(block((*a)->on_sample(put_sample("site-a", "1", stamp_ms(1)))),
            InsertionOutcome::Inserted);
  ASSERT_EQ(block((*a)->on_sample(delete_sample("site-a/y", stamp_ms(2)))),
            InsertionOutcome::Deleted);
  ASSERT_EQ(block((*b)->on_sample(put_sample("site-b/y", "2", stamp_ms(1)))),
            InsertionOutcome::Inserted);
  ASSERT_EQ(block((*c)->on_sample(put_sample("site-a2/z", "3", stamp_ms(1)))),
            InsertionOutcome::Inserted);
  ASSERT_EQ(
      write_lines(
          server, db,
          fmt::format("site-a/x,host=gw value=\"f\" {0}\nother,host=gw value=\"o\" {0}", ns_of(1))),
      204u);
  a->reset();
  EXPECT_THAT(series_of(server, db),
              UnorderedElementsAre("other,host=gw", "site-a/x,host=gw", "site-a2/z,kind=PUT",
                                   "site-b/y,kind=PUT"));
}

// Storages with disjoint key expressions in one database reply and list only their own keys,
// whatever the selector, as the host asks every storage whose key expression meets it.
TEST(OwnDataServerTest, StoragesSharingADatabaseAnswerOnlyForTheirKeys) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto volume = live::make_volume(server);
  ASSERT_TRUE(volume) << volume.error().to_string();
  const std::string db = unique_name("shared_db");
  auto a = storage_on(**volume, "site-a/**", {{"db", db}, {"create_db", true}}, std::nullopt, "a");
  ASSERT_TRUE(a) << a.error().to_string();
  auto b = storage_on(**volume, "site-b/**", {{"db", db}}, std::nullopt, "b");
  ASSERT_TRUE(b) << b.error().to_string();
  ASSERT_EQ(block((*a)->on_sample(put_sample("site-a/x", "1", stamp_ms(1)))),
            InsertionOutcome::Inserted);
  ASSERT_EQ(block((*b)->on_sample(put_sample("site-b/y", "2", stamp_ms(1)))),
            InsertionOutcome::Inserted);

  const struct {
    const char* name;
    Storage* storage;
    const char* selector;
    std::vector<std::string> replies;
  } cases[] = {
      {"a: everything", a->get(), "**", {"site-a/x=1"}},
      {"b: everything", b->get(), "**", {"site-b/y=2"}},
      {"a: a wildcard over both", a->get(), "*/*", {"site-a/x=1"}},
      {"a: a range over both", a->get(), "**?_time=[..]", {"site-a/x=1"}},
      {"a: another storage's key", a->get(), "site-b/y", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(replied(*c.storage, c.selector), ::testing::ElementsAreArray(c.replies));
  }
  EXPECT_THAT(listed(**a), ElementsAre("site-a/x"));
  EXPECT_THAT(listed(**b), ElementsAre("site-b/y"));
}

// Creation warns when two storages of the process would keep keys in the same measurements of
// one database, and only then.
TEST(OwnDataServerTest, CreationWarnsWhenStoragesWouldShareMeasurements) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  auto volume = live::make_volume(server);
  ASSERT_TRUE(volume) << volume.error().to_string();
  const std::string db = unique_name("spaces");
  const std::string other_db = unique_name("spaces_other");
  struct StorageSetup {
    const char* key_expr;
    std::optional<std::string> prefix;
    std::string db;
  };
  const struct {
    const char* name;
    StorageSetup first, second;
    bool warns;
  } cases[] = {
      {"prefixes mapping both to the same names", {"a/**", "a", db}, {"b/**", "b", db}, true},
      {"the same key expression", {"x/**", {}, db}, {"x/y", {}, db}, true},
      {"disjoint key expressions", {"site-a/**", {}, db}, {"site-b/**", {}, db}, false},
      {"another database", {"a/**", "a", db}, {"b/**", "b", other_db}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = storage_on(**volume, c.first.key_expr, {{"db", c.first.db}, {"create_db", true}},
                            c.first.prefix, "first");
    ASSERT_TRUE(first) << first.error().to_string();
    testing::LogCapture logs(log::plugin());
    auto second = storage_on(**volume, c.second.key_expr,
                             {{"db", c.second.db}, {"create_db", true}}, c.second.prefix, "second");
    ASSERT_TRUE(second) << second.error().to_string();
    const std::string warning = fmt::format(
        "Storages `first` and `second` both keep their points in database '{}' at {}, and some of "
        "their keys map to the same measurements (after strip_prefix): each would read, delete "
        "and drop the other's points. Keep the measurement names of storages sharing a database "
        "apart (key expressions or prefixes that map to different names), or give each a "
        "database of its own",
        c.second.db, server.url);
    if (c.warns) {
      EXPECT_THAT(logs.messages(spdlog::level::warn), ElementsAre(warning));
    } else {
      EXPECT_THAT(logs.messages(spdlog::level::warn), IsEmpty());
    }
    // Once the first is gone, its measurements are free
    first->reset();
    second->reset();
    testing::LogCapture after(log::plugin());
    auto again =
        storage_on(**volume, c.second.key_expr, {{"db", c.second.db}}, c.second.prefix, "second");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_THAT(after.messages(spdlog::level::warn), IsEmpty());
  }
}

}  // namespace
}  // namespace ormix::plugin
