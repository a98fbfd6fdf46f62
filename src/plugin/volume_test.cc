#include "plugin/volume.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/log.h"
#include "testing/fake_http_server.h"
#include "testing/live_test_support.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

using testing::FakeHttpServer;
using testing::LogCapture;
using testing::ScriptedAnswer;

// The listing answer of a server whose account is an administrator's.
ScriptedAnswer admin_listing() {
  return ScriptedAnswer::json(
      R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],)"
      R"("values":[["_internal"],["d"]]}]}]})");
}

// Configurations refused before any request is sent.
TEST(CreateVolumeTest, RefusesBadConfigurations) {
  struct {
    const char* name;
    const char* properties;
    const char* message;
  } cases[] = {
      {"no url", R"({})", "Mandatory property `url` for InfluxDb Backend must be a string"},
      {"url only private", R"({"private":{"url":"http://127.0.0.1:1"}})",
       "Mandatory property `url` for InfluxDb Backend must be a string"},
      {"url not a string", R"({"url":8086})",
       "Mandatory property `url` for InfluxDb Backend must be a string"},
      {"password a number", R"({"url":"http://127.0.0.1:1","username":"u","password":12})",
       "Optional property `password` must be a string"},
      {"username a number", R"({"url":"http://127.0.0.1:1","username":1,"password":"p"})",
       "Optional property `username` must be a string"},
      {"username alone", R"({"url":"http://127.0.0.1:1","username":"u"})",
       "Optional properties `username` and `password` must coexist"},
      {"password alone, private", R"({"url":"http://127.0.0.1:1","private":{"password":"p"}})",
       "Optional properties `username` and `password` must coexist"},
      {"compression a string", R"({"url":"http://127.0.0.1:1","compression":"true"})",
       "Optional property `compression` for InfluxDb Backend must be a boolean"},
      {"compression a number", R"({"url":"http://127.0.0.1:1","compression":1})",
       "Optional property `compression` for InfluxDb Backend must be a boolean"},
      {"compression null", R"({"url":"http://127.0.0.1:1","compression":null})",
       "Optional property `compression` for InfluxDb Backend must be a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeConfig config{"influxdb", std::nullopt, std::nullopt, false, Json::parse(c.properties)};
    auto r = create_volume(std::move(config));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// URLs that no request could be built on are refused before anything is sent, even when
// the parser would take them for another server's (a port wrapping onto a listening one);
// an account in the URL is refused with a pointer to `private` and never shown.
TEST(CreateVolumeTest, RefusesUnusableUrlsBeforeSendingAnything) {
  FakeHttpServer server;
  server.set_default(admin_listing());
  const auto port = server.port();
  const std::string bad_port =
      "Failed to create InfluxDb Volume : Failed to build URL: the server URL's port is not a "
      "number from 1 to 65535";
  const std::string unreadable =
      "Failed to create InfluxDb Volume : Failed to build URL: the server URL's host and port "
      "cannot be read whole";
  const std::string account =
      "Mandatory property `url` for InfluxDb Backend must not hold an account (user information "
      "before \"@\"): give it as `username` and `password` inside `private`";
  struct {
    const char* name;
    std::string url;
    std::string message;
  } cases[] = {
      {"port wrapping onto the server's", fmt::format("http://127.0.0.1:{}", port + 65536),
       bad_port},
      {"port 0", "http://127.0.0.1:0", bad_port},
      {"empty port", "http://127.0.0.1:", bad_port},
      {"host with a trailing dot", fmt::format("http://127.0.0.1.:{}", port), unreadable},
      {"sign before the port", fmt::format("http://127.0.0.1:+{}", port), unreadable},
      {"user and password", fmt::format("http://admin:secret@127.0.0.1:{}", port), account},
      {"user alone", fmt::format("http://secret@127.0.0.1:{}/", port), account},
      {"account in a URL that does not parse whole",
       fmt::format("http://127.0.0.1.:secret@127.0.0.1:{}", port), account},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(log::plugin());
    auto volume = live::make_volume(c.url);
    ASSERT_FALSE(volume);
    EXPECT_EQ(volume.error().message(), c.message);
    EXPECT_EQ(volume.error().to_string().find("secret"), std::string::npos);
    EXPECT_FALSE(logs.contains("secret"));
  }
  EXPECT_TRUE(server.requests().empty());
}

// A user name holding a colon cannot be sent in Basic authentication: volumes and storages
// refuse it before sending anything with it.
TEST(CreateVolumeTest, RefusesUserNamesWithAColon) {
  const std::string colon =
      "Optional property `username` must not hold a colon (`:`): HTTP Basic authentication ends "
      "the user name at its first colon";
  for (const Json& props : {Json{{"private", {{"username", "ad:min"}, {"password", "pw"}}}},
                            Json{{"username", ":"}, {"private", {{"password", "pw"}}}}}) {
    SCOPED_TRACE(props.dump());
    FakeHttpServer server;
    server.set_default(admin_listing());
    Json volume_props = props;
    volume_props["url"] = server.url();
    auto refused = create_volume(
        VolumeConfig{"influxdb", std::nullopt, std::nullopt, false, std::move(volume_props)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), colon);
    EXPECT_TRUE(server.requests().empty());

    auto volume = live::make_volume(server.url(), "admin", "pw");
    ASSERT_TRUE(volume) << volume.error().to_string();
    const std::size_t volume_requests = server.requests().size();
    Json storage_props = props;
    storage_props["db"] = "d";
    auto storage = live::make_storage(**volume, std::move(storage_props));
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error().message(), colon);
    // Only the volume's own requests (its listing and its admin check) went out
    EXPECT_EQ(volume_requests, 2u);
    EXPECT_EQ(server.requests().size(), volume_requests);
  }
}

TEST(CreateVolumeTest, UnreachableServerFailsWithTheListingError) {
  VolumeConfig config{"influxdb", std::nullopt, std::nullopt, false,
                      Json::parse(R"({"url":"http://127.0.0.1:1"})")};
  auto r = create_volume(std::move(config));
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().to_string();
  EXPECT_TRUE(
      text.starts_with("Failed to create InfluxDb Volume : Failed to list existing InfluxDb "
                       "databases : connection error: "))
      << text;
}

// The warning that the admin check (SHOW USERS, after the listing) draws from each answer: only
// the server's refusal says that the account is no admin's; an answer that tells neither way
// says that the check could not be made, and why.
TEST(CreateVolumeTest, AdminCheckWarnsAfterWhatTheAnswerTells) {
  const std::string not_admin =
      "The InfluxDB credentials are not for an admin user; the volume won't be able to create or "
      "drop any database";
  const std::string unchecked =
      "Could not check whether the InfluxDB credentials are for an admin user, who alone can "
      "create or drop databases: ";
  const auto users = [](std::string_view values) {
    return ScriptedAnswer::json(fmt::format(
        R"({{"results":[{{"statement_id":0,"series":[{{"columns":["user","admin"],"values":{}}}]}}]}})",
        values));
  };
  // A listing of users past the small bound of 4 MiB, well-formed all the same
  std::string many = "[";
  while (many.size() < (std::size_t{5} << 20)) many += R"(["a_rather_long_user_name",true],)";
  many.back() = ']';
  const std::string not_users = unchecked + "the answer to SHOW USERS does not list users: ";
  const struct {
    const char* name;
    ScriptedAnswer answer;
    std::string warning;  // empty: none; else its start
  } cases[] = {
      // As InfluxDB answers, its series without a name
      {"admin users listed", users(R"([["admin",true],["r",false]])"), ""},
      {"no user yet", ScriptedAnswer::json(R"({"results":[{"statement_id":0}]})"), ""},
      {"refused for a non-admin (403)",
       ScriptedAnswer::json(R"({"error":"error authorizing query: r not authorized to execute )"
                            R"(statement 'SHOW USERS', requires admin privilege"})",
                            403),
       not_admin},
      {"refused (401)", ScriptedAnswer::json(R"({"error":"authorization failed"})", 401),
       not_admin},
      {"a server error (500)", ScriptedAnswer::json(R"({"error":"meta store down"})", 500),
       unchecked + "InfluxDB encountered the following error: "},
      {"a proxy's error page (502)",
       ScriptedAnswer::text("<html>bad gateway</html>", "text/html", 502),
       unchecked + "InfluxDB encountered the following error: the server answered with status "
                   "502 (Bad Gateway): \"<html>bad gateway</html>\""},
      {"the statement failed inside the answer",
       ScriptedAnswer::json(R"({"results":[{"statement_id":0,"error":"shard closing"}]})"),
       unchecked + "InfluxDB encountered the following error: "},
      {"no statement result", ScriptedAnswer::json(R"({"results":[]})"),
       not_users + "the answer holds no statement result"},
      {"not JSON", ScriptedAnswer::text("ok", "text/plain"),
       not_users + "the answer is not a JSON object"},
      {"an admin column of text", users(R"([["admin","true"]])"),
       not_users + "its `admin` column holds a string, not a boolean"},
      {"an admin column of numbers", users(R"([["admin",1]])"),
       not_users + "its `admin` column holds a number, not a boolean"},
      {"an admin column of nulls", users(R"([["admin",null]])"),
       not_users + "its `admin` column holds a null, not a boolean"},
      {"no admin column",
       ScriptedAnswer::json(
           R"({"results":[{"statement_id":0,"series":[{"columns":["user"],"values":[["a"]]}]}]})"),
       not_users + "a series has no `admin` column"},
      {"an answer past the small bound", users(many),
       unchecked + "http protocol error: the answer is larger than the 4 MiB allowed for it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.script({admin_listing(), c.answer});
    LogCapture logs(log::plugin());
    auto volume = live::make_volume(server.url(), "someone", "pw");
    ASSERT_TRUE(volume) << volume.error().to_string();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].param("q"), "SHOW USERS");
    const auto warnings = logs.messages(spdlog::level::warn);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    // The two warnings never stand for each other
    EXPECT_EQ(warnings[0].starts_with(not_admin), c.warning == not_admin) << warnings[0];
  }
}

TEST(LongVersionTest, NamesVersionAndToolchain) {
  EXPECT_TRUE(LONG_VERSION().starts_with(ORMIX_VERSION " built with ")) << LONG_VERSION();
  EXPECT_TRUE(std::string_view(ORMIX_VERSION).ends_with("-rc")) << ORMIX_VERSION;
}

}  // namespace
}  // namespace ormix::plugin
