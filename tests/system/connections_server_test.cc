// The connections that storages keep to their server, counted as this process's sockets: one
// bound for all of a storage's read loops and its writes together, and no connection left
// half-closed after the server restarts.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "influx/http.h"
#include "plugin/runtime.h"
#include "testing/live_test_support.h"
#include "testing/sockets.h"

namespace ormix::plugin {
namespace {

using namespace live;
using namespace std::chrono_literals;

// Four read loops, whatever the processor count, set before the runtime starts (on first use)
[[maybe_unused]] const bool kReadLoops = (::setenv("ORMIX_RUNTIME_READ_THREADS", "4", 1), true);
constexpr std::size_t kReadLoops4 = 4;

// The port of a server URL such as "http://127.0.0.1:18086".
std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

// The host's side: an io_context run by a few threads of its own until destroyed, on which the
// operations are awaited.
class Host {
 public:
  Host() : work_(io_.get_executor()) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Host() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `queries` queries, `puts` puts and `deletes` deletes on `storage`, all at once, and
  // returns how many failed.
  std::size_t burst(Storage& storage, std::size_t queries, std::size_t puts, std::size_t deletes) {
    std::vector<std::future<bool>> done;
    for (std::size_t i = 0; i < queries; ++i) {
      auto query = [](Storage& s, std::size_t i) -> boost::asio::awaitable<bool> {
        auto [q, sink] = make_query(i % 2 ? "conn/**" : "conn/a");
        co_return (co_await s.on_query(std::move(q))).has_value();
      };
      done.push_back(boost::asio::co_spawn(io_, query(storage, i), boost::asio::use_future));
    }
    for (std::size_t i = 0; i < puts; ++i) {
      auto put = [](Storage& s, std::size_t i) -> boost::asio::awaitable<bool> {
        auto outcome = co_await s.on_sample(
            put_sample(fmt::format("conn/p{}", i % 16), "v", stamp_ms(10'000 + i)));
        co_return outcome.has_value();
      };
      done.push_back(boost::asio::co_spawn(io_, put(storage, i), boost::asio::use_future));
    }
    for (std::size_t i = 0; i < deletes; ++i) {
      auto remove = [](Storage& s, std::size_t i) -> boost::asio::awaitable<bool> {
        auto outcome = co_await s.on_sample(delete_sample(fmt::format("conn/d{}", i)));
        co_return outcome.has_value();
      };
      done.push_back(boost::asio::co_spawn(io_, remove(storage, i), boost::asio::use_future));
    }
    std::size_t failed = 0;
    for (auto& d : done) failed += d.get() ? 0 : 1;
    return failed;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A storage with a few points to read.
std::unique_ptr<Storage> storage_with_points(Volume& volume) {
  auto storage = make_storage(volume, {{"db", unique_name("conns")}, {"create_db", true}});
  EXPECT_TRUE(storage) << storage.error().to_string();
  if (!storage) return nullptr;
  for (int i = 0; i < 20; ++i) {
    auto put = block((*storage)->on_sample(
        put_sample(i % 2 ? "conn/a" : "conn/b", fmt::format("v{}", i), stamp_ms(1000 + i))));
    EXPECT_EQ(put, InsertionOutcome::Inserted) << message_of(put);
  }
  return std::move(*storage);
}

// Hundreds of queries, puts and deletes at once on one storage with four read loops: the
// sockets open at once to the server stay within the one bound of the storage, its read loops
// and writes together, beside the volume's own connection (its listing and admin check); every
// operation succeeds. (Each read loop's pool had a bound of its own: 4 loops of 50.)
TEST(ConnectionsServerTest, StorageKeepsOneBoundOverItsReadLoops) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/false);
  ASSERT_EQ(Runtime::instance().read_loops(), kReadLoops4);
  auto volume = make_volume(s);
  ASSERT_TRUE(volume) << volume.error().to_string();
  auto storage = storage_with_points(**volume);
  ASSERT_TRUE(storage);
  const std::uint16_t port = port_of(s.url);

  Host host;
  testing::SocketPeak peak(port);
  const std::size_t failed = host.burst(*storage, 600, 200, 20);
  const std::size_t most = peak.stop();
  std::printf("at most %zu sockets open at once, %zu after the burst\n", most,
              testing::sockets_to(port).total());
  EXPECT_EQ(failed, 0u);
  EXPECT_GT(most, influx::HttpPool::kMaxConnections / 2);
  EXPECT_LE(most, influx::HttpPool::kMaxConnections + 1);
  EXPECT_LE(testing::sockets_to(port).total(), influx::HttpPool::kMaxConnections + 1);
}

// A restarted server closes every kept connection: the storage's pools, all read loops', let
// them go within about a second, with no operation to find them out, so none stays half-closed
// (CLOSE_WAIT) for good; the next operations succeed on new connections.
TEST(ConnectionsServerTest, ServerRestartLeavesNoHalfClosedConnection) {
  ORMIX_REQUIRE_PRIVATE_SERVER(own, s, /*auth=*/false);
  auto volume = make_volume(s);
  ASSERT_TRUE(volume) << volume.error().to_string();
  auto storage = storage_with_points(**volume);
  ASSERT_TRUE(storage);
  const std::uint16_t port = port_of(s.url);
  Host host;
  ASSERT_EQ(host.burst(*storage, 200, 0, 0), 0u);
  const std::size_t kept = testing::sockets_to(port).established;
  EXPECT_GT(kept, kReadLoops4);

  ASSERT_TRUE(own.restart());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  testing::SocketCount now = testing::sockets_to(port);
  while (now.close_wait > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = testing::sockets_to(port);
  }
  EXPECT_EQ(now.close_wait, 0u) << "of " << kept << " connections kept before the restart";
  EXPECT_EQ(now.total(), 0u);

  Answer after = answer(*storage, "conn/a");
  ASSERT_TRUE(after.result) << after.result.error().to_string();
  EXPECT_EQ(after.replies.size(), 1u);
  EXPECT_EQ(host.burst(*storage, 50, 20, 2), 0u);
}

}  // namespace
}  // namespace ormix::plugin
