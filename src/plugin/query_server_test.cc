// Tests of query answering and entry listing against a live InfluxDB server: each test writes
// its points into a database of its own, answers queries through an InfluxDbStorage on it and
// checks the replies, the entries and the log.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "influx/client.h"
#include "model/log.h"
#include "model/query.h"
#include "model/selector.h"
#include "plugin/point_model.h"
#include "plugin/runtime.h"
#include "plugin/storage.h"
#include "plugin/volume.h"
#include "testing/chunk_size.h"
#include "testing/collecting_sink.h"
#include "testing/log_capture.h"
#include "testing/plugin_runtime.h"
#include "testing/server.h"

namespace ormix::plugin {
namespace {

using influx::InfluxDbClient;
using influx::TimePrecision;
using influx::WritePoint;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Runs `op` on the plug-in's runtime and waits for it.
constexpr auto run = [](auto op) { return testing::block(std::move(op)); };

// A timestamp of clock 1 at `secs` seconds and `nanos` nanoseconds since the epoch.
Timestamp ts(std::int64_t secs, std::uint32_t nanos = 0) {
  // Both conversions are dereferenced unchecked, so the arguments must be representable; a
  // negative `secs` would wrap to a huge unsigned value. With one fixed clock ID, two timestamps
  // built here differ by their time alone.
  return Timestamp(*NTP64::from_duration(static_cast<std::uint64_t>(secs), nanos),
                   *ID::from_u128(1));
}

// 2023-04-01T00:00:00Z.
constexpr std::int64_t kT = 1680307200;

// What a querier sees of one reply.
struct Reply {
  std::string key;
  std::string payload;
  // Holds the encoding's prefix alone; the suffix is kept apart below, so a mismatch in either
  // shows by itself.
  KnownEncoding encoding = KnownEncoding::Empty;
  std::optional<std::string> suffix;  // none for an encoding without suffix
  // Kept as text, so that a reply without a timestamp can be shown as "(none)" and compared like
  // the others.
  std::string timestamp;
  SampleKind kind = SampleKind::Put;

  // Compares all six fields. An absent suffix is not equal to an empty one, so a reply that turns
  // "no suffix" into "" fails the match.
  bool operator==(const Reply&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it when a matcher fails, which
  // prints readable replies instead of raw bytes. The kind is printed only when it is not a put.
  friend void PrintTo(const Reply& r, std::ostream* os) {
    *os << "{" << r.key << ", \"" << r.payload << "\", " << int(to_u8(r.encoding))
        << (r.suffix ? ";" + *r.suffix : "") << ", " << r.timestamp
        << (r.kind == SampleKind::Put ? "" : ", DELETE") << "}";
  }
};

// Builds the expected side of a comparison from the values that were stored. `kind` is left at its
// default, Put, so an answer that carries another kind will not match.
Reply reply_of(std::string key, std::string_view payload, const Encoding& encoding,
               const Timestamp& t) {
  return {std::move(key), std::string(payload), encoding.prefix(),
          encoding.has_suffix_form() ? std::optional(std::string(encoding.suffix())) : std::nullopt,
          t.to_string()};
}

// Builds the received side from the sample the sink was given. The text is copied out of the
// payload within the same expression, so nothing here keeps a view into the buffer after the
// sample is gone.
Reply reply_of(const Sample& s) {
  return {std::string(s.key_expr.as_str()),
          std::string(s.value.payload.contiguous().as_string_view()),
          s.value.encoding.prefix(),
          s.value.encoding.has_suffix_form() ? std::optional(std::string(s.value.encoding.suffix()))
                                             : std::nullopt,
          s.timestamp ? s.timestamp->to_string() : "(none)",
          s.kind};
}

// The querier's end of the reply channel: keeps every sample it takes.
using CollectingSink = testing::CollectingSink<Reply, reply_of>;

// A reply channel that is closed: refuses every sample.
class ClosedSink final : public ReplySink {
 public:
  // Fails without looking at the sample. The text matters: a test below expects it as the tail of
  // the query's error and of the logged line.
  boost::asio::awaitable<Result<void>> send(Sample) override {
    co_return fail("the reply channel is closed");
  }
};

// A querier that takes the first `keep` replies and refuses every further one, as the channel
// of a querier that walked away does. Safe from any thread.
class RefusingSink final : public ReplySink {
 public:
  explicit RefusingSink(std::size_t keep) : keep_(keep) {}
  boost::asio::awaitable<Result<void>> send(Sample) override {
    if (taken_.load() < keep_) {
      ++taken_;
      co_return Result<void>{};
    }
    // Counted so that a test can tell a query that stopped at its first refusal (1) from one that
    // went on sending.
    ++refused_;
    co_return fail("The querier no longer takes replies");
  }
  std::size_t taken() const { return taken_.load(); }
  std::size_t refused() const { return refused_.load(); }

 private:
  const std::size_t keep_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::size_t> refused_{0};
};

// A database of its own on the test server, and the storages on it. It is left on the server
// (which is thrown away after the run): dropping a database while other tests delete points
// makes InfluxDB 1.6 fail their deletes with "engine is closed".
class TestDb {
 public:
  // Creates the database at once, so the object is ready for writes when the constructor returns.
  // Only a reference to `server` is kept, so the server description must outlive this object.
  explicit TestDb(const testing::InfluxServer& server) : server_(server) {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test processes running side by side apart, and the counter does so for
    // several databases within one test. The first one of a process ends in "_<pid>_0".
    name_ = fmt::format("ormix_query_{}_{}_{}", info->name(), ::getpid(), counter++);
    admin_ = client_for(name_);
    auto created =
        run(admin_->run_query(fmt::format("CREATE DATABASE {}", quote_identifier(name_))));
    // The fatal ASSERT form returns from the function and cannot be used in a constructor, so a
    // failure here is recorded and the test goes on. `error()` is evaluated only on failure, since
    // the streamed part of the macro does not run otherwise.
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
  }

  // A client on database `db` of the test server, with its admin account when it has one.
  InfluxDbClient client_for(const std::string& db) const {
    InfluxDbClient client(Runtime::instance().executor(), server_.url, db);
    // Without an admin account the client is returned with no credentials at all, rather than with
    // an empty user name.
    if (server_.admin_user.empty()) return client;
    return client.with_credentials(server_.admin_user, server_.admin_password);
  }

  // A storage on this database (or on `db`), whose measurements are relative to `prefix`.
  std::unique_ptr<InfluxDbStorage> storage(std::optional<std::string> prefix = std::nullopt,
                                           std::optional<std::string> db = std::nullopt) const {
    // Stays empty when no prefix is given, in which case measurement names and keys are the same
    // text.
    std::optional<OwnedKeyExpr> strip;
    if (prefix) strip = OwnedKeyExpr::from_str_unchecked(*prefix);
    StorageConfig config{"test", OwnedKeyExpr::from_str_unchecked("**"), strip, "influxdb", Json()};
    const InfluxDbClient client = client_for(db.value_or(name_));
    // One client fills both client roles of the storage. It is bound to `db` when that is given,
    // which lets a test aim a storage at a database that does not exist while this object's own
    // database stays untouched.
    return std::make_unique<InfluxDbStorage>(std::move(config), client, client,
                                             OnClosure::DoNothing);
  }

  // The fatal assertion leaves only this function. A test that calls it is marked as failed but
  // continues with its next line, so later mismatches may merely follow from a write that failed
  // here.
  void write(const WritePoint& point) const {
    auto written = run(admin_->write_point(point));
    ASSERT_TRUE(written.has_value()) << point.diagnostic() << ": " << written.error().to_string();
  }
  // Stores a put of `value` at `t` in `measurement`, as the storage does.
  void put(const std::string& measurement, const Timestamp& t, std::string_view payload,
           Encoding encoding = {}) const {
    // Writes the point straight through the admin client instead of `on_sample`. Tests can
    // therefore store points in any time order and put a marker beside older puts, without the
    // storage deciding what to do with them.
    write(put_point(measurement, t, Value(ZBuf::from_string(payload), std::move(encoding))));
  }
  // Stores the deletion marker of a delete at `t` in `measurement`.
  void del(const std::string& measurement, const Timestamp& t) const {
    // Adds one marker point and removes nothing: puts stored earlier in the measurement remain
    // there and can still be read.
    write(deletion_marker(measurement, t));
  }
  // Stores a data point with every field given as is, at time `nanos`.
  void raw_put(const std::string& measurement, std::uint64_t nanos, std::string timestamp,
               std::uint64_t encoding_prefix, std::string value, bool base64 = false) const {
    // Skips `put_point`, so the fields may contradict each other. `nanos` is the point's time on
    // the server, which decides its place among the rows, while `timestamp` is only a text field
    // and may be unreadable, as "garbage" is in a test below.
    write(WritePoint(TimePrecision::Nanoseconds, nanos, measurement)
              .push_tag("kind", "PUT")
              .push_field("timestamp", std::move(timestamp))
              .push_field("encoding_prefix", influx::FieldValue::unsigned_integer(encoding_prefix))
              .push_field("encoding_suffix", "")
              .push_field("base64", base64)
              .push_field("value", std::move(value)));
  }

  const std::string& name() const { return name_; }

 private:
  // Not owned; `client_for` reads the address and the account from it on each call.
  const testing::InfluxServer& server_;
  std::string name_;
  // Optional because the client needs the database name, which is put together only in the
  // constructor's body.
  std::optional<InfluxDbClient> admin_;
};

// Answers `selector` through `storage` into a new collecting sink.
struct Answer {
  Result<void> result;
  // Filled even when `result` is a failure: it then holds what was sent before the query ended.
  std::vector<Reply> replies;
};
// The sink is read only after `run` has waited for `on_query` to end, so the replies are complete
// for that query.
Answer answer(InfluxDbStorage& storage, std::string_view selector) {
  auto parsed = Selector::parse(selector);
  EXPECT_TRUE(parsed.has_value()) << selector;
  // Returns the parse error as the result, because a function with a return value cannot use
  // ASSERT. The caller's own check of `result` then ends the test.
  if (!parsed) return {std::unexpected(parsed.error()), {}};
  auto sink = std::make_shared<CollectingSink>();
  Result<void> result = run(storage.on_query(Query(*parsed, sink)));
  return {std::move(result), sink->replies()};
}

// Turns the entries into text pairs that GoogleTest can print. Order and duplicates are kept, so a
// point listed twice shows up in a comparison.
std::vector<std::pair<std::string, std::string>> entries_of(const Entries& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, t] : entries) out.emplace_back(std::string(key.as_str()), t.to_string());
  return out;
}

// A selector without `_time` gets one reply per measurement, the put with the latest time. The
// table runs it through different wildcards and prefixes, and checks the statement sent as well as
// the replies, so a pattern that is too wide is noticed even where the replies happen to be right.
TEST(QueryServerTest, AnswersTheNewestPutOfEveryMatchingKey) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  const Encoding text(KnownEncoding::TextPlain, "charset=utf-8");
  const Encoding octets(KnownEncoding::AppOctetStream);
  db.put("a/b", ts(kT), "one", text);
  // The newest put of "a/b" is written before the one at kT + 1, so taking the last written
  // instead of the latest time would answer "two". Its payload is not valid UTF-8, which checks
  // that bytes survive the way through a string field.
  db.put("a/b", ts(kT + 2, 250), std::string("\xff\xfe", 2), octets);
  db.put("a/b", ts(kT + 1), "two", text);
  // An empty payload still has to give a reply; it must not be taken for a missing value.
  db.put("a/b/c", ts(kT), "");
  db.put("x", ts(kT, 5), "kept");
  // The marker is 4 ns newer than the put of "x", yet "x" is expected to answer "kept": the
  // statement keeps only `kind` PUT, so a marker neither appears nor hides an older put that is
  // still stored.
  db.del("x", ts(kT + 9));

  const Reply ab = reply_of("a/b", std::string("\xff\xfe", 2), octets, ts(kT + 2, 250));
  const Reply abc = reply_of("a/b/c", "", Encoding(), ts(kT));
  const Reply x = reply_of("x", "kept", Encoding(), ts(kT, 5));
  // Takes its argument by value, so `ab`, `abc` and `x` stay usable without the prefix in the
  // other cases.
  auto prefixed = [](Reply r) {
    r.key = "demo/example/" + r.key;
    return r;
  };
  const struct {
    const char* name;
    std::optional<std::string> prefix;
    const char* selector;
    const char* pattern;  // the measurement pattern sent to the server
    std::vector<Reply> replies;
    std::vector<std::string> errors;
  } cases[] = {
      {"everything", std::nullopt, "**", "/^.*$/", {ab, abc, x}, {}},
      {"one key", std::nullopt, "a/b", R"(/^a\/b$/)", {ab}, {}},
      {"single wildcard: one chunk only", std::nullopt, "a/*", R"(/^a\/[^\/]+$/)", {ab}, {}},
      // Measurements of keys outside the selector are not read, so none comes to be allowed
      {"any key allowed", std::nullopt, "a/*?_anyke", R"(/^a\/[^\/]+$/)", {ab}, {}},
      {"double wildcard: the key itself and those below",
       std::nullopt,
       "a/b/**",
       R"(/^a\/b(?:\/.+)?$/)",
       {ab, abc},
       {}},
      {"nothing matches", std::nullopt, "z/**", R"(/^z(?:\/.+)?$/)", {}, {}},
      {"prefix stripped and put back",
       "demo/example",
       "demo/example/**",
       "/^.*$/",
       {prefixed(ab), prefixed(abc), prefixed(x)},
       {}},
      {"prefix matched by a wildcard",
       "demo/example",
       "demo/*/a/b",
       R"(/^a\/b$/)",
       {prefixed(ab)},
       {}},
      {"prefix and sub-chunk wildcard",
       "demo/example",
       "demo/example/$*x",
       R"(/^[^\/]*x$/)",
       {prefixed(x)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new storage for each case, since the prefix is fixed when a storage is built; they all
    // read the same database.
    auto storage = db.storage(c.prefix);
    // Made after the storage and before the query, so the log checks below concern the query and
    // not the setup.
    testing::LogCapture logs(log::plugin());
    auto got = answer(*storage, c.selector);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
    // The server orders the series (here by descending name); only the set is ours.
    EXPECT_THAT(got.replies, UnorderedElementsAreArray(c.replies));
    std::vector<std::string> errors = logs.messages(spdlog::level::err);
    // Cuts at the last " at ". When there is none, `rfind` gives `npos` and the whole message is
    // kept.
    for (auto& e : errors) e = e.substr(0, e.rfind(" at "));  // without the error's location
    EXPECT_THAT(errors, ElementsAreArray(c.errors));
    EXPECT_THAT(logs.messages(spdlog::level::warn), IsEmpty());
    // The statement is compared word for word. LIMIT 1 counts per measurement, so together with
    // the descending time order it yields the newest put of each one matched, not a single row
    // overall. The casts fix the type in which a field is read.
    EXPECT_THAT(logs.messages(spdlog::level::debug),
                ::testing::Contains(fmt::format(
                    "Get {} with Influx query: SELECT \"kind\"::tag, \"timestamp\"::string, "
                    "\"encoding_prefix\"::integer, "
                    "\"encoding_suffix\"::string, \"base64\"::boolean, \"value\"::string FROM "
                    "{} WHERE \"kind\"='PUT' ORDER BY time "
                    "DESC LIMIT 1",
                    c.selector, c.pattern)));
  }
}

// A selector that cannot meet the storage's prefix is no failure: the query succeeds with no
// replies and leaves one warning. The stored "a" shows that the emptiness does not come from an
// empty database.
TEST(QueryServerTest, QueryOutsideThePrefixRepliesNothing) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  db.put("a", ts(kT), "v");
  auto storage = db.storage("demo/example");
  testing::LogCapture logs(log::plugin());

  // The range is part of the selector so that the warning can be seen to repeat the selector
  // whole, parameters included, and not just its key expression.
  auto got = answer(*storage, "other/**?_time=[..]");

  ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
  EXPECT_THAT(got.replies, IsEmpty());
  EXPECT_THAT(
      logs.messages(spdlog::level::warn),
      ElementsAre("Received query on selector 'other/**?_time=[..]', but the configured "
                  "strip_prefix='Some(\"demo/example\")' is not a prefix of this selector"));
}

// With `_time` a query gives all puts inside the range instead of the newest. The points of "a"
// have fixed times for fixed bounds, and those of "r" lie around the present for bounds written
// with `now()`.
TEST(QueryServerTest, AnswersEveryPutWithinTheRange) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  db.put("a", ts(kT), "1");
  db.put("a", ts(kT + 1), "2");
  db.put("a", ts(kT + 2), "3");
  // Leaves a gap at kT + 3: ranges that cover this second must skip it, so the "5" at kT + 4
  // follows the "3" at kT + 2 directly.
  db.del("a", ts(kT + 3));
  db.put("a", ts(kT + 4), "5");
  // Relative to the wall clock, far from every bound below.
  const std::int64_t now = std::time(nullptr);
  // The clock moves on while the test runs, so the offsets leave room. "recent" is 1800 s old and
  // would drop out of `[now(-1h)..]` only after another 1800 s, and "future" stays beyond `now()`
  // for an hour.
  db.put("r", ts(now - 7200), "old");
  db.put("r", ts(now - 1800), "recent");
  db.put("r", ts(now + 3600), "future");

  // Gives the expected reply of the put `i` seconds after kT, so the numbers in the table are the
  // offsets used above.
  auto a = [](int i, const char* v) { return reply_of("a", v, Encoding(), ts(kT + i)); };
  auto r = [now](std::int64_t offset, const char* v) {
    return reply_of("r", v, Encoding(), ts(now + offset));
  };
  // In the duration form the second part is a length counted from the start. `]00:00:01Z;3s]` runs
  // from just after kT + 1 up to and including kT + 4, which leaves "3" and "5". `[now(-3h);2h[`
  // ends before one hour ago, so it holds "old" at two hours and not "recent" at half an hour.
  const struct {
    const char* name;
    const char* selector;
    std::vector<Reply> replies;
  } cases[] = {
      {"no range: newest only", "a", {a(4, "5")}},
      {"unbounded: every put, no marker",
       "a?_time=[..]",
       {a(0, "1"), a(1, "2"), a(2, "3"), a(4, "5")}},
      {"inclusive fixed bounds",
       "a?_time=[2023-04-01T00:00:00Z..2023-04-01T00:00:02Z]",
       {a(0, "1"), a(1, "2"), a(2, "3")}},
      {"exclusive fixed bounds",
       "a?_time=]2023-04-01T00:00:00Z..2023-04-01T00:00:02Z[",
       {a(1, "2")}},
      {"duration form, inclusive", "a?_time=[2023-04-01T00:00:01Z;1s]", {a(1, "2"), a(2, "3")}},
      {"duration form, exclusive start",
       "a?_time=]2023-04-01T00:00:01Z;3s]",
       {a(2, "3"), a(4, "5")}},
      {"relative start", "r?_time=[now(-1h)..]", {r(-1800, "recent"), r(3600, "future")}},
      {"relative both", "r?_time=[now(-1h)..now()]", {r(-1800, "recent")}},
      {"relative end only", "r?_time=[..now(-1.5h)]", {r(-7200, "old")}},
      {"relative duration form", "r?_time=[now(-3h);2h[", {r(-7200, "old")}},
      {"fractional offsets", "r?_time=]now(-3600.5s)..now(-900.25s)[", {r(-1800, "recent")}},
  };
  auto storage = db.storage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = answer(*storage, c.selector);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
    // Ordered match: within one measurement the replies of a range must come in ascending time.
    EXPECT_THAT(got.replies, ElementsAreArray(c.replies));
  }
}

// A key passes through two syntaxes, the line protocol when it is written and a regular expression
// when it is read. Each of these keys has characters that mean something in at least one of them
// or in a quoted string, and must come back unchanged and alone.
TEST(QueryServerTest, KeysWithQuotesBackslashesBlanksAndOperatorsSelectOnlyThemselves) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  const std::vector<std::string> keys = {R"(q"uote)", R"(back\slash)", "with space", "it's",
                                         "a.b",       "m+(1)",         "a(",         "[x]{2}",
                                         "p|q",       "c^d",           R"(a\/b)",    "comma,eq=;"};
  // Measurements that the same expressions would select if their operators were left unescaped.
  const std::vector<std::string> decoys = {"axb", "mm1", "xx", "p", "q", "a/b"};
  auto storage = db.storage();
  auto prefixed = db.storage("demo");
  for (const auto& k : keys) {
    // The payload is the key itself, so a reply proves which measurement it was read from even if
    // its key were rebuilt wrongly.
    Sample put{*KeyExpr::try_from(k), Value(ZBuf::from_string(k)), SampleKind::Put, ts(kT), {}};
    // Stored through `on_sample` and not `db.put`, so the whole write path of the storage has to
    // cope with the key, not only the point builder.
    auto stored = run(storage->on_sample(std::move(put)));
    ASSERT_TRUE(stored.has_value()) << k << ": " << stored.error().to_string();
    // Any other outcome would mean that the storage found something standing against this key, for
    // instance by reading another key's measurement, since nothing was stored for it before.
    EXPECT_EQ(*stored, InsertionOutcome::Inserted) << k;
  }
  // For example, an unescaped "a.b" also matches "axb", "m+(1)" matches "mm1", "[x]{2}" matches
  // "xx" and "p|q" matches "p" and "q". Each would bring a second reply, or a wrong one, with the
  // payload "decoy".
  for (const auto& k : decoys) db.put(k, ts(kT), "decoy");

  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    // With _anyke the replies are exactly the server's rows.
    auto got = answer(*storage, k + "?_anyke");
    ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
    EXPECT_THAT(got.replies, ElementsAre(reply_of(k, k, Encoding(), ts(kT))));
    // Same database and same measurement, now reached through a storage that strips "demo". The
    // payload stays the bare key while the reply's key has the prefix in front.
    got = answer(*prefixed, "demo/" + k + "?_anyke");
    ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
    EXPECT_THAT(got.replies, ElementsAre(reply_of("demo/" + k, k, Encoding(), ts(kT))));
  }

  auto entries = run(storage->get_all_entries());
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& k : keys) expected.emplace_back(k, ts(kT).to_string());
  for (const auto& k : decoys) expected.emplace_back(k, ts(kT).to_string());
  // Both lists are sorted before the comparison, so the order of the listing does not matter here,
  // but a missing, additional or repeated entry does.
  auto listed = entries_of(*entries);
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
}

// Rows are answered as they are read, in time order. A row whose encoding number is unknown ends
// the query with an error, and what was sent before it stays sent.
TEST(QueryServerTest, UnknownEncodingEndsTheQueryAfterTheEarlierReplies) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  db.put("u", ts(kT), "first");
  // The point's time is in nanoseconds, so the seconds are scaled by 10^9. It puts the bad row
  // between the two good ones.
  db.raw_put("u", (kT + 1) * 1'000'000'000ull, ts(kT + 1).to_string(), 21, "bad");
  db.put("u", ts(kT + 2), "never");
  auto storage = db.storage();

  auto got = answer(*storage, "u?_time=[..]");

  // Contrast with a bad payload or timestamp, which the next test shows to be skipped with a
  // warning while the query succeeds.
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().message(), "Unknown encoding 21");
  EXPECT_THAT(got.replies, ElementsAre(reply_of("u", "first", Encoding(), ts(kT))));
}

TEST(QueryServerTest, RowsWithBadPayloadOrTimestampAreSkipped) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  db.put("s", ts(kT), "good");
  // "!!" is outside the base64 alphabet, so decoding fails although the timestamp and the encoding
  // of this row are good.
  db.raw_put("s", (kT + 1) * 1'000'000'000ull, "2023-04-01T00:00:01.000000000Z/01", 0, "!!",
             /*base64=*/true);
  // The reverse case: a good payload with a timestamp text that cannot be parsed. The server still
  // orders the row by its own time, kT + 2, so its warning comes second.
  db.raw_put("s", (kT + 2) * 1'000'000'000ull, "garbage", 0, "v");
  db.put("s", ts(kT + 3), "also good");
  auto storage = db.storage();
  testing::LogCapture logs(log::plugin());

  auto got = answer(*storage, "s?_time=[..]");

  ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
  EXPECT_THAT(got.replies, ElementsAre(reply_of("s", "good", Encoding(), ts(kT)),
                                       reply_of("s", "also good", Encoding(), ts(kT + 3))));
  // The parser's own diagnostic is appended instead of a literal, so this test does not depend on
  // the parser's wording.
  const std::string bad_timestamp =
      "Failed to decode ormix Timestamp from Influx point s with timestamp=\"garbage\": " +
      Timestamp::parse("garbage").error().diagnostic();
  auto warnings = logs.messages(spdlog::level::warn);
  // Fatal, because the two lines are indexed below.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], HasSubstr("Failed to decode ormix base64 Value from Influx point s "
                                     "with timestamp=\"2023-04-01T00:00:01.000000000Z/01\": "));
  EXPECT_EQ(warnings[1], bad_timestamp);

  // Listing entries skips the same bad timestamp, with the same warning.
  testing::LogCapture entry_logs(log::plugin());
  // The listing reads only `kind` and `timestamp`. The row with the bad base64 payload is
  // therefore an entry like any other, and three of the four points are listed.
  auto entries = run(storage->get_all_entries());
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  EXPECT_EQ(entries_of(*entries), (std::vector<std::pair<std::string, std::string>>{
                                      {"s", ts(kT).to_string()},
                                      {"s", "2023-04-01T00:00:01.000000000Z/01"},
                                      {"s", ts(kT + 3).to_string()}}));
  EXPECT_THAT(entry_logs.messages(spdlog::level::warn), ElementsAre(bad_timestamp));
}

// A reply that the reply check refuses (here an interceptor moved its key out of the query) is
// logged and the query goes on; one that the querier's channel refuses ends the query there,
// logged once, with that refusal.
TEST(QueryServerTest, RefusedRepliesAreLoggedAndAClosedChannelEndsTheQuery) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  db.put("a", ts(kT), "1");
  db.put("a", ts(kT + 1), "2");
  auto storage = db.storage();
  // Changes the key after the storage has made the reply. The expected text thus names "a" as the
  // key the storage answered with and "elsewhere" as the key that the reply check saw.
  Interceptor moved = std::make_shared<const std::function<Sample(Sample)>>([](Sample s) {
    s.key_expr = *KeyExpr::try_from(std::string("elsewhere"));
    return s;
  });
  const std::string outside =
      "Error replying to query on a with a: Attempted to reply on `elsewhere`, which does not "
      "intersect with query `a`, despite query only allowing replies on matching key "
      "expressions";
  const std::string closed = "Error replying to query on a with a: the reply channel is closed";
  const struct {
    const char* name;
    std::shared_ptr<ReplySink> sink;
    std::optional<Interceptor> interceptor;
    // Also selects which log level is examined below: with a failure expected, the refusal has to
    // be logged at debug level and not as an error.
    std::optional<std::string> failure;  // none: the query succeeds
    std::vector<std::string> errors;     // logged, without the inner error's location
  } cases[] = {
      {"key moved out of the query",
       std::make_shared<CollectingSink>(),
       moved,
       std::nullopt,
       {outside, outside}},
      {"closed channel", std::make_shared<ClosedSink>(), std::nullopt, closed, {closed}},
  };
  // The location of the inner error would tie the test to a source position, so it is cut off
  // before comparing.
  const auto without_location = [](std::string e) { return e.substr(0, e.rfind(" at ")); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::plugin());
    // The range selects both puts of "a". The moved key is refused twice and logged twice, while
    // the closed channel gives one line, because the second put is not sent.
    Result<void> result =
        run(storage->on_query(Query(*Selector::parse("a?_time=[..]"), c.sink, c.interceptor)));
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(without_location(result.error().message()), *c.failure);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
    }
    // At error level, or at debug level for the querier's walking away
    std::vector<std::string> errors;
    for (const auto& line : logs.lines()) {
      const bool walked_away = line.level == spdlog::level::debug && c.failure;
      if (line.level == spdlog::level::err || walked_away) {
        // Debug level also carries other lines, such as the one with the statement, so only the
        // lines about replying are collected.
        if (line.message.starts_with("Error replying")) {
          errors.push_back(without_location(line.message));
        }
      }
    }
    EXPECT_THAT(errors, ElementsAreArray(c.errors));
    if (c.failure) {
      // Someone who stops listening is not a fault of the storage, so nothing may appear at error
      // level.
      EXPECT_THAT(logs.messages(spdlog::level::err), IsEmpty());
    }
  }
}

// The lines logged for a querier that walked away: one each, at debug level.
std::vector<std::string> walked_away_lines(const testing::LogCapture& logs) {
  std::vector<std::string> lines;
  for (std::string& line : logs.messages(spdlog::level::debug)) {
    if (line.starts_with("Error replying to query")) lines.push_back(std::move(line));
  }
  return lines;
}

// A querier that takes 10 replies and refuses every further one, as a querier that walked away
// does: the query of 200,000 points stops at its first refusal and fails with it, logged once,
// having received a small part of the answer, and the connection it stopped on is closed, not
// drained into the pool. Queries walking away side by side stop alike.
TEST(QueryServerTest, AQuerierThatWalksAwayStopsTheRead) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  // 10 keys of 20,000 points make an answer long enough that stopping early and reading to the end
  // differ clearly in bytes received.
  constexpr std::size_t kKeys = 10, kPerKey = 20000, kKept = 10;
  std::uint64_t written = 0;
  const InfluxDbClient writer = db.client_for(db.name());
  for (std::size_t k = 0; k < kKeys; ++k) {
    std::string lines;
    for (std::size_t i = 0; i < kPerKey; ++i) {
      // One point per second of time: points of the same series and time would overwrite one
      // another, and fewer than 200,000 would be stored.
      auto line = put_point(fmt::format("k/k{}", k), ts(kT + static_cast<std::int64_t>(i)),
                            Value(ZBuf::from_string(fmt::format("value {} of key {}", i, k))))
                      .line();
      ASSERT_TRUE(line) << line.error().to_string();
      lines.append(*line).push_back('\n');
    }
    // The size of the written lines serves as an estimate of the size of the full answer, against
    // which the bytes read are judged below.
    written += lines.size();
    // The 20,000 lines of a key go out in one request, which keeps the preparation short.
    auto stored = run(writer.write_lines(std::move(lines), TimePrecision::Nanoseconds));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  auto storage = db.storage();
  // Runs one query to its early end and checks the sink: ten replies taken and a single refusal.
  // It returns the result instead of judging it, because the callers check it differently, one of
  // them from several threads.
  const auto walk_away = [&] {
    auto sink = std::make_shared<RefusingSink>(kKept);
    Result<void> result = run(storage->on_query(Query(*Selector::parse("k/**?_time=[..]"), sink)));
    EXPECT_EQ(sink->taken(), kKept);
    EXPECT_EQ(sink->refused(), 1u) << "the query went on after the first refused reply";
    return result;
  };
  // A query on every read loop, each keeping its connection
  const std::size_t loops = std::max<std::size_t>(1, Runtime::instance().read_loops());
  // Sends as many queries one after another as there are read loops, which counts on them being
  // spread over the loops in turn. Their answers are small and read to the end, so the connections
  // can be kept.
  const auto one_per_loop = [&] {
    for (std::size_t i = 0; i < loops; ++i) {
      auto newest = answer(*storage, "k/k0");
      ASSERT_TRUE(newest.result.has_value()) << newest.result.error().to_string();
      EXPECT_EQ(newest.replies.size(), 1u);
    }
  };
  one_per_loop();
  // Both counters are taken after the warm-up. What they gain from here on belongs to the query
  // that is broken off and to what follows it.
  const std::size_t opened = storage->connections_opened();
  const std::uint64_t received = storage->bytes_received();

  {
    testing::LogCapture logs(log::plugin());
    const auto started = std::chrono::steady_clock::now();
    Result<void> result = walk_away();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(),
                ::testing::StartsWith("Error replying to query on k/** with k/k0: The querier no "
                                      "longer takes replies"));
    EXPECT_THAT(logs.messages(spdlog::level::err), IsEmpty());
    // The line must equal the returned error in full, which shows that the same failure is both
    // logged and handed to the caller.
    EXPECT_THAT(walked_away_lines(logs), ElementsAre(result.error().message()));
    const std::uint64_t bytes = storage->bytes_received() - received;
    // Not zero and not exact: data already on its way when the tenth reply was taken still counts.
    // A fifth of the written size leaves room for that and is still far below a full read.
    EXPECT_LT(bytes, written / 5) << "the answer was read on after the querier walked away";
    std::printf("walk-away: stopped after %.1f ms, %llu bytes of an answer of about %llu\n",
                std::chrono::duration<double, std::milli>(took).count(),
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(written));
  }
  // The connection it stopped on was closed: the next read on that loop opens one
  one_per_loop();
  // With the connections of the other loops still open, a second round needs exactly one new one.
  // No increase would mean that the rest of the long answer had been drained to save the
  // connection; a greater one, that other connections were lost too.
  EXPECT_EQ(storage->connections_opened(), opened + 1);

  // Several at once: each stops at its first refusal, logged once
  constexpr std::size_t kAtOnce = 8;
  testing::LogCapture logs(log::plugin());
  std::vector<std::thread> queriers;
  std::atomic<std::size_t> failed{0};
  for (std::size_t i = 0; i < kAtOnce; ++i) {
    queriers.emplace_back([&] {
      // A failed result is what is wanted here, so the counter has to reach the number of
      // queriers.
      if (!walk_away()) ++failed;
    });
  }
  // The threads use `failed`, `walk_away` and the storage by reference, so they must have ended
  // before the counts are read and these objects go away.
  for (auto& querier : queriers) querier.join();
  EXPECT_EQ(failed.load(), kAtOnce);
  EXPECT_THAT(logs.messages(spdlog::level::err), IsEmpty());
  EXPECT_EQ(walked_away_lines(logs).size(), kAtOnce);
}

// InfluxDB can answer a statement with a normal response that has the error in its body. A query,
// a listing and a put all have to notice it and fail, and not take it for an empty result.
TEST(QueryServerTest, StatementErrorInsideTheAnswerFailsTheQuery) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  // The server answers statements on a missing database with an error inside the result.
  const std::string missing = db.name() + "_missing";
  auto storage = db.storage(std::nullopt, missing);

  auto got = answer(*storage, "**");
  ASSERT_FALSE(got.result.has_value());
  // The message has the statement in front of the server's text, so a reader of the log can repeat
  // it by hand.
  EXPECT_EQ(got.result.error().message(),
            "Failed to query InfluxDb with 'SELECT \"kind\"::tag, \"timestamp\"::string, "
            "\"encoding_prefix\"::integer, "
            "\"encoding_suffix\"::string, \"base64\"::boolean, \"value\"::string FROM "
            "/^.*$/ WHERE \"kind\"='PUT' ORDER BY time "
            "DESC LIMIT 1' : InfluxDB encountered the following error: database not found: " +
                missing);
  EXPECT_THAT(got.replies, IsEmpty());

  auto entries = run(storage->get_all_entries());
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().message(),
            "Failed to query InfluxDb with 'SELECT \"kind\"::tag, \"timestamp\"::string FROM "
            "/^.*$/ WHERE (\"kind\"='PUT' OR \"kind\"='DEL')' : InfluxDB encountered the "
            "following error: database not found: " +
                missing);

  // A put cannot tell whether the key was deleted: it fails rather than write.
  Sample put{*KeyExpr::try_from("k"), Value(ZBuf::from_string("v")), SampleKind::Put, ts(kT), {}};
  // The message shows where the put stopped: it first looks for the latest deletion of the
  // measurement, and that lookup already fails.
  auto stored = run(storage->on_sample(std::move(put)));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(),
            "Failed to get latest timestamp for deletion of measurement k : InfluxDB encountered "
            "the following error: database not found: " +
                missing);
}

// Points of another writer (no `kind` tag) are never read: the statements select the
// storage's own points, so nothing is skipped and nothing warns.
TEST(QueryServerTest, PointsOfAnotherWriterAreNotRead) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  db.put("a", ts(kT), "1");
  db.put("a", ts(kT + 1), "2");
  // "d" has nothing but a marker. It must be missing from the replies and present in the listing,
  // which selects both PUT and DEL.
  db.del("d", ts(kT + 2));
  // Points without `kind`, written by hand: one with a field of the storage's name but of
  // another type (which, selected with *, would turn every stored value into a null), others
  // with fields of the storage's names and types, and an older one in a key's measurement.
  const auto written = testing::post_to_server(
      server, "/write?precision=ns&db=" + db.name(),
      fmt::format("foreign,host=a value=1 {}\nshared,host=b value=\"text\" {}\n"
                  "shared,host=c timestamp=\"hand\" {}\na,host=x value=\"hand\" {}",
                  (kT + 5) * 1'000'000'000ull, (kT + 6) * 1'000'000'000ull,
                  (kT + 7) * 1'000'000'000ull, (kT - 10) * 1'000'000'000ull));
  // InfluxDB answers an accepted write with 204 and no body. Stopping here matters, since without
  // the foreign points the checks below would pass for the wrong reason.
  ASSERT_EQ(written.status, 204u) << written.body;
  auto storage = db.storage();
  const struct {
    const char* name;
    const char* selector;
    std::vector<Reply> replies;
    std::vector<std::string> warnings;
  } cases[] = {
      {"newest", "**", {reply_of("a", "2", Encoding(), ts(kT + 1))}, {}},
      {"range",
       "**?_time=[..]",
       {reply_of("a", "1", Encoding(), ts(kT)), reply_of("a", "2", Encoding(), ts(kT + 1))},
       {}},
      {"range of the storage's key alone",
       "a?_time=[..]",
       {reply_of("a", "1", Encoding(), ts(kT)), reply_of("a", "2", Encoding(), ts(kT + 1))},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::plugin());
    auto got = answer(*storage, c.selector);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
    // The hand-written point in "a" is 10 s older than the first put. If it were read, the range
    // would start with a third reply or a warning for its missing fields.
    EXPECT_THAT(got.replies, ElementsAreArray(c.replies));
    EXPECT_THAT(logs.messages(spdlog::level::warn), UnorderedElementsAreArray(c.warnings));
    EXPECT_THAT(logs.messages(spdlog::level::err), IsEmpty());
  }

  testing::LogCapture logs(log::plugin());
  auto entries = run(storage->get_all_entries());
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  EXPECT_EQ(entries_of(*entries),
            (std::vector<std::pair<std::string, std::string>>{{"a", ts(kT).to_string()},
                                                              {"a", ts(kT + 1).to_string()},
                                                              {"d", ts(kT + 2).to_string()}}));
  EXPECT_THAT(logs.messages(spdlog::level::warn), IsEmpty());
}

// Six writing and six reading threads share one storage for three seconds. None of the operations
// may fail, and each payload that is read must be one that a writer put, so a mixed-up or
// half-read value is noticed.
TEST(QueryServerTest, QueriesBesideWritersNeverFail) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  auto storage = db.storage();
  constexpr int kWriters = 6, kReaders = 6, kKeys = 3;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> puts{0}, reads{0};
  // Guards `failures`, `payloads` and `replied`; the counters are atomic and need no lock. It is
  // released before a request is sent, so the threads really overlap at the server.
  std::mutex mutex;
  std::vector<std::string> failures;
  std::set<std::string> payloads;  // every payload put
  std::vector<std::string> replied;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop goes on changing its variable while the thread
    // runs.
    threads.emplace_back([&, w] {
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        const std::string payload = fmt::format("w{}.{}", w, n);
        {
          std::lock_guard lock(mutex);
          // Recorded before the put and whatever its result, so a payload that reached the server
          // although its put reported an error is still known.
          payloads.insert(payload);
        }
        // With `n % 3` the writers keep meeting on the same three measurements. The samples carry
        // no timestamp, so a time has to be supplied on the storage's side.
        Sample put{*KeyExpr::try_from(fmt::format("busy/k{}", n % kKeys)),
                   Value(ZBuf::from_string(payload)),
                   SampleKind::Put,
                   std::nullopt,
                   {}};
        auto stored = run(storage->on_sample(std::move(put)));
        ++puts;
        if (!stored) {
          std::lock_guard lock(mutex);
          failures.push_back("put: " + stored.error().to_string());
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const char* selectors[] = {"busy/*", "busy/k1", "busy/**?_time=[..]"};
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        ++reads;
        // One round in four lists the entries, and adding `r` shifts the readers against each
        // other. Reader 0 runs the three selectors in rounds 0 to 2 and lists in round 3, while
        // reader 3 starts with the listing.
        if ((n + r) % 4 == 3) {
          auto entries = run(storage->get_all_entries());
          if (!entries) {
            std::lock_guard lock(mutex);
            failures.push_back("entries: " + entries.error().to_string());
          }
          continue;
        }
        auto got = answer(*storage, selectors[(n + r) % 3]);
        // Taken after the answer has arrived, and held for both the failure and the payloads.
        std::lock_guard lock(mutex);
        if (!got.result) failures.push_back("query: " + got.result.error().to_string());
        for (const auto& reply : got.replies) replied.push_back(reply.payload);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_THAT(failures, IsEmpty());
  // Checked after the join, when `payloads` is complete, so it does not matter how soon a value
  // was read after it was put.
  for (const auto& payload : replied) EXPECT_TRUE(payloads.contains(payload)) << payload;
  std::printf("queries beside writers: %d puts, %d reads\n", puts.load(), reads.load());
  // Guards against a run in which the threads did nothing and the checks above passed on empty
  // lists.
  EXPECT_GT(puts.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// Covers failures that need no server. A bad `_time` is reported by its own message and not as a
// connection error, which shows that it is found before anything is sent.
TEST(QueryServerTest, FailuresBeforeAndAtTheServer) {
  // Nothing listens on port 1: every request fails to connect.
  StorageConfig config{"test", OwnedKeyExpr::from_str_unchecked("**"), std::nullopt, "influxdb",
                       Json()};
  const InfluxDbClient client(Runtime::instance().executor(), "http://127.0.0.1:1", "db");
  InfluxDbStorage storage(std::move(config), client, client, OnClosure::DoNothing);
  const struct {
    const char* name;
    const char* selector;
    std::string message_start;
  } cases[] = {
      {"bad range: nothing sent", "a?_time=[..]&_time=[..]",
       "Duplicated parameter `_time` detected."},
      {"malformed range", "a?_time=(..)", "Invalid TimeRange (must start with '[' or ']'): (..)"},
      {"unreachable server", "a/**",
       "Failed to query InfluxDb with 'SELECT \"kind\"::tag, \"timestamp\"::string, "
       "\"encoding_prefix\"::integer, "
       "\"encoding_suffix\"::string, \"base64\"::boolean, \"value\"::string FROM "
       "/^a(?:\\/.+)?$/ WHERE \"kind\"='PUT' ORDER BY time "
       "DESC LIMIT 1' : connection error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = answer(storage, c.selector);
    ASSERT_FALSE(got.result.has_value());
    // Only the start is compared, since the rest of a connection error is worded by the system.
    EXPECT_THAT(got.result.error().message(), ::testing::StartsWith(c.message_start));
    EXPECT_THAT(got.replies, IsEmpty());
  }

  auto entries = run(storage.get_all_entries());
  ASSERT_FALSE(entries.has_value());
  EXPECT_THAT(entries.error().message(),
              ::testing::StartsWith("Failed to query InfluxDb with 'SELECT \"kind\"::tag, "
                                    "\"timestamp\"::string FROM /^.*$/ WHERE (\"kind\"='PUT' OR "
                                    "\"kind\"='DEL')' : connection error: "));
}

// The listing has an entry for each stored point, not for each key: three puts of "k" give three
// pairs, and the marker of "d" counts as well.
TEST(QueryServerTest, ListsOnePairPerStoredPoint) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  auto storage = db.storage();
  // A database without measurements gives an empty list and not an error.
  auto empty = run(storage->get_all_entries());
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_THAT(*empty, IsEmpty());

  // Written out of time order, so the ascending order expected below cannot come from the order of
  // writing.
  db.put("k", ts(kT + 2), "3");
  db.put("k", ts(kT), "1");
  db.put("k", ts(kT + 1), "2");
  db.del("d", ts(kT + 5));
  const struct {
    const char* name;
    std::optional<std::string> prefix;
    std::string key_prefix;
  } cases[] = {{"without prefix", std::nullopt, ""},
               {"with prefix", "demo/example", "demo/example/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The storage is a temporary that lives to the end of this statement. That is long enough,
    // because `run` waits for the listing to finish.
    auto entries = run(db.storage(c.prefix)->get_all_entries());
    ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
    // Measurements in name order, points in time order.
    EXPECT_EQ(entries_of(*entries), (std::vector<std::pair<std::string, std::string>>{
                                        {c.key_prefix + "d", ts(kT + 5).to_string()},
                                        {c.key_prefix + "k", ts(kT).to_string()},
                                        {c.key_prefix + "k", ts(kT + 1).to_string()},
                                        {c.key_prefix + "k", ts(kT + 2).to_string()}}));
  }
}

// A volume with `compression: true` has its storages ask for gzip, which the server sends;
// their replies are those of a volume without it.
TEST(QueryServerTest, CompressedVolumeGivesTheSameReplies) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  for (int i = 0; i < 300; ++i) {
    // The points are dealt to seven keys in turn, so "c/1" gets i = 1, 8, 15 and so on. Its range
    // from 10 s to 60 s holds the seven points from i = 15 to i = 57.
    db.put(fmt::format("c/{}", i % 7), ts(kT + i), fmt::format("payload {} {}", i, i * i));
  }
  db.del("c/3", ts(kT + 500));

  // A storage on the test's database through a new volume with `extra` properties
  struct Opened {
    // Declared before the storage, so it is destroyed after it: members go in reverse order, and
    // the storage does not outlive the volume that made it.
    std::unique_ptr<Volume> volume;
    std::unique_ptr<Storage> storage;
  };
  // Goes through `create_volume` and `create_storage` instead of building the storage directly,
  // because the point is that the volume's property reaches the clients. On failure it returns
  // with null members, which the caller checks.
  auto open = [&](Json extra) {
    Json props = {{"url", server.url}};
    if (!server.admin_user.empty()) {
      props["private"] = {{"username", server.admin_user}, {"password", server.admin_password}};
    }
    // Applied last, so a property in `extra` wins over the ones set above.
    props.update(extra);
    Opened out;
    auto volume = create_volume(VolumeConfig{"influxdb", std::nullopt, std::nullopt, false, props});
    EXPECT_TRUE(volume.has_value()) << volume.error().to_string();
    if (!volume) return out;
    out.volume = std::move(*volume);
    StorageConfig config{"test", OwnedKeyExpr::from_str_unchecked("**"), std::nullopt, "influxdb",
                         Json{{"db", db.name()}}};
    auto storage = run(out.volume->create_storage(std::move(config)));
    EXPECT_TRUE(storage.has_value()) << storage.error().to_string();
    if (storage) out.storage = std::move(*storage);
    return out;
  };
  Opened plain = open(Json::object());
  Opened explicit_off = open({{"compression", false}});
  Opened compressed = open({{"compression", true}});
  ASSERT_TRUE(plain.storage && explicit_off.storage && compressed.storage);
  // The counters and clients belong to the concrete class, not to `Storage`. A cast to a reference
  // throws on another type, so it cannot quietly give null.
  auto& plain_storage = dynamic_cast<InfluxDbStorage&>(*plain.storage);
  auto& off_storage = dynamic_cast<InfluxDbStorage&>(*explicit_off.storage);
  auto& compressed_storage = dynamic_cast<InfluxDbStorage&>(*compressed.storage);
  EXPECT_TRUE(dynamic_cast<InfluxDbBackend&>(*compressed.volume).admin_client().compression());
  EXPECT_TRUE(compressed_storage.client().compression());
  EXPECT_TRUE(compressed_storage.admin_client().compression());
  EXPECT_FALSE(plain_storage.client().compression());
  EXPECT_FALSE(off_storage.client().compression());

  // Read after the storage was created, so compressed answers received while creating it are not
  // counted for the four queries.
  const std::uint64_t gzip_before = compressed_storage.gzip_answers();
  for (const char* selector : {"c/**?_time=[..]", "c/*", "c/3?_time=[..]",
                               "c/1?_time=[2023-04-01T00:00:10Z..2023-04-01T00:01:00Z]"}) {
    SCOPED_TRACE(selector);
    auto expected = answer(plain_storage, selector);
    ASSERT_TRUE(expected.result.has_value()) << expected.result.error().to_string();
    auto off = answer(off_storage, selector);
    ASSERT_TRUE(off.result.has_value()) << off.result.error().to_string();
    auto got = answer(compressed_storage, selector);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().to_string();
    // Two empty answers would be equal as well, so the comparison means something only if there is
    // data.
    EXPECT_FALSE(expected.replies.empty());
    EXPECT_THAT(got.replies, UnorderedElementsAreArray(expected.replies));
    EXPECT_THAT(off.replies, UnorderedElementsAreArray(expected.replies));
  }
  // At least one compressed answer for each of the four selectors. This proves that the server
  // really sent gzip and that the equal replies did not come over plain answers.
  EXPECT_GE(compressed_storage.gzip_answers(), gzip_before + 4);
  EXPECT_EQ(plain_storage.gzip_answers(), 0u);
  EXPECT_EQ(off_storage.gzip_answers(), 0u);
}

// An answer of many chunks (a few rows each, series cut across them) gives every row once, in
// the order of the series and of their rows, with and without compression; and so does the
// listing.
TEST(QueryServerTest, AnswersOfManyChunksGiveEveryRowOnceInOrder) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  TestDb db(server);
  std::vector<Reply> range;
  std::vector<Reply> newest;
  std::vector<std::pair<std::string, std::string>> listed;
  for (const char* key : {"m/a", "m/b", "m/c"}) {
    // Eleven rows do not divide evenly by the chunk size of 4 set below, so a chunk boundary falls
    // inside a series.
    for (int i = 0; i < 11; ++i) {
      const std::string payload = fmt::format("{} {}", key, i);
      db.put(key, ts(kT + i), payload);
      range.push_back(reply_of(key, payload, Encoding(), ts(kT + i)));
      listed.emplace_back(key, ts(kT + i).to_string());
    }
    // The last reply added is the one with i = 10, the newest put of this key.
    newest.push_back(range.back());
  }
  // The newest points come in the other order of the series (ORDER BY time DESC)
  std::reverse(newest.begin(), newest.end());
  // A point of another writer in the middle of a series
  db.write(WritePoint(TimePrecision::Nanoseconds,
                      static_cast<std::uint64_t>(kT + 5) * 1000000000 + 1, "m/b")
               .push_field("value", "foreign"));
  // Set after the writes and kept to the end of the test, so it covers both rounds of the loop.
  const testing::ScopedChunkSize chunks(4);
  for (const bool compression : {false, true}) {
    SCOPED_TRACE(compression ? "compressed" : "plain");
    StorageConfig config{"test", OwnedKeyExpr::from_str_unchecked("**"), std::nullopt, "influxdb",
                         Json()};
    const InfluxDbClient client = db.client_for(db.name()).with_compression(compression);
    // Built anew in each round, so the count of gzip answers starts at zero for both settings.
    InfluxDbStorage storage(std::move(config), client, client, OnClosure::DoNothing);
    testing::LogCapture logs(log::plugin());

    auto all = answer(storage, "m/**?_time=[..]");
    ASSERT_TRUE(all.result.has_value()) << all.result.error().to_string();
    // The exact order is compared, so a row lost, repeated or moved at the seam between two chunks
    // fails the test.
    EXPECT_THAT(all.replies, ElementsAreArray(range));
    auto last = answer(storage, "m/*");
    ASSERT_TRUE(last.result.has_value()) << last.result.error().to_string();
    EXPECT_THAT(last.replies, ElementsAreArray(newest));
    auto entries = run(storage.get_all_entries());
    ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
    EXPECT_THAT(entries_of(*entries), ElementsAreArray(listed));
    // The foreign point is not read (the statements select the storage's points only)
    EXPECT_THAT(logs.messages(spdlog::level::warn), IsEmpty());
    // Three requests were made, the range, the newest puts and the listing. Though read in many
    // chunks, each counts as one answer.
    EXPECT_EQ(storage.gzip_answers(), compression ? 3u : 0u);
  }
}

}  // namespace
}  // namespace ormix::plugin
