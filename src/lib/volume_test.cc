/*
 * Checks how volume properties are read and refused, and the form of the version text, using JSON
 * literals and no scripted server. The first tests call get_private_conf directly and capture the
 * plug-in's log, since its warnings matter as much as its result. The others go through
 * create_volume, first with properties that fail its checks and then with a valid URL where no
 * server is expected to answer, so that the listing step is what fails.
 */
#include "lib/volume.h"

#include <gtest/gtest.h>

#include "model/log.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

using testing::LogCapture;

// The four cases follow the four outcomes of the lookup: absent, private only, public only and
// both, the last with equal and with different values.
TEST(GetPrivateConfTest, ValuesAndWarningsNeverShowTheSecret) {
  struct {
    const char* name;
    const char* map;
    std::optional<std::string> value;
    std::vector<std::string> warnings;
  } cases[] = {
      {"absent", R"({})", std::nullopt, {}},
      {"private only", R"({"private":{"password":"s3cr3t"}})", "s3cr3t", {}},
      {"public only", R"({"password":"s3cr3t"})", "s3cr3t",
       {"Value \"<hidden>\" is given for `password` publicly (i.e. is visible by anyone who can "
        "fetch the router configuration). You may want to replace `password: \"<hidden>\"` with "
        "`private: {password: \"<hidden>\"}`"}},
      {"both equal", R"({"password":"s3cr3t","private":{"password":"s3cr3t"}})", "s3cr3t",
       {"Value \"<hidden>\" is given for `password` publicly, but a private value also exists. "
        "The private value will be used, but the public value, which is  the same as the private "
        "one, will still be visible in configurations."}},
      {"both different, private wins", R"({"password":"other","private":{"password":"s3cr3t"}})",
       "s3cr3t",
       {"Value \"<hidden>\" is given for `password` publicly, but a private value also exists. "
        "The private value will be used, but the public value, which is not the same as the "
        "private one, will still be visible in configurations."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that warnings from an earlier one are not counted again.
    LogCapture logs(log::plugin());
    auto r = get_private_conf(Json::parse(c.map), "password");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.value);
    // Compares the whole list, so the absent and private-only cases also prove that no warning is
    // logged.
    EXPECT_EQ(logs.messages(spdlog::level::warn), c.warnings);
    EXPECT_FALSE(logs.contains("s3cr3t"));
  }
}

// One map for each branch that checks types: public only, private only, and both. In the last, the
// public string is valid but the private null still causes the refusal.
TEST(GetPrivateConfTest, RefusesNonStrings) {
  for (const char* map : {R"({"password":1})", R"({"private":{"password":true}})",
                          R"({"password":"x","private":{"password":null}})"}) {
    SCOPED_TRACE(map);
    auto r = get_private_conf(Json::parse(map), "password");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Optional property `password` must be a string");
  }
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
  };
  // Some cases depend on the order of checks in create_volume. With `password` 12, the user name
  // `u` is read successfully first, and the type error comes before the test that both properties
  // coexist. A lone password under `private` counts as given, so it fails for want of a user name,
  // whereas a `url` under `private` is not found at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeConfig config{"influxdb", std::nullopt, std::nullopt, false, Json::parse(c.properties)};
    auto r = create_volume(std::move(config));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Nothing is expected to listen on port 1, so the configuration passes the checks and the
// connection fails. The expected text shows the nesting: create_volume's prefix, then that of
// show_databases, then the client's error. Only the start is compared, because the rest depends on
// the system.
TEST(CreateVolumeTest, UnreachableServerFailsWithTheListingError) {
  VolumeConfig config{"influxdb", std::nullopt, std::nullopt, false,
                      Json::parse(R"({"url":"http://127.0.0.1:1"})")};
  auto r = create_volume(std::move(config));
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().to_string();
  EXPECT_TRUE(text.starts_with("Failed to create InfluxDb Volume : Failed to list existing InfluxDb "
                               "databases : connection error: "))
      << text;
}

// The compiler part is left open so that the test passes with either toolchain. The second check
// ties the version macro to an `-rc` suffix: defining it without one fails here.
TEST(LongVersionTest, NamesVersionAndToolchain) {
  EXPECT_TRUE(LONG_VERSION().starts_with(ORMIX_VERSION " built with ")) << LONG_VERSION();
  EXPECT_TRUE(std::string_view(ORMIX_VERSION).ends_with("-rc")) << ORMIX_VERSION;
}

}  // namespace
}  // namespace ormix::plugin
