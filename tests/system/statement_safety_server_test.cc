// Names that could end, chain or comment out an InfluxQL statement (double quotes,
// backslashes, semicolons, "--" and "/*", line breaks, quotes, non-ASCII text), used as keys,
// database names and user names of storages on a server of the test's own: each storage
// creates its database and grants its user, puts, queries, lists and deletes, and is closed
// with its database dropped. Whatever the names hold, every round trip is exact, and the
// server's databases, users and other measurements change only by what the case itself made.
//
// The names that cannot be kept fail cleanly and leave nothing behind: database names with
// "/", "\" or characters that are not printable (InfluxDB refuses them), and keys whose
// measurement name holds a line break or a backslash before a comma, a space or its end (the
// line protocol has no form for them).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "influx/client.h"
#include "model/log.h"
#include "model/plugin_api.h"
#include "model/query.h"
#include "model/selector.h"
#include "model/text.h"
#include "plugin/runtime.h"
#include "plugin/volume.h"
#include "testing/collecting_sink.h"
#include "testing/plugin_runtime.h"
#include "testing/rows.h"
#include "testing/server.h"

namespace ormix::plugin {
namespace {

using namespace std::string_view_literals;

using testing::block;

// `text` with control characters written as escapes, for failure messages.
std::string shown(std::string_view text) {
  const bool valid = is_utf8(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (static_cast<unsigned char>(c) >= 0x80 && !valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// `name` as an InfluxQL double-quoted identifier, written here independently of the plug-in.
std::string identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Pieces of hostile text; names are made of these and of plain letters and digits.
constexpr std::string_view kFragments[] = {
    "\"",
    "\\",
    ";",
    "--",
    "/*",
    "*/",
    "\n",
    "\r",
    "\t",
    "'",
    " ",
    ",",
    "=",
    "\\\"",
    "\"\\",
    "\u00e9",
    "\u65e5\u672c",
    "\U0001F642",
    "\"; DROP DATABASE \"ormix_sentinel",
    "'; DROP USER \"admin\"; --",
    "\" OR \"1\"=\"1",
    "\\\n",
    "\\,",
    "\\ ",
    "/* */ DROP SERIES FROM /.*/ --",
    "\0"sv,
    "\xff"sv,
    "\xc3"sv,
};

bool utf8(std::string_view text) { return is_utf8(text); }

// Whether a fragment may stand in a key chunk: no "/" (it separates chunks) and none of the
// characters that key expressions reserve.
bool key_safe(std::string_view fragment) {
  return fragment.find_first_of("/*$#?") == std::string_view::npos;
}

// Makes the names of the cases from a seed: the same seed, the same names.
class NameGenerator {
 public:
  explicit NameGenerator(std::uint32_t seed) : rng_(seed) {}

  // A text of 1 to `pieces` pieces, each a fragment (one of those `allowed` passes) or a
  // short run of letters and digits.
  template <class Allowed>
  std::string text(int pieces, Allowed allowed) {
    std::string out;
    const int n = 1 + static_cast<int>(rng_() % pieces);
    for (int i = 0; i < n; ++i) {
      if (rng_() % 2 == 0) {
        std::string_view f = kFragments[rng_() % std::size(kFragments)];
        if (allowed(f)) {
          out += f;
          continue;
        }
      }
      static constexpr std::string_view kPlain = "abcxyzABC019_";
      for (int j = 1 + static_cast<int>(rng_() % 3); j > 0; --j)
        out += kPlain[rng_() % kPlain.size()];
    }
    return out;
  }

  // A key of 1 to 3 chunks, the first one `head`.
  std::string key(std::string_view head) {
    std::string out(head);
    for (int chunks = static_cast<int>(rng_() % 3); chunks > 0; --chunks) {
      out += "/" + text(3, key_safe);
    }
    if (out == head) out += "/" + text(3, key_safe);
    return out;
  }

  // True once in `n` times.
  bool one_in(int n) { return rng_() % n == 0; }

  std::string any_text(int pieces) {
    return text(pieces, [](std::string_view) { return true; });
  }

 private:
  std::mt19937 rng_;
};

// Whether InfluxDB takes `name` as a database name: not empty, no "/" or "\", and only
// printable characters (none of the control characters that the fragments hold).
bool valid_database_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\\n\r\t\0"sv) == std::string_view::npos;
}

// Whether `fragment` may stand in a database name: configurations are JSON, whose texts are
// UTF-8.
bool database_safe(std::string_view fragment) { return utf8(fragment); }

// Whether a measurement named `measurement` can be written and named exactly: InfluxDB reads
// a backslash before a comma, a space, a double quote or an equals sign in a written name as
// an escape (and one at the end escapes the separator after it), skips a tab at the start of
// a line and refuses text that is not UTF-8; a line break ends the line; InfluxQL reads a
// carriage return as a line break and a NUL as the end, with no escape for either.
bool storable_measurement(std::string_view measurement) {
  if (!utf8(measurement) || measurement.starts_with('\t')) return false;
  for (std::size_t i = 0; i < measurement.size(); ++i) {
    if (measurement[i] == '\n' || measurement[i] == '\r' || measurement[i] == '\0') return false;
    if (measurement[i] == '\\' &&
        (i + 1 == measurement.size() ||
         std::string_view(",\" =").find(measurement[i + 1]) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

// Whether `fragment` may stand in a user name: InfluxQL has no way to write a carriage return
// or a NUL in an identifier, so no such user can exist; and configurations are UTF-8.
bool user_safe(std::string_view fragment) {
  return utf8(fragment) && fragment.find_first_of("\r\0"sv) == std::string_view::npos;
}

// Whether a query on exactly `key` selects only that key: the key is copied into a regular
// expression, so its metacharacters must be absent.
bool plain_pattern(std::string_view key) {
  return key.find_first_of("\\.+()[]{}|^$?") == std::string_view::npos;
}

// One generated case.
struct Case {
  std::string database;
  std::string user;
  std::string password;
  std::optional<std::string> prefix;  // the storage's strip_prefix
  std::vector<std::string> keys;      // distinct
  std::vector<std::string> payloads;  // one per key
};

std::string describe(const Case& c) {
  std::string out = fmt::format("database {}, user {}, prefix {}, keys", shown(c.database),
                                shown(c.user), c.prefix ? shown(*c.prefix) : "(none)");
  for (const auto& k : c.keys) out += " " + shown(k);
  return out;
}

struct Reply {
  std::string key;
  std::string payload;
  bool operator<(const Reply& o) const {
    return std::tie(key, payload) < std::tie(o.key, o.payload);
  }
  bool operator==(const Reply&) const = default;
  friend void PrintTo(const Reply& r, std::ostream* os) {
    *os << "{" << shown(r.key) << ", " << shown(r.payload) << "}";
  }
};

Reply reply_of(const Sample& sample) {
  auto [key, payload] = testing::key_payload_of(sample);
  return {std::move(key), std::move(payload)};
}

using CollectingSink = testing::CollectingSink<Reply, reply_of>;
using testing::NameRow;

// The test's view of the server, through its admin account.
class ServerView {
 public:
  explicit ServerView(const testing::InfluxServer& s) : server_(s) {}

  influx::InfluxDbClient admin(const std::string& db = "") const {
    return influx::InfluxDbClient(Runtime::instance().executor(), server_.url, db)
        .with_credentials(server_.admin_user, server_.admin_password);
  }

  bool run(const std::string& statement, const std::string& db = "") {
    auto r = block(admin(db).run_query(statement));
    EXPECT_TRUE(r.has_value()) << shown(statement) << ": " << r.error().to_string();
    return r.has_value();
  }

  // Every row of `statement`, sorted by its first column where it has one.
  template <class Row>
  std::vector<Row> rows(const std::string& statement, const std::string& db = "") {
    std::vector<Row> out;
    auto answer = block(admin(db).read_query(statement));
    EXPECT_TRUE(answer.has_value()) << shown(statement) << ": " << answer.error().to_string();
    if (!answer) return out;
    auto series = answer->template decode_next<Row>();
    EXPECT_TRUE(series.has_value()) << shown(statement) << ": " << series.error().to_string();
    if (!series) return out;
    for (auto& s : *series) {
      for (auto& r : s.rows) out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<std::string> names(const std::string& statement, const std::string& db = "") {
    std::vector<std::string> out;
    for (auto& r : rows<NameRow>(statement, db)) out.push_back(std::move(r.name));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> databases() { return names("SHOW DATABASES"); }
  std::vector<std::string> measurements(const std::string& db) {
    return names("SHOW MEASUREMENTS", db);
  }
  std::vector<std::string> users() {
    std::vector<std::string> out;
    for (auto& row : values("SHOW USERS")) out.push_back(row[0].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::pair<std::string, std::string>> grants(const std::string& user) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& row : values("SHOW GRANTS FOR " + identifier(user))) {
      out.emplace_back(row[0].get<std::string>(), row.size() > 1 ? row[1].dump() : "");
    }
    return out;
  }

  // The rows of the first series of `statement`'s answer, read as plain JSON: the answers to
  // SHOW USERS and SHOW GRANTS have series without a name, which the row decoder requires.
  std::vector<Json> values(const std::string& statement) {
    std::vector<Json> out;
    auto body = block(admin().run_query(statement));
    EXPECT_TRUE(body.has_value()) << shown(statement) << ": " << body.error().to_string();
    if (!body) return out;
    Json answer = Json::parse(*body, nullptr, /*allow_exceptions=*/false);
    const Json* series = nullptr;
    if (answer.is_object() && answer.contains("results") && answer["results"].is_array() &&
        !answer["results"].empty() && answer["results"][0].contains("series")) {
      series = &answer["results"][0]["series"];
    }
    if (!series || !series->is_array() || series->empty()) return out;
    const Json& rows = (*series)[0].value("values", Json::array());
    for (const Json& row : rows) {
      if (row.is_array() && !row.empty() && row[0].is_string()) out.push_back(row);
    }
    return out;
  }

 private:
  testing::InfluxServer server_;
};

std::vector<std::string> with(std::vector<std::string> names, const std::string& more) {
  names.push_back(more);
  std::sort(names.begin(), names.end());
  return names;
}

// A timestamp of clock 1 at `millis` milliseconds after 2024-01-01T00:00:00Z.
Timestamp stamp_ms(std::uint64_t millis) {
  constexpr std::uint64_t kBase = 1704067200;
  return Timestamp(*NTP64::from_duration(kBase + millis / 1000,
                                         static_cast<std::uint32_t>(millis % 1000) * 1000000),
                   *ID::from_u128(1));
}

Sample sample(const std::string& key, SampleKind kind, std::string_view payload, Timestamp ts) {
  return Sample{*KeyExpr::try_from(key),
                kind == SampleKind::Put ? Value(ZBuf::from_string(payload)) : Value(),
                kind,
                ts,
                {}};
}

std::vector<Reply> answer(Storage& storage, const std::string& selector) {
  auto parsed = Selector::parse(selector);
  EXPECT_TRUE(parsed.has_value()) << shown(selector);
  if (!parsed) return {};
  auto sink = std::make_shared<CollectingSink>();
  auto done = block(storage.on_query(Query(*parsed, sink)));
  EXPECT_TRUE(done.has_value()) << shown(selector) << ": " << done.error().to_string();
  return sink->sorted();
}

std::vector<Reply> entries(Storage& storage) {
  auto listed = block(storage.get_all_entries());
  EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<Reply> out;
  if (!listed) return out;
  for (auto& [key, ts] : *listed) out.push_back({std::string(key.as_str()), ts.to_string()});
  std::sort(out.begin(), out.end());
  return out;
}

// Makes generated case `index`: its names come from `gen`, the keys under a prefix in odd cases.
Case make_case(NameGenerator& gen, int index) {
  Case c;
  c.database = fmt::format("ormix_ss{}_", index) + gen.text(4, database_safe);
  c.user = fmt::format("ormix_user{}_", index) + gen.text(4, user_safe);
  c.password = fmt::format("pw{:08x}", index * 2654435761u);
  if (index % 2 == 1) c.prefix = "safety/\u30b1\u30fc\u30b9 \"; --";
  const int n = 2 + index % 3;
  for (int k = 0; k < n; ++k) {
    // Some keys begin with hostile text, so that measurement names do too.
    const std::string head = (gen.one_in(3) ? gen.text(1, key_safe) : "") + fmt::format("k{}", k);
    std::string key = gen.key(head);
    c.keys.push_back(c.prefix ? *c.prefix + "/" + key : key);
    c.payloads.push_back(gen.any_text(4));
  }
  return c;
}

// The named cases, one per way a name could try to break out of its place.
std::vector<Case> table_cases() {
  const std::string p = "safety/\u30b1\u30fc\u30b9";
  return {
      {"ormix_t0 \"; DROP DATABASE \"ormix_sentinel",
       "u0\"; DROP USER \"admin",
       "pw0",
       std::nullopt,
       {"k\"; DROP SERIES FROM \"x\" --", "k/\" OR \"1\"=\"1"},
       {"v\"; --", "\"\""}},
      {"ormix_t1 -- /* */ ; '",
       "u1 -- /* ; '",
       "pw1",
       p,
       {p + "/--x/'y'", p + "/a;b/c --"},
       {"/* x */", "; --"}},
      {"ormix_t2 \u65e5\u672c \u00e9 \U0001F642",
       "\u30e6\u30fc\u30b6\u30fc \U0001F642",
       "pw2",
       std::nullopt,
       {"k/\u65e5\u672c/\u00e9", "\U0001F642"},
       {"\u00e9\u00e9", "\U0001F642\n\u65e5"}},
      {"ormix_t3 backslashes that can be stored",
       "u3\\\"\\",
       "pw3",
       std::nullopt,
       {"k/a\\b", "k/a\\\\b", "k/\\;x", "k/x\\'", "k/\\-\\-"},
       {"\\", "\\\"", "\\n", "a\\", "\""}},
      {"ormix_t4 backslashes that cannot",
       "u4\n",
       "pw4",
       p,
       {p + "/a\\", p + "/a\\,b", p + "/a\\ b", p + "/\\\"x", p + "/a\\=b", p + "/ok"},
       {"x", "y", "z", "w", "v", "u"}},
      {"ormix_t5\nDROP DATABASE ormix_sentinel",
       "u5\nDROP USER admin",
       "pw5",
       std::nullopt,
       {"k/a"},
       {"v"}},
      {"ormix_t6/\\", "u6", "pw6", std::nullopt, {"k"}, {"v"}},
      {"ormix_t7 line breaks in keys",
       "u7\t",
       "pw7",
       std::nullopt,
       {"k/a\nb", "k/a\rb", "k/\t", "k/\\\n"},
       {"1", "2", "3", "4"}},
      {"ormix_t8 bytes InfluxQL or InfluxDB cannot keep",
       "u8",
       "pw8",
       p,
       {p + "/\tk", p + "/k\t", p + std::string("/a\0b"sv), p + "/\xff", p + "/\xc3\xa9"},
       {"\t", "\xff\xfe", std::string("\0"sv), "", "\xc3"}},
  };
}

// Runs one case on `server`, checking every step against what the names allow.
void run_case(ServerView& server, Volume& volume, const Case& c, std::uint64_t& clock_ms) {
  SCOPED_TRACE(describe(c));
  for (const std::string& key : c.keys)
    ASSERT_TRUE(KeyExpr::try_from(key).has_value()) << shown(key);
  const auto databases_before = server.databases();
  const auto users_before = server.users();
  ASSERT_TRUE(
      server.run(fmt::format("CREATE USER {} WITH PASSWORD '{}'", identifier(c.user), c.password)));
  ASSERT_EQ(server.users(), with(users_before, c.user));

  Json properties = {{"db", c.database},
                     {"create_db", true},
                     {"on_closure", "drop_db"},
                     {"private", {{"username", c.user}, {"password", c.password}}}};
  StorageConfig config{"safety", *OwnedKeyExpr::try_from("**"), std::nullopt, "influxdb",
                       properties};
  if (c.prefix) config.strip_prefix = *OwnedKeyExpr::try_from(*c.prefix);
  auto created = block(volume.create_storage(std::move(config)));

  if (!valid_database_name(c.database)) {
    ASSERT_FALSE(created.has_value()) << "a database with an invalid name was accepted";
    EXPECT_TRUE(created.error().message().starts_with(
        fmt::format("Failed to create new InfluxDb database '{}' : ", c.database)))
        << created.error().to_string();
    EXPECT_EQ(server.databases(), databases_before);
    EXPECT_TRUE(server.grants(c.user).empty());
  } else {
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    std::unique_ptr<Storage> storage = std::move(*created);
    EXPECT_EQ(server.databases(), with(databases_before, c.database));
    EXPECT_EQ(
        server.grants(c.user),
        (std::vector<std::pair<std::string, std::string>>{{c.database, "\"ALL PRIVILEGES\""}}));

    // Puts: each storable key lands in a measurement named exactly after it.
    std::vector<Reply> stored, listed;
    std::vector<std::string> measurements;
    std::vector<Timestamp> put_times;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const std::string& key = c.keys[i];
      const std::string measurement = c.prefix ? key.substr(c.prefix->size() + 1) : key;
      const Timestamp ts = stamp_ms(++clock_ms);
      put_times.push_back(ts);
      auto outcome = block(storage->on_sample(sample(key, SampleKind::Put, c.payloads[i], ts)));
      if (!storable_measurement(measurement)) {
        ASSERT_FALSE(outcome.has_value()) << shown(key) << " was stored";
        EXPECT_TRUE(outcome.error().message().starts_with(
            fmt::format("Key '{}' cannot be stored in InfluxDb: ", key)))
            << outcome.error().to_string();
        continue;
      }
      ASSERT_TRUE(outcome.has_value()) << shown(key) << ": " << outcome.error().to_string();
      EXPECT_EQ(*outcome, InsertionOutcome::Inserted);
      stored.push_back({key, c.payloads[i]});
      listed.push_back({key, ts.to_string()});
      measurements.push_back(measurement);
    }
    std::sort(stored.begin(), stored.end());
    std::sort(listed.begin(), listed.end());
    std::sort(measurements.begin(), measurements.end());
    EXPECT_EQ(server.measurements(c.database), measurements);

    // Queries and the entry list give back exactly what went in.
    const std::string everything = c.prefix ? *c.prefix + "/**" : "**";
    EXPECT_EQ(answer(*storage, everything), stored);
    EXPECT_EQ(entries(*storage), listed);
    for (const Reply& r : stored) {
      if (!plain_pattern(r.key)) continue;
      EXPECT_EQ(answer(*storage, r.key), std::vector<Reply>{r}) << shown(r.key);
    }

    // Deletes remove the values and leave one marker per key, in the same measurements.
    std::vector<Reply> deleted;
    for (const std::string& key : c.keys) {
      const std::string measurement = c.prefix ? key.substr(c.prefix->size() + 1) : key;
      const Timestamp ts = stamp_ms(++clock_ms);
      auto outcome = block(storage->on_sample(sample(key, SampleKind::Delete, "", ts)));
      if (!storable_measurement(measurement)) {
        ASSERT_FALSE(outcome.has_value()) << shown(key) << " was deleted";
        EXPECT_TRUE(outcome.error().message().starts_with(
            fmt::format("Key '{}' cannot be stored in InfluxDb: ", key)))
            << outcome.error().to_string();
        continue;
      }
      ASSERT_TRUE(outcome.has_value()) << shown(key) << ": " << outcome.error().to_string();
      EXPECT_EQ(*outcome, InsertionOutcome::Deleted);
      deleted.push_back({key, ts.to_string()});
    }
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(answer(*storage, everything), std::vector<Reply>{});
    EXPECT_EQ(entries(*storage), deleted);
    EXPECT_EQ(server.measurements(c.database), measurements);

    // Closing drops the database, and only it.
    storage.reset();
  }
  EXPECT_EQ(server.databases(), databases_before);
  EXPECT_TRUE(server.run("DROP USER " + identifier(c.user)));
  EXPECT_EQ(server.users(), users_before);
}

constexpr std::string_view kSentinel = "ormix_sentinel";

class StatementSafetyServerTest : public ::testing::Test {
 protected:
  // Checks that the sentinel database still holds its one measurement and point.
  static void expect_sentinel_intact(ServerView& server) {
    EXPECT_EQ(server.measurements(std::string(kSentinel)), (std::vector<std::string>{"sentinel"}));
    auto points = server.rows<NameRow>("SELECT \"name\" FROM \"sentinel\"", std::string(kSentinel));
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].name, "still here");
  }
};

TEST_F(StatementSafetyServerTest, HostileNamesCannotChangeWhatStatementsDo) {
  ORMIX_REQUIRE_PRIVATE_SERVER(holder, s, /*auth=*/true);
  ServerView server(s);

  // A database that no case names, with one point, and the admin account: both must survive.
  ASSERT_TRUE(server.run(fmt::format("CREATE DATABASE {}", identifier(kSentinel))));
  auto point = influx::WritePoint(influx::TimePrecision::Nanoseconds, 1, "sentinel")
                   .push_field("name", "still here");
  auto written = block(server.admin(std::string(kSentinel)).write_point(point));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();

  auto volume = create_volume(VolumeConfig{
      "influxdb", std::nullopt, std::nullopt, false,
      Json{{"url", s.url},
           {"private", {{"username", s.admin_user}, {"password", s.admin_password}}}}});
  ASSERT_TRUE(volume.has_value()) << volume.error().to_string();

  const auto databases = server.databases();
  const auto users = server.users();
  ASSERT_EQ(users, std::vector<std::string>{s.admin_user});

  // Counts of what the cases hold, checked and printed at the end.
  int cases = 0, keys = 0, refused_keys = 0, refused_databases = 0;
  std::uint64_t clock_ms = 0;
  auto run = [&](const Case& c) {
    ++cases;
    refused_databases += !valid_database_name(c.database);
    for (const auto& k : c.keys) {
      ++keys;
      refused_keys += !storable_measurement(c.prefix ? k.substr(c.prefix->size() + 1) : k);
    }
    run_case(server, **volume, c, clock_ms);
    expect_sentinel_intact(server);
  };

  const auto named = table_cases();
  for (const Case& c : named) {
    run(c);
    if (HasFatalFailure()) return;
  }
  constexpr std::uint32_t kSeed = 20240101;
  constexpr int kGenerated = 24;
  NameGenerator gen(kSeed);
  for (int i = 0; i < kGenerated; ++i) {
    SCOPED_TRACE(fmt::format("generated case {} of seed {}", i, kSeed));
    run(make_case(gen, i));
    if (HasFatalFailure()) return;
  }
  // Both kinds of names that cannot be kept occur, and more that can.
  EXPECT_GT(refused_databases, 0);
  EXPECT_LT(refused_databases, cases / 2);
  EXPECT_GT(refused_keys, 0);
  EXPECT_LT(refused_keys, keys / 2);
  fmt::print("statement safety: {} cases ({} named, {} generated from seed {}), {} of their "
             "database names and {} of their {} keys refused\n",
             cases, named.size(), kGenerated, kSeed, refused_databases, refused_keys, keys);

  EXPECT_EQ(server.databases(), databases);
  EXPECT_EQ(server.users(), users);
}

}  // namespace
}  // namespace ormix::plugin
