// The storage manager with the real, dlopen'd plug-in on a live InfluxDB server.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <set>
#include <thread>

#include "host/storage_manager.h"
#include "model/value.h"
#include "testing/server.h"
#include "testing/server_test_support.h"

namespace ormix::host {
namespace {

using namespace testing_support;

Sample put_sample(std::string key, std::string value) {
  return Sample{.key_expr = *KeyExpr::try_from(std::move(key)),
                .value = Value(ZBuf::from_string(value), Encoding(KnownEncoding::TextPlain))};
}

// A configuration of one volume on `server` and, for each (name, key expression), a storage in
// a database of its own, named in `databases`, with the closure policy `on_closure`.
HostConfig config_for(const testing::InfluxServer& server,
                      std::vector<std::pair<std::string, std::string>> storages,
                      const std::string& on_closure, std::vector<std::string>& databases) {
  Json storage_entries = Json::object();
  for (const auto& [name, key_expr] : storages) {
    databases.push_back(unique_name(name));
    storage_entries[name] = {{"key_expr", key_expr},
                             {"volume",
                              {{"id", "influxdb"},
                               {"db", databases.back()},
                               {"create_db", true},
                               {"on_closure", on_closure}}}};
  }
  Json config = {{"volumes", {{"influxdb", {{"url", server.url}}}}}, {"storages", storage_entries}};
  auto parsed = parse_host_config(config.dump(), "test");
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return std::move(*parsed);
}

// Hands every sample of `samples` to the manager at once, each stamped from its clock when
// `stamp`, and waits for them all; returns how many were Inserted in the one storage serving
// them.
int put_all_at_once(StorageManager& m, std::vector<Sample> samples, bool stamp) {
  const int total = static_cast<int>(samples.size());
  std::atomic<int> inserted{0};
  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (Sample& sample : samples) {
    boost::asio::co_spawn(
        m.executor(),
        [&, sample = std::move(sample)]() mutable -> boost::asio::awaitable<void> {
          auto r = co_await m.on_sample(std::move(sample), stamp);
          if (r && r->size() == 1 && (*r)[0].result &&
              *(*r)[0].result == InsertionOutcome::Inserted) {
            ++inserted;
          }
          if (++done == total) all_done.set_value();
        },
        boost::asio::detached);
  }
  if (total > 0) all_done.get_future().wait();
  return inserted.load();
}

TEST(StorageManagerServerTest, RoutesStoresAnswersAndDropsOnASingleThread) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, false);
  std::vector<std::string> databases;
  HostConfig config =
      config_for(server, {{"all", "demo/**"}, {"narrow", "demo/a/**"}}, "drop_db", databases);
  auto manager =
      StorageManager::start(config, testing::plugin_path(), ManagerOptions{.threads = 1});
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;
  for (const std::string& db : databases) EXPECT_TRUE(has_database(server, db)) << db;

  // A put reaches every storage that includes its key
  auto both = m.run(m.on_sample(put_sample("demo/a/x", "1")));
  ASSERT_TRUE(both) << both.error().to_string();
  ASSERT_EQ(both->size(), 2u);
  for (const auto& r : *both) {
    SCOPED_TRACE(r.storage);
    ASSERT_TRUE(r.result) << r.result.error().to_string();
    EXPECT_EQ(*r.result, InsertionOutcome::Inserted);
  }
  auto one = m.run(m.on_sample(put_sample("demo/b", "2")));
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].storage, "all");

  // A query gathers the replies of every storage that intersects it
  std::vector<std::string> replies;
  auto answered = m.run(m.query(*Selector::parse("demo/**"), [&](Sample s) {
    replies.push_back(
        fmt::format("{}={}", s.key_expr.as_str(), s.value.payload.contiguous().as_string_view()));
    return true;
  }));
  ASSERT_TRUE(answered) << answered.error().to_string();
  for (const auto& r : *answered) EXPECT_TRUE(r.result) << r.result.error().to_string();
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{"demo/a/x=1", "demo/a/x=1", "demo/b=2"}));

  auto entries = m.run(m.entries("narrow"));
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_TRUE((*entries)[0].result);
  ASSERT_EQ((*entries)[0].result->size(), 1u);
  EXPECT_EQ((*entries)[0].result->front().first.as_str(), "demo/a/x");

  // Closing destroys the storages on the manager's only thread, which drops their databases
  m.close();
  for (const std::string& db : databases) {
    SCOPED_TRACE(db);
    EXPECT_FALSE(has_database(server, db));
  }
}

TEST(StorageManagerServerTest, ManyOperationsInFlightAtOnce) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, server, false);
  std::vector<std::string> databases;
  HostConfig config = config_for(server, {{"s", "**"}}, "drop_db", databases);
  auto manager =
      StorageManager::start(config, testing::plugin_path(), ManagerOptions{.threads = 4});
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;

  constexpr int kPuts = 32;
  std::vector<Sample> samples;
  for (int i = 0; i < kPuts; ++i) samples.push_back(put_sample(fmt::format("many/{}", i), "v"));
  EXPECT_EQ(put_all_at_once(m, std::move(samples), /*stamp=*/true), kPuts);

  auto entries = m.run(m.entries());
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_TRUE((*entries)[0].result) << (*entries)[0].result.error().to_string();
  EXPECT_EQ((*entries)[0].result->size(), static_cast<std::size_t>(kPuts));
}

// Samples of one key stamped by the manager's clock from many threads at once, as concurrent
// puts of one host are: each keeps its own point, none shares another's nanosecond.
TEST(StorageManagerServerTest, ConcurrentlyStampedPutsOfOneKeyKeepEveryPoint) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  std::vector<std::string> databases;
  HostConfig config = config_for(server, {{"s", "**"}}, "do_nothing", databases);
  auto manager =
      StorageManager::start(config, testing::plugin_path(), ManagerOptions{.threads = 4});
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;

  // Stamp them all from 16 threads at once
  constexpr int kThreads = 16;
  constexpr int kPerThread = 125;
  std::vector<std::vector<Timestamp>> stamps(kThreads);
  {
    std::vector<std::thread> threads;
    for (auto& mine : stamps) {
      threads.emplace_back([&m, &mine] {
        for (int i = 0; i < kPerThread; ++i) mine.push_back(m.clock().new_timestamp());
      });
    }
    for (auto& thread : threads) thread.join();
  }

  // Put them all at once, each with its own value
  constexpr int kPuts = kThreads * kPerThread;
  std::vector<Sample> samples;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      samples.push_back(put_sample("one/key", fmt::format("{}-{}", t, i)));
      samples.back().timestamp = stamps[t][i];
    }
  }
  EXPECT_EQ(put_all_at_once(m, std::move(samples), /*stamp=*/false), kPuts);

  std::set<std::string> values;
  auto answered = m.run(m.query(*Selector::parse("one/key?_time=[..]"), [&](Sample s) {
    values.insert(std::string(s.value.payload.contiguous().as_string_view()));
    return true;
  }));
  ASSERT_TRUE(answered) << answered.error().to_string();
  for (const auto& r : *answered) EXPECT_TRUE(r.result) << r.result.error().to_string();
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kPuts)) << "points were lost";
}

}  // namespace
}  // namespace ormix::host
