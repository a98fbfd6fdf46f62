// Volume creation against the live servers.
#include "plugin/volume.h"

#include <gtest/gtest.h>

#include "model/log.h"
#include "plugin/runtime.h"
#include "testing/live_test_support.h"
#include "testing/log_capture.h"
#include "testing/plugin_runtime.h"
#include "testing/server.h"

namespace ormix::plugin {
namespace {

using testing::LogCapture;

constexpr std::string_view kNotAdmin =
    "The InfluxDB credentials are not for an admin user; the volume won't be able to create or "
    "drop any database";

VolumeConfig volume(Json properties) {
  return VolumeConfig{"influxdb", std::nullopt, std::nullopt, false, std::move(properties)};
}

influx::InfluxDbClient admin_of(const testing::InfluxServer& s) {
  return influx::InfluxDbClient(Runtime::instance().executor(), s.url, "")
      .with_credentials(s.admin_user, s.admin_password);
}

Result<void> run(const influx::InfluxDbClient& c, std::string statement) {
  auto r = testing::block(c.run_query(std::move(statement)));
  if (!r) return fail("{}", r.error());
  return {};
}

TEST(VolumeServerTest, PlainServerVolumeReportsItsForm) {
  ORMIX_REQUIRE_SERVER(server, testing::plain_server);
  LogCapture logs(log::plugin());
  auto v = create_volume(volume({{"url", server.url}, {"version", "mine"}, {"extra", "x"}}));
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  Json form = (*v)->get_admin_status();
  EXPECT_EQ(form, (Json{{"__required__", false},
                        {"extra", "x"},
                        {"url", server.url},
                        {"version", LONG_VERSION()}}));
  EXPECT_FALSE(logs.contains(kNotAdmin));
  EXPECT_FALSE((*v)->incoming_data_interceptor().has_value());
  EXPECT_FALSE((*v)->outbound_data_interceptor().has_value());
}

TEST(VolumeServerTest, PrivateAdminAccountStaysOutOfTheForm) {
  ORMIX_REQUIRE_SERVER(server, testing::auth_server);
  LogCapture logs(log::plugin());
  Json props = {
      {"url", server.url},
      {"private", {{"username", server.admin_user}, {"password", server.admin_password}}}};
  auto v = create_volume(volume(props));
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const std::string form = (*v)->get_admin_status().dump();
  EXPECT_EQ(form.find(server.admin_password), std::string::npos);
  EXPECT_EQ(form.find("private"), std::string::npos);
  EXPECT_EQ(form.find("username"), std::string::npos);
  EXPECT_FALSE(logs.contains(kNotAdmin));
  EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
}

TEST(VolumeServerTest, AuthenticationFailuresAndNonAdminAccounts) {
  ORMIX_REQUIRE_SERVER(server, testing::auth_server);
  // A non-admin account that sees only its own database.
  const std::string user = "ormix_volume_reader";
  const std::string password = "reader-pw-93";
  auto admin = admin_of(server);
  ASSERT_TRUE(run(admin, "DROP USER \"" + user + "\"").has_value() || true);
  ASSERT_TRUE(
      run(admin, "CREATE USER \"" + user + "\" WITH PASSWORD '" + password + "'").has_value());
  ASSERT_TRUE(run(admin, "CREATE DATABASE \"ormix_volume_reader_db\"").has_value());
  ASSERT_TRUE(
      run(admin, "GRANT READ ON \"ormix_volume_reader_db\" TO \"" + user + "\"").has_value());

  {
    LogCapture logs(log::plugin());
    auto v = create_volume(
        volume({{"url", server.url}, {"username", user}, {"private", {{"password", password}}}}));
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(logs.messages(spdlog::level::warn).back(), kNotAdmin);
    EXPECT_FALSE(logs.contains(password));
  }
  {
    auto v = create_volume(
        volume({{"url", server.url}, {"private", {{"username", user}, {"password", "wrong"}}}}));
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().to_string().starts_with(
        "Failed to create InfluxDb Volume : Failed to list existing InfluxDb databases : "
        "authorization error. User not authorized: authorization failed at "))
        << v.error().to_string();
    EXPECT_EQ(v.error().to_string().find("wrong"), std::string::npos);
  }
  {
    auto v = create_volume(volume({{"url", server.url}}));
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().to_string().find("Failed to list existing InfluxDb databases : "),
              std::string::npos);
  }
}

// The warning about an account that cannot create or drop databases follows what the server
// allows the account, not whether the monitor's "_internal" database is listed: a server
// without its monitor store and without authentication draws none (and its volume creates
// databases), while a non-admin account that may read "_internal" still draws it.
TEST(VolumeServerTest, AdminWarningFollowsWhatTheServerAllowsTheAccount) {
  ORMIX_REQUIRE_SERVER(plain, testing::plain_server);
  ORMIX_REQUIRE_SERVER(auth, testing::auth_server);
  testing::PrivateServer no_monitor(false, testing::PrivateServer::Monitor::Off);
  if (!no_monitor.server()) {
    if (testing::servers_required()) FAIL() << "could not start a server without monitor store";
    GTEST_SKIP() << "no sandbox script: run the tests through scripts/test";
  }
  const std::string user = "ormix_internal_reader";
  const std::string password = "internal-pw-17";
  auto admin = admin_of(auth);
  (void)run(admin, "DROP USER \"" + user + "\"");
  ASSERT_TRUE(
      run(admin, "CREATE USER \"" + user + "\" WITH PASSWORD '" + password + "'").has_value());
  ASSERT_TRUE(run(admin, "GRANT READ ON \"_internal\" TO \"" + user + "\"").has_value());
  const std::string url = no_monitor.server()->url;

  struct {
    const char* name;
    Json properties;
    bool warned;
    bool own_server;  // the test's own server, where a storage may create and drop a database
  } cases[] = {
      {"no monitor store, no authentication", {{"url", url}}, false, true},
      {"no monitor store, no authentication, an account given",
       {{"url", url}, {"private", {{"username", "anyone"}, {"password", "any"}}}},
       false,
       true},
      {"monitor store, no authentication", {{"url", plain.url}}, false, false},
      {"admin account",
       {{"url", auth.url},
        {"private", {{"username", auth.admin_user}, {"password", auth.admin_password}}}},
       false,
       false},
      {"non-admin account that reads _internal",
       {{"url", auth.url}, {"private", {{"username", user}, {"password", password}}}},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(log::plugin());
    auto v = create_volume(volume(c.properties));
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(logs.contains(kNotAdmin), c.warned);
    const auto warnings = logs.messages(spdlog::level::warn);
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (!c.own_server) continue;
    // What the warning would deny: a storage making its own database
    auto storage = live::make_storage(
        **v,
        {{"db", live::unique_name("admin_check")}, {"create_db", true}, {"on_closure", "drop_db"}});
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    storage->reset();
  }
  (void)run(admin, "DROP USER \"" + user + "\"");
}

}  // namespace
}  // namespace ormix::plugin
