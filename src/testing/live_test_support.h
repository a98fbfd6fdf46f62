// Helpers of the plug-in's tests that drive whole storages against live servers (faults, load,
// secrets): volumes and storages made the way the host makes them, samples, queries with a
// collecting reply channel, and direct access to the server for preparing and checking data.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "influx/client.h"
#include "model/base64.h"
#include "model/log.h"
#include "model/plugin_api.h"
#include "model/query.h"
#include "model/selector.h"
#include "plugin/runtime.h"
#include "plugin/volume.h"
#include "testing/collecting_sink.h"
#include "testing/names.h"
#include "testing/plugin_runtime.h"
#include "testing/server.h"

namespace ormix::plugin::live {

using ::ormix::testing::block;
using ::ormix::testing::unique_name;

// The error message of a failed result, or "(succeeded)".
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("(succeeded)") : r.error().message();
}

// A volume on `url` with the account (`user`, `password`) given privately, if any.
inline Result<std::unique_ptr<Volume>> make_volume(const std::string& url,
                                                   const std::string& user = "",
                                                   const std::string& password = "") {
  Json props = {{"url", url}};
  if (!user.empty()) props["private"] = {{"username", user}, {"password", password}};
  return create_volume(VolumeConfig{"influxdb", std::nullopt, std::nullopt, false, props});
}

// A volume on `server` with its admin account, if it has one.
inline Result<std::unique_ptr<Volume>> make_volume(const testing::InfluxServer& server) {
  return make_volume(server.url, server.admin_user, server.admin_password);
}

// A storage named `name` on `**` of `volume`, with the storage properties `properties`.
inline Result<std::unique_ptr<Storage>> make_storage(Volume& volume, Json properties,
                                                     std::string name = "s") {
  StorageConfig config{std::move(name), *OwnedKeyExpr::try_from("**"), std::nullopt, "influxdb",
                       std::move(properties)};
  return block(volume.create_storage(std::move(config)));
}

// A timestamp of clock 1 at `millis` milliseconds after 2024-01-01T00:00:00Z.
inline Timestamp stamp_ms(std::uint64_t millis) {
  constexpr std::uint64_t kBase = 1704067200;
  return Timestamp(*NTP64::from_duration(kBase + millis / 1000,
                                         static_cast<std::uint32_t>(millis % 1000) * 1000000),
                   *ID::from_u128(1));
}

inline Sample put_sample(std::string_view key, std::string_view payload,
                         std::optional<Timestamp> ts = std::nullopt) {
  return Sample{*KeyExpr::try_from(std::string(key)),
                Value(ZBuf::from_string(payload)),
                SampleKind::Put,
                ts,
                {}};
}

inline Sample delete_sample(std::string_view key, std::optional<Timestamp> ts = std::nullopt) {
  return Sample{*KeyExpr::try_from(std::string(key)), Value(), SampleKind::Delete, ts, {}};
}

// One reply as the querier sees it.
using Reply = ::ormix::testing::KeyPayload;

// The querier's end of a reply channel: keeps every sample it takes; safe from any thread.
using CollectingSink = ::ormix::testing::CollectingSink<>;

// A query on `selector` with a new collecting sink.
inline std::pair<Query, std::shared_ptr<CollectingSink>> make_query(std::string_view selector) {
  auto parsed = Selector::parse(selector);
  EXPECT_TRUE(parsed.has_value()) << selector;
  auto sink = std::make_shared<CollectingSink>();
  return {Query(*parsed, sink), sink};
}

// The outcome of a query answered to its end, and what the querier received.
struct Answer {
  Result<void> result;
  std::vector<Reply> replies;
};

inline Answer answer(Storage& storage, std::string_view selector) {
  auto [query, sink] = make_query(selector);
  Result<void> result = block(storage.on_query(std::move(query)));
  return {std::move(result), sink->replies()};
}

// A client on database `db` of `server`, with its admin account when it has one.
inline influx::InfluxDbClient admin_client(const testing::InfluxServer& server,
                                           const std::string& db = "") {
  influx::InfluxDbClient client(Runtime::instance().executor(), server.url, db);
  if (server.admin_user.empty()) return client;
  return client.with_credentials(server.admin_user, server.admin_password);
}

// Runs `statement` on `server` with its admin account; the test fails when it fails.
inline void run_statement(const testing::InfluxServer& server, const std::string& statement,
                          const std::string& db = "") {
  auto r = block(admin_client(server, db).run_query(statement));
  EXPECT_TRUE(r.has_value()) << statement << ": " << r.error().to_string();
}

// Writes the line-protocol `lines` (joined by line feeds, times in nanoseconds) into `db` in
// one request; returns the HTTP status (0 when the server could not be reached).
inline unsigned write_lines(const testing::InfluxServer& server, const std::string& db,
                            std::string lines) {
  return testing::post_to_server(server, "/write?precision=ns&db=" + db, std::move(lines)).status;
}

}  // namespace ormix::plugin::live
