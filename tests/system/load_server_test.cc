// One storage under load: 64 tasks on the host's kind of executor (four threads) put, delete,
// query and list entries on eight overlapping keys for ten seconds, against a server of the
// test's own. Every operation must complete without error (reads beside a write of the same
// key included), and what the database holds afterwards must agree with the outcomes
// reported: every put reported Inserted is stored, unless a newer delete of its key removed
// it, and no put is Inserted while a newer marker of its key stood on the server all along.
// Runs with each `deletion_lookup`. Prints "load:" lines of figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/live_test_support.h"

namespace ormix::plugin {
namespace {

using namespace live;
using namespace std::chrono_literals;

constexpr int kTasks = 64;
constexpr int kKeys = 8;
constexpr std::size_t kExecutorThreads = 4;

// How long the tasks run: 10 s, or ORMIX_LOAD_SECONDS when that is longer. Deferred drops
// (5 s after a delete) fall due during the run.
std::chrono::milliseconds load_duration() {
  const char* text = std::getenv("ORMIX_LOAD_SECONDS");
  const double seconds = std::max(10.0, text ? std::atof(text) : 0);
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

std::string key_name(int k) { return fmt::format("load/k{}", k); }

// The sample timestamps, in milliseconds: every one distinct, taken in a mostly rising order
// with local disorder, so that some puts arrive after a newer delete of their key.
class TimestampSlots {
 public:
  TimestampSlots(std::size_t count, std::uint64_t seed) : slots_(count) {
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < count; ++i) slots_[i] = 1000 + i;
    constexpr std::size_t kWindow = 64;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      std::swap(slots_[i], slots_[std::min(count - 1, i + rng() % kWindow)]);
    }
  }
  // The next timestamp, or none when all were taken. Thread-safe.
  std::optional<std::uint64_t> next() {
    std::size_t i = next_.fetch_add(1);
    if (i >= slots_.size()) return std::nullopt;
    return slots_[i];
  }

 private:
  std::vector<std::uint64_t> slots_;
  std::atomic<std::size_t> next_{0};
};

enum class Kind { Put, Delete, Query, Entries };

// One operation and what it completed with.
struct Record {
  Kind kind;
  int key = 0;           // puts and deletes
  std::uint64_t ms = 0;  // puts and deletes: the sample's timestamp
  std::string error;     // empty on success
  std::optional<InsertionOutcome> outcome;
  std::vector<Reply> replies;  // queries
  std::string selector;        // queries
  std::chrono::steady_clock::time_point start, end;
};

// The payload of put number `id`.
std::string payload_of(std::size_t task, std::size_t n) { return fmt::format("p{}.{}", task, n); }

boost::asio::awaitable<void> run_task(Storage& storage, TimestampSlots& slots, std::size_t task,
                                      std::uint64_t seed,
                                      std::chrono::steady_clock::time_point until,
                                      std::vector<Record>& records) {
  std::mt19937_64 rng(seed + task);
  const std::string selectors[] = {"load/k{}", "load/*", "load/k{}?_time=[..]",
                                   "load/**?_time=[..]"};
  while (std::chrono::steady_clock::now() < until) {
    const unsigned dice = rng() % 100;
    const int key = static_cast<int>(rng() % kKeys);
    Record r{dice < 55   ? Kind::Put
             : dice < 70 ? Kind::Delete
             : dice < 95 ? Kind::Query
                         : Kind::Entries};
    r.start = std::chrono::steady_clock::now();
    if (r.kind == Kind::Put || r.kind == Kind::Delete) {
      auto ms = slots.next();
      if (!ms) break;
      r.key = key;
      r.ms = *ms;
      Sample sample =
          r.kind == Kind::Put
              ? put_sample(key_name(key), payload_of(task, records.size()), stamp_ms(r.ms))
              : delete_sample(key_name(key), stamp_ms(r.ms));
      auto outcome = co_await storage.on_sample(std::move(sample));
      if (outcome) {
        r.outcome = *outcome;
      } else {
        r.error = outcome.error().to_string();
      }
    } else if (r.kind == Kind::Query) {
      r.selector = fmt::format(fmt::runtime(selectors[rng() % 4]), key);
      auto [query, sink] = make_query(r.selector);
      auto result = co_await storage.on_query(std::move(query));
      if (!result) r.error = result.error().to_string();
      r.replies = sink->replies();
    } else {
      auto entries = co_await storage.get_all_entries();
      if (!entries) r.error = entries.error().to_string();
    }
    r.end = std::chrono::steady_clock::now();
    records.push_back(std::move(r));
  }
}

// The deferred drop of a deleted key's markers falls due this long after its delete.
constexpr auto kDropDelay = 5s;

// The parameter: the storage's `deletion_lookup`.
class LoadServerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LoadServerTest, ConcurrentOperationsOnOverlappingKeysAgreeWithTheDatabase) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/false);
  auto volume = make_volume(s);
  ASSERT_TRUE(volume) << volume.error().to_string();
  auto storage = make_storage(
      **volume,
      {{"db", unique_name("load")}, {"create_db", true}, {"deletion_lookup", GetParam()}});
  ASSERT_TRUE(storage) << storage.error().to_string();

  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  TimestampSlots slots(1 << 20, seed);
  std::vector<std::vector<Record>> records(kTasks);

  // The host's side: an executor of its own, on which the tasks run
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kExecutorThreads; ++i) threads.emplace_back([&io] { io.run(); });
  const auto duration = load_duration();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> running{kTasks};
  std::promise<void> finished;
  for (std::size_t t = 0; t < kTasks; ++t) {
    boost::asio::co_spawn(io, run_task(**storage, slots, t, seed, started + duration, records[t]),
                          [&](std::exception_ptr e) {
                            EXPECT_FALSE(e) << "an exception escaped a task";
                            if (--running == 0) finished.set_value();
                          });
  }
  auto done = finished.get_future();
  if (done.wait_for(duration + 2 * influx::HttpPool::kAnswerTimeout) != std::future_status::ready) {
    ADD_FAILURE() << running.load() << " tasks never finished: a deadlock or a hang";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  work.reset();
  for (auto& thread : threads) thread.join();

  // Every operation completed without error, puts as Inserted or Outdated, deletes as Deleted
  std::map<Kind, std::size_t> counts;
  std::size_t errors = 0, inserted = 0, outdated = 0, replies = 0;
  std::map<std::pair<int, std::string>, const Record*> puts;  // (key, payload)
  std::vector<std::vector<std::uint64_t>> deletes(kKeys);     // delete times by key
  std::vector<std::vector<const Record*>> delete_records(kKeys);
  for (std::size_t t = 0; t < kTasks; ++t) {
    for (std::size_t n = 0; n < records[t].size(); ++n) {
      const Record& r = records[t][n];
      ++counts[r.kind];
      if (!r.error.empty()) {
        if (errors++ < 5) ADD_FAILURE() << "an operation failed: " << r.error;
        continue;
      }
      if (r.kind == Kind::Put) {
        puts[{r.key, payload_of(t, n)}] = &r;
        EXPECT_TRUE(r.outcome == InsertionOutcome::Inserted ||
                    r.outcome == InsertionOutcome::Outdated);
        (r.outcome == InsertionOutcome::Inserted ? inserted : outdated)++;
      } else if (r.kind == Kind::Delete) {
        EXPECT_EQ(r.outcome, InsertionOutcome::Deleted);
        deletes[r.key].push_back(r.ms);
        delete_records[r.key].push_back(&r);
      }
    }
  }
  EXPECT_EQ(errors, 0u);
  auto newer_delete = [&](const Record& put) {
    return std::ranges::any_of(deletes[put.key], [&](std::uint64_t ms) { return ms > put.ms; });
  };
  auto inserted_put = [&](const std::string& key, const std::string& payload) -> const Record* {
    if (!key.starts_with("load/k")) return nullptr;
    auto it = puts.find({std::atoi(key.c_str() + 6), payload});
    if (it == puts.end() || it->second->outcome != InsertionOutcome::Inserted) return nullptr;
    return it->second;
  };

  // A put is outdated only by a newer delete of its key
  for (const auto& [id, put] : puts) {
    if (put->outcome == InsertionOutcome::Outdated) {
      EXPECT_TRUE(newer_delete(*put)) << "put " << id.second << " outdated by no delete";
    }
  }
  // A put is Inserted only when no newer marker of its key stood on the server from its start
  // to its end: that of a delete completed before the put started, while no deferred drop of the
  // key can have fallen due (the drop of any delete of the key removes all its markers), that is
  // up to the end of the put, within five seconds after the first delete of its key
  std::size_t missed = 0;
  for (const auto& [id, put] : puts) {
    if (put->outcome != InsertionOutcome::Inserted) continue;
    const auto& key_deletes = delete_records[put->key];
    const bool drop_due = std::ranges::any_of(
        key_deletes, [&](const Record* d) { return d->end + kDropDelay <= put->end; });
    const bool marked = std::ranges::any_of(
        key_deletes, [&](const Record* d) { return d->ms > put->ms && d->end < put->start; });
    if (marked && !drop_due && missed++ < 5) {
      ADD_FAILURE() << "put " << id.second << " Inserted despite a newer delete before it";
    }
  }
  EXPECT_EQ(missed, 0u);
  // Queries replied only values of their keys that were put and reported Inserted
  for (const auto& task : records) {
    for (const Record& r : task) {
      if (r.kind != Kind::Query) continue;
      replies += r.replies.size();
      const std::string single = r.selector.substr(0, r.selector.find('?'));
      for (const Reply& reply : r.replies) {
        EXPECT_TRUE(single.ends_with("*") || reply.key == single)
            << reply.key << " for " << r.selector;
        EXPECT_NE(inserted_put(reply.key, reply.payload), nullptr)
            << "a query replied " << reply.key << "=" << reply.payload << ", never inserted";
      }
    }
  }

  // The database holds every Inserted put but those that a newer delete removed, and nothing
  // that was not reported Inserted
  Answer stored = answer(**storage, "load/**?_time=[..]");
  ASSERT_TRUE(stored.result) << stored.result.error().to_string();
  std::set<std::pair<std::string, std::string>> held;
  for (const Reply& reply : stored.replies) {
    held.emplace(reply.key, reply.payload);
    EXPECT_NE(inserted_put(reply.key, reply.payload), nullptr)
        << "the database holds " << reply.key << "=" << reply.payload << ", never inserted";
  }
  // (InfluxDB 1.6 may lose a point written to a series while a delete of that series runs; the
  // storage keeps the two apart, so no put may be lost, whatever ran beside it.)
  std::size_t lost = 0;
  for (const auto& [id, put] : puts) {
    if (put->outcome != InsertionOutcome::Inserted || newer_delete(*put)) continue;
    if (held.contains({key_name(id.first), id.second})) continue;
    if (lost++ < 5) {
      ADD_FAILURE() << "put " << key_name(id.first) << "=" << id.second
                    << " was Inserted but is lost";
    }
  }
  EXPECT_EQ(lost, 0u);
  // Every entry is the point of an Inserted put or the marker of a delete
  std::set<std::pair<std::string, std::uint64_t>> written;
  for (const auto& [id, put] : puts) {
    if (put->outcome == InsertionOutcome::Inserted) written.emplace(key_name(id.first), put->ms);
  }
  for (int k = 0; k < kKeys; ++k) {
    for (std::uint64_t ms : deletes[k]) written.emplace(key_name(k), ms);
  }
  auto entries = block((*storage)->get_all_entries());
  ASSERT_TRUE(entries) << entries.error().to_string();
  const u128 base_ns = to_nanos(stamp_ms(0).time());
  for (const auto& [key, ts] : *entries) {
    const auto ms = static_cast<std::uint64_t>((to_nanos(ts.time()) - base_ns + 500000) / 1000000);
    EXPECT_TRUE(written.contains({std::string(key.as_str()), ms}))
        << "an entry " << key.as_str() << " at " << ts.to_string() << " that no operation wrote";
  }

  const std::size_t total =
      counts[Kind::Put] + counts[Kind::Delete] + counts[Kind::Query] + counts[Kind::Entries];
  std::printf(
      "load: %zu operations by %d tasks in %.1f s (%.0f/s): %zu puts (%zu Inserted, %zu Outdated), "
      "%zu deletes, %zu queries (%zu replies), %zu entry listings; %zu errors; %zu values "
      "held, %zu entries; %zu Inserted puts lost, %zu Inserted despite a newer marker "
      "(deletion_lookup %s)\n",
      total, kTasks, elapsed, total / elapsed, counts[Kind::Put], inserted, outdated,
      counts[Kind::Delete], counts[Kind::Query], replies, counts[Kind::Entries], errors,
      held.size(), entries->size(), lost, missed, GetParam());
  EXPECT_GT(counts[Kind::Put], 0u);
  EXPECT_GT(counts[Kind::Delete], 0u);
  EXPECT_GT(counts[Kind::Query], 0u);
}

INSTANTIATE_TEST_SUITE_P(DeletionLookup, LoadServerTest, ::testing::Values("cached", "always"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ormix::plugin
