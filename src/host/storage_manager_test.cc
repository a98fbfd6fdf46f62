// The storage manager with fake volumes and storages: creation, routing, replies, errors and
// destruction order.
#include "host/storage_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "model/value.h"

namespace ormix::host {
namespace {

// What the fakes did, in order, shared by all of them.
struct Journal {
  // Guards the three vectors below, because the storages may run on several threads of the
  // manager. `add` locks it itself and a std::mutex is not recursive, so code that holds the lock
  // must not call `add` or run an operation that journals.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Sample> samples;  // as the storages received them
  // Runs parallel to `samples`: entry i names the storage that received `samples[i]`. Both are
  // appended under one lock, which keeps the indexes matched when storages write concurrently.
  std::vector<std::string> samples_by;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// The key must be a valid key expression, since the result of `try_from` is dereferenced
// unchecked. The timestamp stays unset, which is what lets the manager's stamping show in the
// tests.
Sample put_sample(std::string key, std::string value) {
  return Sample{.key_expr = *KeyExpr::try_from(std::move(key)),
                .value = Value(ZBuf::from_string(value), Encoding(KnownEncoding::TextPlain))};
}

// Copies the bytes into a string of its own, so the result does not depend on the buffer that the
// view points into.
std::string payload_of(const Sample& s) {
  return std::string(s.value.payload.contiguous().as_string_view());
}

// A storage that keeps the samples it receives in the journal, replies to every query with
// the samples of `replies` (each refusal journaled; stopping with the first failure once the
// query is closed, as the plug-in does) and lists one entry per key of `replies`.
class FakeStorage final : public Storage {
 public:
  FakeStorage(std::string name, std::shared_ptr<Journal> journal, std::vector<Sample> replies,
              bool failing)
      : name_(std::move(name)),
        journal_(std::move(journal)),
        replies_(std::move(replies)),
        failing_(failing) {}
  ~FakeStorage() override { journal_->add("destroy storage " + name_); }

  Json get_admin_status() const override { return Json{{"fake", name_}}; }

  Async<InsertionOutcome> on_sample(Sample sample) override {
    // Checked before anything is journaled, so a failing storage leaves no trace in `samples`.
    if (failing_) co_return fail("disk full");
    {
      std::lock_guard lock(journal_->mutex);
      // Copied rather than moved, because `sample.kind` is still read after the block. The block
      // itself ends the lock before the coroutine returns.
      journal_->samples.push_back(sample);
      journal_->samples_by.push_back(name_);
    }
    co_return sample.kind == SampleKind::Put ? InsertionOutcome::Inserted
                                             : InsertionOutcome::Deleted;
  }

  Async<void> on_query(Query query) override {
    if (failing_) co_return fail("cannot read");
    for (const Sample& reply : replies_) {
      auto sent = co_await query.reply(reply).res();
      // Tests count refusals by the start of this text. It begins with the storage's name, while
      // the other events begin with "create", "destroy" or "unload", so a prefix such as "s1"
      // picks out refusals alone.
      if (!sent) journal_->add(fmt::format("{} refused: {}", name_, sent.error().message()));
      if (!sent && query.closed()) co_return forward_error(sent);
    }
    co_return Result<void>{};
  }

  Async<Entries> get_all_entries() override {
    if (failing_) co_return fail("cannot list");
    Entries entries;
    // Each reply needs a timestamp here, as it is dereferenced unchecked;
    // `FakeVolume::create_storage` sets one on all of them.
    for (const Sample& reply : replies_)
      entries.emplace_back(reply.key_expr.owned(), *reply.timestamp);
    co_return entries;
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  std::vector<Sample> replies_;
  bool failing_;
};

// A volume whose storages are FakeStorages. A storage whose properties hold "replies" (an
// object of key to value) replies those; "fail_create" makes creation fail, "fail_ops" makes
// every operation fail.
class FakeVolume final : public Volume {
 public:
  FakeVolume(std::string name, std::shared_ptr<Journal> journal,
             std::optional<Interceptor> incoming, Json properties = {})
      : name_(std::move(name)),
        journal_(std::move(journal)),
        incoming_(std::move(incoming)),
        properties_(std::move(properties)) {}
  ~FakeVolume() override { journal_->add("destroy volume " + name_); }

  // The name, and the properties when there are any
  Json get_admin_status() const override {
    Json form = {{"volume", name_}};
    // A default-constructed Json is null, and `empty()` holds for null as well as for `{}`, so a
    // volume made without properties reports its name alone.
    if (!properties_.empty()) form["properties"] = properties_;
    return form;
  }

  // Builds a FakeStorage from the storage's volume properties. The switches count by presence, not
  // value: `"fail_ops": false` would make the operations fail too. A refused creation returns
  // before the journal entry, so "create storage" events stand only for storages that got past
  // that check.
  Async<std::unique_ptr<Storage>> create_storage(StorageConfig config) override {
    const Json& props = config.volume_properties;
    if (props.is_object() && props.contains("fail_create")) co_return fail("no database");
    std::vector<Sample> replies;
    // The `contains` test must come first: `props` is const, and indexing a const Json with a
    // missing key does not insert it but breaks a precondition.
    if (props.is_object() && props.contains("replies")) {
      // Objects iterate in key order, not in the order written: storage `a` of kThreeStorages
      // lists `a/x` first in its text but replies with `a/b/y` first. The expected entry lists
      // rely on this.
      for (const auto& [key, value] : props["replies"].items()) {
        Sample s = put_sample(key, value.get<std::string>());
        // One fixed stamp for all replies. It keeps the entries reproducible and fills the field
        // that `get_all_entries` dereferences.
        s.timestamp = Timestamp(NTP64(1), *ID::from_u128(1));
        replies.push_back(std::move(s));
      }
    }
    journal_->add("create storage " + config.name);
    bool failing = props.is_object() && props.contains("fail_ops");
    co_return std::make_unique<FakeStorage>(config.name, journal_, std::move(replies), failing);
  }

  std::optional<Interceptor> incoming_data_interceptor() const override { return incoming_; }
  std::optional<Interceptor> outbound_data_interceptor() const override { return std::nullopt; }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  std::optional<Interceptor> incoming_;
  Json properties_;
};

// Takes the environment as a parameter so that a test can supply its own variables instead of
// depending on the process. The check is EXPECT_TRUE because GoogleTest's fatal assertions cannot
// be used in a function that returns a value.
HostConfig config_of(const char* text, const Environment& environment = process_environment()) {
  auto config = parse_host_config(text, "test", environment);
  EXPECT_TRUE(config) << config.error().to_string();
  return std::move(*config);
}

// A manager over FakeVolumes; volumes named "upper" upper-case the payloads they receive.
struct Fixture {
  // Shared with the volumes, the storages and the library handle, each of which holds its own
  // reference. The tests can therefore read it after the manager is gone, including what the
  // destructors wrote.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  Result<std::unique_ptr<StorageManager>> start(const char* text, ManagerOptions options = {}) {
    return start(config_of(text), options);
  }

  Result<std::unique_ptr<StorageManager>> start(const HostConfig& config,
                                                ManagerOptions options = {}) {
    auto journal_copy = journal;
    // Plays the part of the loaded library: the deleter runs when the last reference goes and
    // journals "unload". The int only gives the deleter something to free. The handle is moved
    // into `StorageManager::start`, so the fixture keeps no reference that would delay the event.
    std::shared_ptr<const void> library(new int(0), [journal_copy](const void* p) {
      journal_copy->add("unload");
      delete static_cast<const int*>(p);
    });
    return StorageManager::start(
        config,
        [journal_copy](VolumeConfig config) -> Result<std::unique_ptr<Volume>> {
          // Fails before a FakeVolume exists, so a volume that cannot be created leaves no
          // "destroy volume" event. As with the storage switches, the key's presence is enough.
          if (config.properties.contains("fail")) return fail("server down");
          std::optional<Interceptor> incoming;
          if (config.name == "upper") {
            incoming = std::make_shared<const std::function<Sample(Sample)>>([](Sample s) {
              std::string text = payload_of(s);
              for (char& c : text) c = static_cast<char>(std::toupper(c));
              s.value.payload = ZBuf::from_string(text);
              return s;
            });
          }
          // Only a volume named "echo" is given its configured properties, and so only that one
          // shows them in its status. The others get a null Json.
          return std::make_unique<FakeVolume>(config.name, journal_copy, std::move(incoming),
                                              config.name == "echo" ? config.properties : Json());
        },
        options, std::move(library));
  }
};

// `ab` lies inside `a`, so keys under `a/b` reach two storages. `ab` also holds a reply outside
// its own key expression, `q/out`, to exercise refusals. `c` has no replies and names its volume
// by a plain string instead of an object.
constexpr const char* kThreeStorages = R"({
  "volumes": {"v": {}},
  "storages": {
    "a":  {"key_expr": "a/**", "volume": {"id": "v", "replies": {"a/x": "1", "a/b/y": "2"}}},
    "ab": {"key_expr": "a/b/**", "volume": {"id": "v", "replies": {"a/b/z": "3", "q/out": "4"}}},
    "c":  {"key_expr": "c/*", "volume": "v"}
  }
})";

TEST(StorageManagerTest, RoutesSamplesToTheStoragesThatIncludeTheirKey) {
  Fixture f;
  auto manager = f.start(kThreeStorages);
  ASSERT_TRUE(manager) << manager.error().to_string();
  const struct {
    const char* key;
    std::vector<std::string> storages;
  } cases[] = {
      {"a/b/x", {"a", "ab"}}, {"a/x", {"a"}}, {"a", {"a"}}, {"c/x", {"c"}}, {"a/*", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto results = (*manager)->run((*manager)->on_sample(put_sample(c.key, "v")));
    ASSERT_TRUE(results) << results.error().to_string();
    std::vector<std::string> names;
    for (const auto& r : *results) {
      names.push_back(r.storage);
      ASSERT_TRUE(r.result) << r.result.error().to_string();
      EXPECT_EQ(*r.result, InsertionOutcome::Inserted);
    }
    EXPECT_EQ(names, c.storages);
  }
  // A sample that no storage serves fails the call as a whole, rather than giving an empty list of
  // results.
  for (const char* key : {"c/x/y", "b", "c"}) {
    SCOPED_TRACE(key);
    auto results = (*manager)->run((*manager)->on_sample(put_sample(key, "v")));
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().message(), fmt::format("No storage serves the key `{}`", key));
  }
}

TEST(StorageManagerTest, StampsSamplesFromItsClockUnlessToldNotTo) {
  Fixture f;
  auto manager = f.start(kThreeStorages);
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;
  Timestamp given(NTP64(42), *ID::from_u128(9));
  Sample with_given = put_sample("c/1", "v");
  with_given.timestamp = given;

  // Each `run` returns before the next put begins, so the journal holds the samples in this order:
  // two stamped by the clock, one with its own timestamp, one left unstamped. The checks below
  // index into it on that basis.
  ASSERT_TRUE(m.run(m.on_sample(put_sample("c/1", "v"))));
  ASSERT_TRUE(m.run(m.on_sample(put_sample("c/1", "v"))));
  ASSERT_TRUE(m.run(m.on_sample(with_given)));
  ASSERT_TRUE(m.run(m.on_sample(put_sample("c/1", "v"), /*stamp=*/false)));

  std::lock_guard lock(f.journal->mutex);
  const auto& samples = f.journal->samples;
  ASSERT_EQ(samples.size(), 4u);
  ASSERT_TRUE(samples[0].timestamp && samples[1].timestamp);
  EXPECT_EQ(samples[0].timestamp->id(), m.clock().id());
  EXPECT_LT(*samples[0].timestamp, *samples[1].timestamp);
  EXPECT_EQ(samples[2].timestamp, given);
  EXPECT_EQ(samples[3].timestamp, std::nullopt);
}

TEST(StorageManagerTest, AppliesTheVolumesIncomingInterceptor) {
  Fixture f;
  auto manager = f.start(R"({"volumes": {"upper": {}, "v": {}},
    "storages": {"s1": {"key_expr": "**", "volume": "upper"}, "s2": {"key_expr": "**", "volume": "v"}}})");
  ASSERT_TRUE(manager) << manager.error().to_string();
  ASSERT_TRUE((*manager)->run((*manager)->on_sample(put_sample("k", "abc"))));
  std::lock_guard lock(f.journal->mutex);
  ASSERT_EQ(f.journal->samples.size(), 2u);
  // The order in which the two storages receive the sample is not assumed; `samples_by` tells
  // which payload to expect. That `s2` still sees "abc" shows that the upper-casing on volume
  // `upper` does not leak into the other volume's sample.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(f.journal->samples_by[i]);
    EXPECT_EQ(payload_of(f.journal->samples[i]), f.journal->samples_by[i] == "s1" ? "ABC" : "abc");
  }
}

// Runs `selector` and returns the "key=value" of every reply, in order.
std::vector<std::string> replies_of(StorageManager& m, std::string selector,
                                    std::optional<Interceptor> interceptor = {}) {
  std::vector<std::string> seen;
  auto results = m.run(m.query(
      *Selector::parse(selector),
      [&seen](Sample s) {
        seen.push_back(fmt::format("{}={}", s.key_expr.as_str(), payload_of(s)));
        return true;
      },
      std::move(interceptor)));
  EXPECT_TRUE(results) << results.error().to_string();
  if (results) {
    for (const auto& r : *results) EXPECT_TRUE(r.result) << r.result.error().to_string();
  }
  // Replies of several storages may interleave in any order, so they are sorted to make the
  // comparison stable. Duplicates are kept and would show as a mismatch.
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(StorageManagerTest, RoutesQueriesToTheStoragesThatIntersectThem) {
  Fixture f;
  auto manager = f.start(kThreeStorages);
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;
  using Seen = std::vector<std::string>;
  const struct {
    const char* selector;
    Seen replies;
  } cases[] = {
      // "q/out" of storage ab does not intersect the query and is refused.
      {"a/**", {"a/b/y=2", "a/b/z=3", "a/x=1"}},
      {"a/b/*", {"a/b/y=2", "a/b/z=3"}},
      {"a/x", {"a/x=1"}},
      {"c/*", {}},
      {"a/b/**?_anyke", {"a/b/y=2", "a/b/z=3", "a/x=1", "q/out=4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(replies_of(m, c.selector), c.replies);
  }
  auto none = m.run(m.query(*Selector::parse("z/**"), [](Sample) { return true; }));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No storage serves keys that intersect `z/**`");
}

// A querier that takes no more replies walks away: no reply reaches it after that one, the
// reply channel refuses the storages' next replies and closes their queries, so that each
// stops at its first refusal (also one that was waiting for room in the channel), and the query
// still completes with every storage's result.
TEST(StorageManagerTest, AQuerierThatTakesNoMoreRepliesStopsTheStorages) {
  Json replies = Json::object();
  // More than the reply channel buffers
  for (int i = 0; i < 500; ++i) replies[fmt::format("k/{:03}", i)] = "v";
  Json config = {
      {"volumes", {{"v", Json::object()}}},
      {"storages",
       {{"s1", {{"key_expr", "k/**"}, {"volume", {{"id", "v"}, {"replies", replies}}}}},
        {"s2", {{"key_expr", "k/**"}, {"volume", {{"id", "v"}, {"replies", replies}}}}}}}};
  Fixture f;
  // With three threads, one can sleep in the reply handler while the others run `s1` and `s2`. The
  // text from `dump()` is a temporary that lasts until the end of this statement, by which time
  // `start` has parsed it.
  auto manager = f.start(config.dump().c_str(), ManagerOptions{.threads = 3});
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;

  int taken = 0;
  auto results = m.run(m.query(*Selector::parse("k/**"), [&](Sample) {
    ++taken;
    // Meanwhile the storages fill the channel and wait for room in it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  }));
  ASSERT_TRUE(results) << results.error().to_string();
  EXPECT_EQ(taken, 1);
  ASSERT_EQ(results->size(), 2u);
  for (const auto& r : *results) {
    SCOPED_TRACE(r.storage);
    // The query as a whole succeeds while each storage's own result fails. The refusal that
    // `on_query` returned is found as the cause, beneath the manager's message.
    ASSERT_FALSE(r.result);
    ASSERT_NE(r.result.error().cause(), nullptr);
    EXPECT_THAT(r.result.error().cause()->message(),
                ::testing::StartsWith("The querier no longer takes replies"));
  }
  std::lock_guard lock(f.journal->mutex);
  for (const char* storage : {"s1", "s2"}) {
    EXPECT_EQ(std::count_if(f.journal->events.begin(), f.journal->events.end(),
                            [&](const std::string& e) { return e.starts_with(storage); }),
              1)
        << storage << " went on after its first refused reply";
  }
}

TEST(StorageManagerTest, PassesRepliesThroughTheQueryInterceptor) {
  Fixture f;
  auto manager = f.start(kThreeStorages);
  ASSERT_TRUE(manager) << manager.error().to_string();
  // Applies to the replies of this one query: "2" becomes "22" and "3" becomes "33", while the
  // keys stay as they were.
  Interceptor doubled = std::make_shared<const std::function<Sample(Sample)>>([](Sample s) {
    s.value.payload = ZBuf::from_string(payload_of(s) + payload_of(s));
    return s;
  });
  EXPECT_EQ(replies_of(**manager, "a/b/*", doubled),
            (std::vector<std::string>{"a/b/y=22", "a/b/z=33"}));
}

// A reply handler that takes no more is handed no further reply, and the storages' later
// replies are refused at once, so that a storage with a long answer can stop (a closed output).
TEST(StorageManagerTest, AHandlerThatTakesNoMoreRefusesTheLaterReplies) {
  // Has to exceed what the channel buffers plus the five replies taken in the second round;
  // otherwise the storage could send its whole answer without meeting a refusal.
  constexpr int kReplies = 300;
  Json replies = Json::object();
  for (int i = 0; i < kReplies; ++i) replies[fmt::format("r/{:03}", i)] = "v";
  Json config = {
      {"volumes", {{"v", Json::object()}}},
      {"storages",
       {{"r", {{"key_expr", "r/**"}, {"volume", {{"id", "v"}, {"replies", replies}}}}}}}};
  Fixture f;
  const std::string text = config.dump();
  auto manager = f.start(text.c_str());
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;
  for (int taken : {1, 5}) {
    SCOPED_TRACE(taken);
    {
      // Both rounds share one manager and journal, so the first round's refusal would otherwise be
      // counted again. The lock is confined to this block because the storage journals through
      // `add` during the query, which would deadlock if it were still held.
      std::lock_guard lock(f.journal->mutex);
      f.journal->events.clear();
    }
    int seen = 0;
    // The handler counts a reply and then says whether it wants another. With `taken` at 5, calls
    // one to four return true and the fifth returns false, so `seen` ends at 5; with `taken` at 1
    // the first call already stops.
    auto results = m.run(m.query(*Selector::parse("r/**"), [&](Sample) { return ++seen < taken; }));
    ASSERT_TRUE(results) << results.error().to_string();
    EXPECT_EQ(seen, taken);
    std::lock_guard lock(f.journal->mutex);
    const auto refused = std::ranges::count_if(f.journal->events, [](const std::string& e) {
      return e.starts_with("r refused: The querier no longer takes replies");
    });
    // Those that the channel's buffer had taken before are dropped; the next one is refused,
    // and the storage stops there
    EXPECT_EQ(refused, 1) << f.journal->events.size();
  }
}

TEST(StorageManagerTest, ManyQueriesAndSamplesInFlightAtOnce) {
  Fixture f;
  auto manager = f.start(kThreeStorages, ManagerOptions{.threads = 3});
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;
  constexpr int kOps = 50;
  std::atomic<int> replies{0};
  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (int i = 0; i < kOps; ++i) {
    boost::asio::co_spawn(
        m.executor(),
        [&]() -> boost::asio::awaitable<void> {
          auto q = co_await m.query(*Selector::parse("a/**"), [&](Sample) {
            ++replies;
            return true;
          });
          auto s = co_await m.on_sample(put_sample("a/b/k", "v"));
          EXPECT_TRUE(q && s);
          // The increment gives each coroutine a distinct number, so exactly one sees `kOps` and
          // fulfils the promise; a second `set_value` would throw. The wait below also keeps the
          // locals captured by reference alive while the operations use them.
          if (++done == kOps) all_done.set_value();
        },
        boost::asio::detached);
  }
  all_done.get_future().wait();
  // Each query yields `a/x` and `a/b/y` from `a` and `a/b/z` from `ab`, with `q/out` refused: 3 *
  // 50 = 150. Each put on `a/b/k` reaches both storages, which gives 2 * 50 = 100 samples.
  EXPECT_EQ(replies.load(), 3 * kOps);
  std::lock_guard lock(f.journal->mutex);
  EXPECT_EQ(f.journal->samples.size(), 2u * kOps);
}

TEST(StorageManagerTest, NamesTheStorageThatFailed) {
  Fixture f;
  auto manager = f.start(R"({"volumes": {"v": {}}, "storages": {
    "bad": {"key_expr": "**", "volume": {"id": "v", "fail_ops": true}},
    "good": {"key_expr": "**", "volume": {"id": "v", "replies": {"k": "1"}}}}})");
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;

  auto stored = m.run(m.on_sample(put_sample("k", "v")));
  // One failing storage does not fail the operation: the outer result holds, and the error sits in
  // that storage's own entry. Entry 0 is `bad` and entry 1 is `good`.
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  ASSERT_FALSE((*stored)[0].result);
  EXPECT_EQ((*stored)[0].result.error().message(),
            "Storage `bad` failed to store the sample on `k`");
  ASSERT_NE((*stored)[0].result.error().cause(), nullptr);
  EXPECT_EQ((*stored)[0].result.error().cause()->message(), "disk full");
  EXPECT_TRUE((*stored)[1].result);

  std::vector<std::string> seen;
  auto queried = m.run(m.query(*Selector::parse("**?_time=[..]"), [&](Sample s) {
    seen.push_back(std::string(s.key_expr.as_str()));
    return true;
  }));
  ASSERT_TRUE(queried);
  EXPECT_EQ(seen, std::vector<std::string>{"k"});
  ASSERT_FALSE((*queried)[0].result);
  EXPECT_EQ((*queried)[0].result.error().message(),
            "Storage `bad` failed to answer `**?_time=[..]`");
  EXPECT_EQ((*queried)[0].result.error().cause()->message(), "cannot read");

  auto listed = m.run(m.entries());
  ASSERT_TRUE(listed);
  ASSERT_FALSE((*listed)[0].result);
  EXPECT_EQ((*listed)[0].result.error().message(), "Storage `bad` failed to list its entries");
  EXPECT_EQ((*listed)[0].result.error().cause()->message(), "cannot list");
}

TEST(StorageManagerTest, ListsEntriesAndStatus) {
  Fixture f;
  auto manager = f.start(kThreeStorages);
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;
  EXPECT_EQ(m.storage_names(), (std::vector<std::string>{"a", "ab", "c"}));

  auto all = m.run(m.entries());
  ASSERT_TRUE(all) << all.error().to_string();
  std::vector<std::string> seen;
  for (const auto& r : *all) {
    ASSERT_TRUE(r.result);
    for (const auto& [key, ts] : *r.result)
      seen.push_back(fmt::format("{} {}", r.storage, key.as_str()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a a/b/y", "a a/x", "ab a/b/z", "ab q/out"}));

  auto one = m.run(m.entries("c"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].storage, "c");
  auto unknown = m.run(m.entries("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "No storage is named `nope`");

  EXPECT_EQ(m.status(), Json::parse(R"({"volumes": {"v": {"volume": "v"}},
    "storages": {"a": {"fake": "a"}, "ab": {"fake": "ab"}, "c": {"fake": "c"}}})"));
}

// A form that shows what the configuration took from the environment shows its reference.
TEST(StorageManagerTest, StatusShowsEnvironmentValuesAsTheirReferences) {
  Fixture f;
  const Environment environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TOKEN") return "tok-3141";
    if (name == "HOST") return "db.example";
    return std::nullopt;
  };
  // FakeVolume returns its properties just as it received them, so the references in the status
  // are not its doing. The array covers a value nested in a list and embedded in longer text, next
  // to a number that must pass through unchanged.
  auto manager = f.start(config_of(R"({
    "volumes": {"echo": {"url": "http://${HOST}:8086", "token": "${TOKEN}",
                         "list": ["a-${TOKEN}-b", 1]}},
    "storages": {"s": {"key_expr": "s/**", "volume": "echo"}}})",
                                   environment));
  ASSERT_TRUE(manager) << manager.error().to_string();
  EXPECT_EQ((*manager)->status(), Json::parse(R"({"volumes": {"echo": {"volume": "echo",
    "properties": {"url": "http://${HOST}:8086", "token": "${TOKEN}", "list": ["a-${TOKEN}-b", 1]}}},
    "storages": {"s": {"fake": "s"}}})"));
}

TEST(StorageManagerTest, ListsTheEntriesOfTheStoragesThatIntersectAKeyExpression) {
  Fixture f;
  auto manager = f.start(kThreeStorages);
  ASSERT_TRUE(manager) << manager.error().to_string();
  StorageManager& m = **manager;
  const struct {
    const char* key_expr;
    std::vector<std::string> storages;
  } cases[] = {
      {"a/b/*", {"a", "ab"}},
      {"a/x", {"a"}},
      {"**/z", {"a", "ab", "c"}},
      {"c/x$*", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_expr);
    auto parsed = KeyExpr::try_from(c.key_expr);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    KeyExpr key_expr = std::move(*parsed);
    auto listed = m.run(m.entries_intersecting(key_expr));
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> storages;
    for (const auto& r : *listed) {
      EXPECT_TRUE(r.result);
      storages.push_back(r.storage);
    }
    EXPECT_EQ(storages, c.storages);
  }
  KeyExpr outside = *KeyExpr::try_from("d/**");
  auto none = m.run(m.entries_intersecting(outside));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No storage serves keys that intersect `d/**`");
}

TEST(StorageManagerTest, DestroysStoragesThenVolumesThenTheLibrary) {
  Fixture f;
  {
    // The inner scope destroys the manager before the journal is read. Within each kind the order
    // is the reverse of creation. The library must go last, because with a real plug-in the
    // destructors of storages and volumes are code inside it.
    auto manager = f.start(R"({"volumes": {"v1": {}, "v2": {}}, "storages": {
      "s1": {"key_expr": "a/**", "volume": "v1"},
      "s2": {"key_expr": "b/**", "volume": "v2"},
      "s3": {"key_expr": "c/**", "volume": "v1"}}})",
                           ManagerOptions{.threads = 1});
    ASSERT_TRUE(manager) << manager.error().to_string();
  }
  EXPECT_EQ(f.journal->events, (std::vector<std::string>{
                                   "create storage s1", "create storage s2", "create storage s3",
                                   "destroy storage s3", "destroy storage s2", "destroy storage s1",
                                   "destroy volume v2", "destroy volume v1", "unload"}));
}

TEST(StorageManagerTest, CreationFailuresNameTheirVolumeOrStorageAndUndoTheRest) {
  const struct {
    const char* name;
    const char* config;
    const char* message;
    const char* cause;
    std::vector<std::string> events;
  } cases[] = {
      {"volume",
       R"({"volumes": {"v1": {}, "v2": {"fail": 1}}})",
       "Cannot create the volume `v2`",
       "server down",
       {"destroy volume v1", "unload"}},
      {"storage",
       R"({"volumes": {"v": {}}, "storages": {
         "s1": {"key_expr": "a/**", "volume": "v"},
         "s2": {"key_expr": "b/**", "volume": {"id": "v", "fail_create": true}}}})",
       "Cannot create the storage `s2`",
       "no database",
       {"create storage s1", "destroy storage s1", "destroy volume v", "unload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so that the journal starts empty and the event lists can be
    // compared in full. They are read while `manager` still exists: a failed start must have
    // undone everything before it returned.
    Fixture f;
    auto manager = f.start(c.config);
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error().message(), c.message);
    ASSERT_NE(manager.error().cause(), nullptr);
    EXPECT_EQ(manager.error().cause()->message(), c.cause);
    EXPECT_EQ(f.journal->events, c.events);
  }
}

TEST(StorageManagerTest, ReportsAPluginThatCannotBeLoaded) {
  auto manager = StorageManager::start(HostConfig{}, "/nonexistent/libobackend_influxdb.so");
  ASSERT_FALSE(manager);
  // Only the prefix is compared, because the text after the colon gives the reason for the load
  // failure and may differ between systems. The configuration is empty, so the library is loaded
  // even when no volume asks for it.
  EXPECT_TRUE(manager.error().message().starts_with(
      "Cannot load the plug-in /nonexistent/libobackend_influxdb.so: "))
      << manager.error().message();
}

}  // namespace
}  // namespace ormix::host
