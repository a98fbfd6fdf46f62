// InfluxDbClient against real InfluxDB servers: round trips, accounts as the server judges
// them, and a server restart under a client with kept-alive connections.
#include "influx/client.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "testing/io_run.h"
#include "testing/names.h"
#include "testing/rows.h"
#include "testing/server.h"

namespace ormix::influx {
namespace {

namespace net = boost::asio;

using testing::NameRow;

struct ValueRow {
  std::string value;
  std::string kind;
  static constexpr auto columns =
      std::tuple{column("value", &ValueRow::value), column("kind", &ValueRow::kind)};
};

using testing::unique_name;

class InfluxDbClientServerTest : public ::testing::Test {
 protected:
  // Runs `op` on the test's io_context until it completes.
  template <class T>
  T run(net::awaitable<T> op) {
    return testing::run(io_, std::move(op));
  }

  // The names in the first series of a SHOW statement's answer.
  std::vector<std::string> names(const InfluxDbClient& client, std::string statement) {
    std::vector<std::string> out;
    auto read = run(client.read_query(std::move(statement)));
    EXPECT_TRUE(read) << read.error().to_string();
    if (!read) return out;
    auto series = read->decode_next<NameRow>();
    EXPECT_TRUE(series) << series.error().to_string();
    if (!series) return out;
    for (const auto& s : *series) {
      for (const auto& row : s.rows) out.push_back(row.name);
    }
    return out;
  }

  net::io_context io_;
};

TEST_F(InfluxDbClientServerTest, ShowDatabases) {
  ORMIX_REQUIRE_SERVER(server, ormix::testing::plain_server);
  InfluxDbClient client(io_.get_executor(), server.url, "");
  auto databases = names(client, "SHOW DATABASES");
  EXPECT_NE(std::find(databases.begin(), databases.end(), "_internal"), databases.end());
}

TEST_F(InfluxDbClientServerTest, WrittenPointReadsBack) {
  ORMIX_REQUIRE_SERVER(server, ormix::testing::plain_server);
  std::string database = unique_name("ormix_client");
  InfluxDbClient admin(io_.get_executor(), server.url, "");
  ASSERT_TRUE(run(admin.run_query(fmt::format("CREATE DATABASE \"{}\"", database))));
  InfluxDbClient client(io_.get_executor(), server.url, database);

  // Texts that need escaping in the line and encoding in the URL.
  auto point = WritePoint(TimePrecision::Nanoseconds, 1700000000123456789, "a/b c,d")
                   .push_tag("kind", "PUT")
                   .push_field("value", "x \"y\" + z\\ \u00e9");
  auto written = run(client.write_point(point));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, "");

  auto read = run(client.read_query(R"(SELECT * FROM "a/b c,d")"));
  ASSERT_TRUE(read) << read.error().to_string();
  auto series = read->decode_next<ValueRow>();
  ASSERT_TRUE(series) << series.error().to_string();
  ASSERT_EQ(series->size(), 1u);
  EXPECT_EQ(series->front().name, "a/b c,d");
  ASSERT_EQ(series->front().rows.size(), 1u);
  EXPECT_EQ(series->front().rows[0].value, "x \"y\" + z\\ \u00e9");
  EXPECT_EQ(series->front().rows[0].kind, "PUT");

  // A statement error comes back in the body of a 200 answer.
  InfluxDbClient nowhere(io_.get_executor(), server.url, database + "_missing");
  auto missing = run(nowhere.run_query(R"(DROP MEASUREMENT "a/b c,d")"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), InfluxDbError::Kind::ServerError);

  // The database stays: the server is thrown away after the run, and dropping a database
  // while other tests delete points makes InfluxDB 1.6 fail those deletes.
  EXPECT_EQ(client.connections_opened(), 1u);
}

// A client with compression asks for gzip, which the server sends for its statement answers;
// they decode to what a plain client gets, errors included, and take fewer bytes on the wire.
TEST_F(InfluxDbClientServerTest, CompressedAnswersDecodeAsPlainOnes) {
  ORMIX_REQUIRE_SERVER(server, ormix::testing::plain_server);
  const std::string database = unique_name("ormix_gzip");
  InfluxDbClient admin(io_.get_executor(), server.url, "");
  ASSERT_TRUE(run(admin.run_query(fmt::format("CREATE DATABASE \"{}\"", database))));
  InfluxDbClient plain(io_.get_executor(), server.url, database);
  const InfluxDbClient compressed =
      InfluxDbClient(io_.get_executor(), server.url, database).with_compression(true);
  EXPECT_TRUE(compressed.compression());
  EXPECT_FALSE(plain.compression());
  auto write_all = [](InfluxDbClient client) -> net::awaitable<InfluxResult<std::string>> {
    for (int i = 0; i < 300; ++i) {
      auto point = WritePoint(TimePrecision::Nanoseconds, 1700000000000000000 + i, "m")
                       .push_tag("kind", i % 2 ? "PUT" : "DEL")
                       .push_field("value", fmt::format("value number {} of the series", i));
      auto written = co_await client.write_point(point);
      if (!written) co_return written;
    }
    co_return std::string();
  };
  auto written = run(write_all(compressed));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(compressed.gzip_answers(), 0u) << "write answers are never compressed";

  // Rows
  auto rows = [&](const InfluxDbClient& client) {
    std::vector<std::pair<std::string, std::string>> out;
    auto read = run(client.read_query("SELECT * FROM m"));
    EXPECT_TRUE(read) << read.error().to_string();
    if (!read) return out;
    auto series = read->decode_next<ValueRow>();
    EXPECT_TRUE(series) << series.error().to_string();
    if (!series) return out;
    for (const auto& s : *series) {
      for (const auto& row : s.rows) out.emplace_back(row.value, row.kind);
    }
    return out;
  };
  const auto plain_before = plain.bytes_received();
  const auto plain_rows = rows(plain);
  const auto plain_bytes = plain.bytes_received() - plain_before;
  const auto compressed_before = compressed.bytes_received();
  const auto compressed_rows = rows(compressed);
  const auto compressed_bytes = compressed.bytes_received() - compressed_before;
  EXPECT_EQ(compressed_rows.size(), 300u);
  EXPECT_EQ(compressed_rows, plain_rows);
  EXPECT_EQ(compressed.gzip_answers(), 1u);
  EXPECT_EQ(plain.gzip_answers(), 0u);
  EXPECT_LT(compressed_bytes * 3, plain_bytes) << compressed_bytes << " vs " << plain_bytes;

  // Statements without rows, and their errors
  struct Case {
    std::string name;
    std::string statement;
  };
  const std::vector<Case> cases = {
      {"a statement that succeeds", "CREATE DATABASE \"" + database + "\""},
      {"a statement error inside a 200", "DROP MEASUREMENT nowhere_to_be_found"},
      {"a parse error (400)", "SELECT FROM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = run(plain.run_query(c.statement));
    auto b = run(compressed.run_query(c.statement));
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(*a, *b);
    } else {
      EXPECT_EQ(a.error().to_string(), b.error().to_string());
    }
    auto read_a = run(plain.read_query(c.statement));
    auto read_b = run(compressed.read_query(c.statement));
    ASSERT_EQ(read_a.has_value(), read_b.has_value());
    if (!read_a) {
      EXPECT_EQ(read_a.error().to_string(), read_b.error().to_string());
    }
  }
  EXPECT_GE(compressed.gzip_answers(), 3u);
}

// A write larger than the server's body limit (25 MB by default): the server answers 413
// before it has read the whole body and closes the connection; its answer is what the write
// reports, and the client goes on.
TEST_F(InfluxDbClientServerTest, OversizedWriteReportsTheServersAnswer) {
  ORMIX_REQUIRE_SERVER(server, ormix::testing::plain_server);
  std::string database = unique_name("ormix_oversized");
  InfluxDbClient admin(io_.get_executor(), server.url, "");
  ASSERT_TRUE(run(admin.run_query(fmt::format("CREATE DATABASE \"{}\"", database))));
  InfluxDbClient client(io_.get_executor(), server.url, database);
  auto large = WritePoint(TimePrecision::Nanoseconds, 1, "large")
                   .push_field("value", std::string(26 << 20, 'v'));
  auto written = run(client.write_point(large));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), InfluxDbError::Kind::ServerError);
  EXPECT_EQ(written.error().to_string(),
            "InfluxDB encountered the following error: influxdb error: Request Entity Too Large "
            "(the request's body is larger than the server's `max-body-size`, in the [http] "
            "section of influxdb.conf: 25000000 bytes by default, 0 for no limit)");

  auto small = WritePoint(TimePrecision::Nanoseconds, 1, "small").push_field("value", "v");
  auto next = run(client.write_point(small));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(names(client, "SHOW MEASUREMENTS"), std::vector<std::string>{"small"});
}

TEST_F(InfluxDbClientServerTest, AccountsAreCheckedByTheServer) {
  ORMIX_REQUIRE_SERVER(server, ormix::testing::auth_server);
  InfluxDbClient anonymous(io_.get_executor(), server.url, "");
  InfluxDbClient admin = anonymous.with_credentials(server.admin_user, server.admin_password);
  std::string user = unique_name("ormix_user");
  std::string password = "pw:" + unique_name("secret");
  ASSERT_TRUE(
      run(admin.run_query(fmt::format("CREATE USER \"{}\" WITH PASSWORD '{}'", user, password))));

  const std::string refused = fmt::format(
      "authentication error. No or incorrect credentials: error authorizing query: {} not "
      "authorized to execute statement 'CREATE DATABASE ormix_never_made', requires admin "
      "privilege",
      user);
  struct {
    const char* name;
    InfluxDbClient client;
    const char* statement;
    const char* error;  // display text; null when the statement succeeds
  } cases[] = {
      {"admin", admin, "SHOW USERS", nullptr},
      {"user reading", anonymous.with_credentials(user, password), "SHOW DATABASES", nullptr},
      {"no account", anonymous, "SHOW DATABASES",
       "authorization error. User not authorized: unable to parse authentication credentials"},
      {"wrong password", anonymous.with_credentials(server.admin_user, "not the password"),
       "SHOW DATABASES", "authorization error. User not authorized: authorization failed"},
      // InfluxDB answers 403 to a known user without the privilege, and says which.
      {"user on an admin statement", anonymous.with_credentials(user, password),
       R"(CREATE DATABASE "ormix_never_made")", refused.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.client.run_query(c.statement));
    if (!c.error) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
      EXPECT_EQ(result.error().to_string().find(password), std::string::npos);
    }
  }
  EXPECT_TRUE(run(admin.run_query(fmt::format("DROP USER \"{}\"", user))));
}

// Runs `command` and returns what it printed, parsed as NAME=value lines.
std::optional<std::map<std::string, std::string>> shell_assignments(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string text;
  char chunk[256];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (auto eq = line.find('='); eq != std::string::npos) {
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        value = value.substr(1, value.size() - 2);
      }
      out[line.substr(0, eq)] = value;
    }
    start = end + 1;
  }
  return out;
}

// While a database is being dropped, InfluxDB 1.6 refuses DELETE statements on every other
// database of the server ("engine is closed"): each delete beside drops of databases of many
// shards still succeeds, run again once the shards are gone.
TEST_F(InfluxDbClientServerTest, DeletesBesideDatabaseDropsSucceed) {
  // A server of its own: the drops would fail the deletes of tests that do not retry theirs.
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/false);
  const std::string db = unique_name("kept");
  InfluxDbClient client(io_.get_executor(), s.url, db);
  ASSERT_TRUE(run(client.run_query("CREATE DATABASE " + db)));
  ASSERT_TRUE(run(client.write_lines("m v=1 1000", TimePrecision::Nanoseconds)));

  std::atomic<bool> dropping{true};
  std::string dropper_failure;
  // Databases of one point a week, each week a shard of its own, made and dropped in turn
  auto drops = [&]() -> net::awaitable<bool> {
    constexpr int kRounds = 6, kShards = 50;
    std::string lines;
    for (std::int64_t week = 0; week < kShards; ++week) {
      lines += fmt::format("m v=1 {}\n", week * 7 * 24 * 3600 * 1'000'000'000LL);
    }
    const auto executor = co_await net::this_coro::executor;
    for (int round = 0; round < kRounds && dropper_failure.empty(); ++round) {
      const std::string name = unique_name("dropped");
      InfluxDbClient other(executor, s.url, name);
      auto created = co_await other.run_query("CREATE DATABASE " + name);
      auto written = co_await other.write_lines(lines, TimePrecision::Nanoseconds);
      auto dropped = co_await other.run_query("DROP DATABASE " + name);
      for (const auto* done : {&created, &written, &dropped}) {
        if (!*done && dropper_failure.empty()) dropper_failure = done->error().to_string();
      }
    }
    dropping = false;
    co_return true;
  };
  std::thread dropper([&] {
    net::io_context io;
    static_cast<void>(testing::run(io, drops()));
  });

  std::size_t deletes = 0, failed = 0;
  std::string first_failure;
  auto deleting = [&]() -> net::awaitable<void> {
    while (dropping) {
      auto deleted = co_await client.run_query(R"(DELETE FROM "m" WHERE time < 500)");
      ++deletes;
      if (!deleted && failed++ == 0) first_failure = deleted.error().to_string();
    }
  };
  // Run until the deleters are done (the client's idle connections outlive them)
  int deleters = 4;
  io_.restart();
  for (int i = 0; i < deleters; ++i) {
    net::co_spawn(io_, deleting(), [&deleters](std::exception_ptr) { --deleters; });
  }
  while (deleters > 0 && io_.run_one() != 0) {
  }
  dropper.join();
  EXPECT_EQ(dropper_failure, "");
  EXPECT_EQ(failed, 0u) << "of " << deletes << " deletes; the first: " << first_failure;
  std::printf("%zu deletes beside the drops\n", deletes);
}

// A restarted server has closed every kept-alive connection; the next request still works.
TEST_F(InfluxDbClientServerTest, RequestAfterServerRestartSucceeds) {
  // The shared servers only tell that the sandbox environment is there.
  ORMIX_REQUIRE_SERVER(shared, ormix::testing::plain_server);
  static_cast<void>(shared);
  const char* sandbox = std::getenv("ORMIX_TEST_INFLUX_SANDBOX");
  if (!sandbox || !*sandbox) {
    if (ormix::testing::servers_required()) FAIL() << "ORMIX_TEST_INFLUX_SANDBOX is not set";
    GTEST_SKIP() << "ORMIX_TEST_INFLUX_SANDBOX is not set";
  }
  // A server of this test's own, since restarting a shared one would disturb other tests.
  auto started = shell_assignments(fmt::format("'{}' start --owner {}", sandbox, ::getpid()));
  ASSERT_TRUE(started && started->contains("ORMIX_SANDBOX_URL"));
  std::string dir = (*started)["ORMIX_SANDBOX_DIR"];

  InfluxDbClient client(io_.get_executor(), (*started)["ORMIX_SANDBOX_URL"], "");
  ASSERT_TRUE(run(client.run_query("SHOW DATABASES")));
  auto restarted = shell_assignments(fmt::format("'{}' restart '{}'", sandbox, dir));
  EXPECT_TRUE(restarted);
  auto after = run(client.run_query("SHOW DATABASES"));
  EXPECT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(client.connections_opened(), 2u);

  EXPECT_EQ(std::system(fmt::format("'{}' stop '{}'", sandbox, dir).c_str()), 0);
}

}  // namespace
}  // namespace ormix::influx
