/*
 * Pins down what the two configuration records show to administrators and how a property is found
 * beside or inside a "private" object. Table rows build a record or a map, run one call and
 * compare the outcome, with SCOPED_TRACE putting the row's name into a failure. Volume forms are
 * compared as JSON values except where key order matters, storage forms as dumped text.
 */
#include "model/config.h"

#include <gtest/gtest.h>

namespace ormix {
namespace {

// Both key expressions must be valid, since the results are dereferenced at once. The volume id is
// fixed to `influxdb`, which the expected texts repeat.
StorageConfig storage(Json volume_properties, std::optional<std::string> prefix = std::nullopt) {
  StorageConfig c{"s", *OwnedKeyExpr::try_from("demo/**"), std::nullopt, "influxdb",
                  std::move(volume_properties)};
  if (prefix) c.strip_prefix = *OwnedKeyExpr::try_from(*prefix);
  return c;
}

TEST(VolumeConfigTest, AdminFormHidesPrivateAndMasksPassword) {
  // A secret inside "private" vanishes with that object, while a public one keeps its key and
  // shows kSecretMask. An empty path list still yields `__path__`; an unset one does not.
  struct {
    const char* name;
    std::optional<std::vector<std::string>> paths;
    bool required;
    Json properties;
    Json expected;
  } cases[] = {
      {"private account", std::nullopt, false,
       Json::parse(R"({"url":"http://h","version":"v","private":{"username":"u","password":"p"}})"),
       Json::parse(R"({"__required__":false,"url":"http://h","version":"v"})")},
      {"empty paths, required", std::vector<std::string>{}, true, Json::parse(R"({"url":"x"})"),
       Json::parse(R"({"__path__":[],"url":"x"})")},
      {"paths in order", std::vector<std::string>{"b", "a"}, true, Json::object(),
       Json::parse(R"({"__path__":["b","a"]})")},
      {"public password masked", std::nullopt, true,
       Json::parse(R"({"username":"u","password":"secret","extra":1})"),
       Json{{"extra", 1}, {"password", kSecretMask}, {"username", "u"}}},
      {"public key pass phrase masked", std::nullopt, true,
       Json::parse(R"({"tls_key":"/k.pem","tls_key_password":"secret"})"),
       Json{{"tls_key", "/k.pem"}, {"tls_key_password", kSecretMask}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeConfig config{"v", std::nullopt, c.paths, c.required, c.properties};
    EXPECT_EQ(config.to_json_value(), c.expected);
  }
}

TEST(VolumeConfigTest, AdminFormIsADeepCopyWithSortedKeys) {
  VolumeConfig config{"v", std::nullopt, std::nullopt, false,
                      Json::parse(R"({"z":1,"a":{"b":2}})")};
  Json form = config.to_json_value();
  // Changed after the form was built: the expected text still has `b` at 2, so the form shares no
  // nested object with the record.
  config.properties["a"]["b"] = 3;
  // `z` was parsed before `a`, but members are dumped in byte order, where `_` (0x5F) precedes `a`
  // (0x61).
  EXPECT_EQ(form.dump(), R"({"__required__":false,"a":{"b":2},"z":1})");
}

TEST(StorageConfigTest, AdminForm) {
  // Properties that are not an object make `volume` the plain id; otherwise volume_id overwrites
  // an `id` given by the user.
  struct {
    const char* name;
    Json properties;
    std::optional<std::string> prefix;
    std::string expected;
  } cases[] = {
      {"no prefix", Json::parse(R"({"db":"x"})"), std::nullopt,
       R"({"key_expr":"demo/**","volume":{"db":"x","id":"influxdb"}})"},
      {"prefix, user id replaced, private hidden",
       Json::parse(R"({"id":"mine","private":{"password":"p"},"password":"q"})"), "demo",
       R"({"key_expr":"demo/**","strip_prefix":"demo","volume":{"id":"influxdb","password":"<hidden>"}})"},
      {"null properties", Json(), std::nullopt, R"({"key_expr":"demo/**","volume":"influxdb"})"},
      {"neither null nor object", Json(5), std::nullopt,
       R"({"key_expr":"demo/**","volume":"influxdb"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage(c.properties, c.prefix).to_json_value().dump(), c.expected);
  }
}

TEST(GetPrivateTest, FindsPublicAndPrivateValues) {
  struct {
    const char* name;
    const char* map;
    PrivacyLookup kind;
  } cases[] = {
      {"absent", R"({"private":{"x":1}})", PrivacyLookup::Absent},
      {"private only", R"({"private":{"k":1}})", PrivacyLookup::PrivateOnly},
      {"public only", R"({"k":"v"})", PrivacyLookup::PublicOnly},
      {"both", R"({"k":"v","private":{"k":2}})", PrivacyLookup::Both},
      {"private is a string", R"({"private":"k"})", PrivacyLookup::Absent},
      {"private is a string, public set", R"({"k":1,"private":"k"})", PrivacyLookup::PublicOnly},
      {"map not an object", R"([1,2])", PrivacyLookup::Absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json map = Json::parse(c.map);
    // The result points into `map`, so `map` has to outlive the checks below.
    auto found = get_private(map, "k");
    EXPECT_EQ(found.kind, c.kind);
    // The pointers must agree with the kind: both set for Both, neither for Absent.
    EXPECT_EQ(found.public_value != nullptr,
              c.kind == PrivacyLookup::PublicOnly || c.kind == PrivacyLookup::Both);
    EXPECT_EQ(found.private_value != nullptr,
              c.kind == PrivacyLookup::PrivateOnly || c.kind == PrivacyLookup::Both);
  }
}

}  // namespace
}  // namespace ormix
