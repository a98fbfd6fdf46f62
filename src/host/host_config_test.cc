// Reading the host's configuration into volume and storage records.
#include "host/host_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "model/log.h"
#include "testing/log_capture.h"

namespace ormix::host {
namespace {

// Parses one text that uses each optional member once and leaves it out once, then compares the
// resulting records field by field. Indexes 0 and 1 rely on the records coming in the order of
// their names ("influxdb" before "other", "demo" before "plain"), so a renamed entry may change
// its index. The text holds no `${`, so the process's environment, taken by default here, has no
// influence on the result.
TEST(HostConfigTest, ReadsVolumesAndStorages) {
  auto config = parse_host_config(R"({
    // comments are allowed
    "plugin": "/opt/ormix/libobackend_influxdb.so",
    "volumes": {
      "influxdb": {
        "url": "http://127.0.0.1:8086",
        "private": { "username": "admin", "password": "secret" },
        "backend": "influxdb", "__path__": ["/a", "/b"], "__required__": true
      },
      "other": { "url": "http://other:8086", "__path__": "/c" }
    },
    "storages": {
      "demo": {
        "key_expr": "demo/example/**", "strip_prefix": "demo/example",
        "volume": { "id": "influxdb", "db": "ormix_demo", "create_db": true },
        "complete": true
      },
      "plain": { "key_expr": "plain/**", "volume": "other" }
    }
  })",
                                  "test.json");
  // ASSERT rather than EXPECT: a failed result holds no configuration, and the lines below
  // dereference it. The streamed error tells why the parse failed.
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->plugin, "/opt/ormix/libobackend_influxdb.so");

  ASSERT_EQ(config->volumes.size(), 2u);
  const VolumeConfig& influx = config->volumes[0];
  EXPECT_EQ(influx.name, "influxdb");
  EXPECT_EQ(influx.backend_name, "influxdb");
  EXPECT_EQ(influx.paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(influx.required);
  // "backend", "__path__" and "__required__" have become fields of the record and must be gone
  // from the properties, while "private" stays as a nested object.
  EXPECT_EQ(influx.properties, Json::parse(R"({"url": "http://127.0.0.1:8086",
      "private": {"username": "admin", "password": "secret"}})"));
  const VolumeConfig& other = config->volumes[1];
  EXPECT_EQ(other.name, "other");
  EXPECT_EQ(other.backend_name, std::nullopt);
  // A plain string for "__path__" gives the same shape as an array: one path, in a vector of one
  // element.
  EXPECT_EQ(other.paths, (std::vector<std::string>{"/c"}));
  EXPECT_FALSE(other.required);
  EXPECT_EQ(other.properties, Json::parse(R"({"url": "http://other:8086"})"));

  ASSERT_EQ(config->storages.size(), 2u);
  const StorageConfig& demo = config->storages[0];
  EXPECT_EQ(demo.name, "demo");
  EXPECT_EQ(demo.key_expr.as_str(), "demo/example/**");
  ASSERT_TRUE(demo.strip_prefix);
  EXPECT_EQ(demo.strip_prefix->as_str(), "demo/example");
  EXPECT_EQ(demo.volume_id, "influxdb");
  // The "id" moves to volume_id and is not repeated among the properties.
  EXPECT_EQ(demo.volume_properties, Json::parse(R"({"db": "ormix_demo", "create_db": true})"));
  // What remains of the storage entry once "key_expr", "strip_prefix" and "volume" are taken out.
  EXPECT_EQ(demo.host_settings, Json::parse(R"({"complete": true})"));
  const StorageConfig& plain = config->storages[1];
  EXPECT_EQ(plain.name, "plain");
  EXPECT_EQ(plain.strip_prefix, std::nullopt);
  EXPECT_EQ(plain.volume_id, "other");
  // A volume given by its name leaves the properties null, not an empty object, so code that looks
  // into them has to check for an object first. The host settings differ: without extra members
  // they are an empty object.
  EXPECT_TRUE(plain.volume_properties.is_null());
  EXPECT_EQ(plain.host_settings, Json::object());
}

// No top-level member is mandatory, and nothing is filled in for those left out: the default
// configuration comes from default_host_config, not from parsing an empty object.
TEST(HostConfigTest, EmptyObjectHasNothing) {
  auto config = parse_host_config("{}", "test.json");
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->plugin, std::nullopt);
  EXPECT_TRUE(config->volumes.empty());
  EXPECT_TRUE(config->storages.empty());
}

TEST(HostConfigTest, EveryMistakeHasItsMessage) {
  constexpr struct {
    const char* name;
    const char* text;
    // The whole text of the error, position included. In the unterminated string row the text is
    // 36 characters long, so the missing quote is noticed at column 37.
    const char* message;
  } cases[] = {
      {"trailing comma", "{\n  \"volumes\": {},\n}",
       "c.json is not valid JSON: parse error at line 3, column 1: syntax error while parsing "
       "object key - unexpected '}'; expected string literal"},
      {"unterminated string hides its text", R"({"volumes": {"v": {"password": "secr)",
       "c.json is not valid JSON: parse error at line 1, column 37: syntax error while parsing "
       "value - invalid string: missing closing quote"},
      {"empty", "",
       "c.json is not valid JSON: parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"not an object", "[]", "c.json: the configuration must be a JSON object, not array"},
      {"unknown member", R"({"storage": {}})",
       "c.json: unknown member \"storage\" (expected \"plugin\", \"volumes\" and \"storages\")"},
      {"plugin not a string", R"({"plugin": 1})", "c.json: \"plugin\" must be a string"},
      {"volumes not an object", R"({"volumes": []})", "c.json: \"volumes\" must be an object"},
      {"volume not an object", R"({"volumes": {"v": "x"}})",
       "c.json: volume `v` must be an object, not string"},
      {"backend not a string", R"({"volumes": {"v": {"backend": 1}}})",
       "c.json: \"backend\" of volume `v` must be a string"},
      {"path not strings", R"({"volumes": {"v": {"__path__": [1]}}})",
       "c.json: \"__path__\" of volume `v` must be a string or an array of strings"},
      {"path a number", R"({"volumes": {"v": {"__path__": 1}}})",
       "c.json: \"__path__\" of volume `v` must be a string or an array of strings"},
      {"required not a boolean", R"({"volumes": {"v": {"__required__": "yes"}}})",
       "c.json: \"__required__\" of volume `v` must be a boolean"},
      {"storages not an object", R"({"storages": 3})", "c.json: \"storages\" must be an object"},
      {"storage not an object", R"({"storages": {"s": null}})",
       "c.json: storage `s` must be an object, not null"},
      {"no key_expr", R"({"volumes": {"v": {}}, "storages": {"s": {"volume": "v"}}})",
       "c.json: storage `s` needs a \"key_expr\""},
      {"key_expr not a string", R"({"storages": {"s": {"key_expr": 1}}})",
       "c.json: \"key_expr\" of storage `s` must be a string"},
      {"invalid key_expr", R"({"storages": {"s": {"key_expr": "a//b"}}})",
       "c.json: \"key_expr\" of storage `s` is not a valid key expression: Invalid Key Expr "
       "`a//b`: empty chunks are forbidden, as well as leading and trailing slashes"},
      {"invalid strip_prefix", R"({"storages": {"s": {"key_expr": "a/**", "strip_prefix": "a?"}}})",
       "c.json: \"strip_prefix\" of storage `s` is not a valid key expression: Invalid Key Expr "
       "`a?`: `#` and `?` are forbidden characters"},
      {"strip_prefix not a prefix",
       R"({"storages": {"s": {"key_expr": "ab/**", "strip_prefix": "a"}}})",
       "c.json: \"strip_prefix\" `a` of storage `s` is not a prefix of its \"key_expr\" `ab/**`"},
      {"no volume", R"({"storages": {"s": {"key_expr": "a/**"}}})",
       "c.json: storage `s` needs a \"volume\": a volume's name, or an object whose \"id\" names "
       "the volume"},
      {"volume without id", R"({"storages": {"s": {"key_expr": "a/**", "volume": {"db": "x"}}}})",
       "c.json: the \"volume\" of storage `s` needs an \"id\" string naming the volume"},
      {"volume a number", R"({"storages": {"s": {"key_expr": "a/**", "volume": 3}}})",
       "c.json: the \"volume\" of storage `s` must be a volume's name or an object, not number"},
      {"unknown volume by name",
       R"({"volumes": {"v": {}}, "storages": {"s": {"key_expr": "a/**", "volume": "w"}}})",
       "c.json: storage `s` uses the volume `w`, which is not configured"},
      {"unknown volume by id",
       R"({"storages": {"s": {"key_expr": "a/**", "volume": {"id": "v"}}}})",
       "c.json: storage `s` uses the volume `v`, which is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_host_config(c.text, "c.json");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.message);
    // "secr" is the start of the password in the unterminated string row. A parse error that
    // quoted the token it stopped at would print it, so the full rendering of the error is
    // searched as well as the message compared above.
    EXPECT_EQ(config.error().to_string().find("secr"), std::string::npos);
  }
}

// An environment of the given variables only.
Environment environment_of(std::map<std::string, std::string> variables) {
  // The map is moved into the closure, so the returned function owns its variables and can be kept
  // after the argument is gone.
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto found = variables.find(name);
    // An Environment must answer none for an empty value as well as for an unset one. A bare
    // lookup would hand over an empty string and break that contract.
    if (found == variables.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
}

// Every string of the file may refer to the environment; member names may not.
TEST(HostConfigTest, ReplacesEnvironmentReferencesInEveryString) {
  // PASSWORD holds both a `$${` and a double quote. Replacing references in the raw text before
  // parsing would let the quote end the JSON string early, and scanning a replaced value again
  // would turn its `$${` into `${`.
  const Environment environment = environment_of(
      {{"HOST", "db.example:8086"}, {"PASSWORD", "pa$${s}\"w0rd"}, {"DB", "plant"}, {"_X1", "x"}});
  // The members are written out of name order on purpose of the last check: values are recorded as
  // the walk first meets them, by member name. "plugin" gives _X1, "storages" gives DB, then in
  // volume `v` "private" gives PASSWORD and "url" gives HOST. The repeated uses of DB in
  // "__path__" and _X1 in "note" add no second entry.
  auto config = parse_host_config(R"({
    "plugin": "${_X1}.so",
    "volumes": {
      "v": {
        "url": "http://${HOST}",
        "private": {"username": "reader", "password": "${PASSWORD}"},
        "note": "$${HOST} costs $5, $$ and ${_X1}${_X1}",
        "${HOST}": "member names stay",
        "__path__": ["/a/${DB}", "/b"]
      }
    },
    "storages": {
      "s": {"key_expr": "${DB}/**", "strip_prefix": "${DB}", "volume": {"id": "v", "db": "${DB}"}}
    }
  })",
                                  "env.json", environment);
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->plugin, "x.so");
  const Json& props = config->volumes[0].properties;
  EXPECT_EQ(props["url"], "http://db.example:8086");
  // A value is taken as it is: a "$${" or a quote inside it is no escape
  EXPECT_EQ(props["private"]["password"], "pa$${s}\"w0rd");
  // `$${` becomes a literal `${` and the HOST after it is not looked up. `$5` and the `$$` before
  // a blank stay, as no `{` follows them, and two adjacent references are both replaced, giving
  // "xx".
  EXPECT_EQ(props["note"], "${HOST} costs $5, $$ and xx");
  // HOST is set in this environment, so the unchanged key shows that member names are passed over,
  // not that the lookup failed.
  EXPECT_EQ(props["${HOST}"], "member names stay");
  EXPECT_EQ(config->volumes[0].paths, (std::vector<std::string>{"/a/plant", "/b"}));
  // References are replaced before the key expression is validated and before the strip prefix is
  // compared with it: both see `plant`, not `${DB}`.
  EXPECT_EQ(config->storages[0].key_expr.as_str(), "plant/**");
  EXPECT_EQ(config->storages[0].strip_prefix->as_str(), "plant");
  EXPECT_EQ(config->storages[0].volume_properties["db"], "plant");
  // Each value taken once, with the reference to show in its place
  EXPECT_EQ(config->from_environment, (std::vector<HiddenText>{{"x", "${_X1}"},
                                                               {"plant", "${DB}"},
                                                               {"pa$${s}\"w0rd", "${PASSWORD}"},
                                                               {"db.example:8086", "${HOST}"}}));
}

TEST(HostConfigTest, ReferencesThatCannotBeReplacedFailNamingWhereTheyStand) {
  // SET has a usable value that makes an invalid key expression, for the last row. EMPTY is
  // present in the map but is answered as unset by environment_of.
  const Environment environment = environment_of({{"SET", "a//b"}, {"EMPTY", ""}});
  constexpr const char* kNoName =
      "holds a `${` that starts no `${NAME}` reference (NAME an environment variable's name: "
      "letters, digits and `_`); write `$${` for a literal `${`";
  // The place is a JSON pointer, in which `~` is written `~0` and `/` is written `~1`: the volume
  // `a/b~` appears as `a~1b~0`, and the second path of its array as index 1. Without the escapes,
  // the slash in the name would read as one more level.
  const struct {
    const char* name;
    const char* text;
    // A std::string because several rows join their place to kNoName at run time, which is also
    // why this table is const and not constexpr.
    std::string message;
  } cases[] = {
      {"unset", R"({"volumes": {"v": {"private": {"password": "${UNSET}"}}}})",
       "e.json: the string at /volumes/v/private/password refers to the environment variable "
       "UNSET, which is not set (or empty)"},
      {"empty", R"({"volumes": {"v": {"url": "${EMPTY}"}}})",
       "e.json: the string at /volumes/v/url refers to the environment variable EMPTY, which is "
       "not set (or empty)"},
      {"in an array, beneath a name with a slash", R"({"volumes": {"a/b~": {"__path__": ["x",
       "${UNSET}"]}}})",
       "e.json: the string at /volumes/a~1b~0/__path__/1 refers to the environment variable "
       "UNSET, which is not set (or empty)"},
      {"unclosed", R"({"plugin": "${SET"})",
       std::string("e.json: the string at /plugin ") + kNoName},
      {"empty name", R"({"plugin": "${}"})",
       std::string("e.json: the string at /plugin ") + kNoName},
      {"name starting with a digit", R"({"plugin": "${1X}"})",
       std::string("e.json: the string at /plugin ") + kNoName},
      {"name with a blank", R"({"plugin": "${A B}"})",
       std::string("e.json: the string at /plugin ") + kNoName},
      // A mistake in what a value made never shows the value
      {"a value that makes a bad key expression",
       R"({"volumes": {"v": {}}, "storages": {"s": {"key_expr": "${SET}", "volume": "v"}}})",
       "e.json: \"key_expr\" of storage `s` is not a valid key expression: Invalid Key Expr "
       "`${SET}`: empty chunks are forbidden, as well as leading and trailing slashes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_host_config(c.text, "e.json", environment);
    ASSERT_FALSE(config);
    // In the last row the faulty key expression is `a//b`, but the message has to show `${SET}`: a
    // value taken from the environment is put back to its reference before it can reach a message.
    EXPECT_EQ(config.error().message(), c.message);
  }
}

// With --config, ORMIX_INFLUX_USERNAME and ORMIX_INFLUX_PASSWORD give their account to the
// volumes that have none of their own.
TEST(HostConfigTest, EnvironmentAccountGoesToVolumesWithoutOne) {
  // The five volumes cover the ways to have or lack an account. A lone password counts as an
  // account of its own, and so does a public one. A "private" object with unrelated secrets does
  // not, and a "private" that is no object cannot take an account.
  const char* text = R"({"volumes": {
    "bare": {"url": "http://a"},
    "public_user": {"url": "http://b", "username": "u", "password": "p"},
    "private_password": {"url": "http://c", "private": {"password": "p"}},
    "other_secrets": {"url": "http://d", "private": {"tls_key_password": "k"}},
    "private_not_an_object": {"url": "http://e", "private": 5}}})";
  auto config = parse_host_config(text, "a.json");
  ASSERT_TRUE(config) << config.error().to_string();
  // Changes the configuration in place and returns the volumes that received the account, in the
  // order of the volumes.
  EXPECT_EQ(give_account(*config, {"env-user", "env-secret"}),
            (std::vector<std::string>{"bare", "other_secrets"}));
  std::map<std::string, Json> privates;
  for (const VolumeConfig& v : config->volumes) {
    // A null stands for a volume without a "private" member, so that the checks below can tell
    // "none added" from an object. The test with contains comes first because indexing a constant
    // object needs the key to exist.
    privates[v.name] = v.properties.contains("private") ? v.properties["private"] : Json();
  }
  EXPECT_EQ(privates["bare"], Json::parse(R"({"username": "env-user", "password": "env-secret"})"));
  // The account is merged into the object that was there: replacing it would lose
  // "tls_key_password".
  EXPECT_EQ(privates["other_secrets"],
            Json::parse(
                R"({"username": "env-user", "password": "env-secret", "tls_key_password": "k"})"));
  EXPECT_EQ(privates["public_user"], Json());
  // No user name is added beside the lone password, which would pair the environment's user with
  // another account's password.
  EXPECT_EQ(privates["private_password"], Json::parse(R"({"password": "p"})"));
  EXPECT_EQ(privates["private_not_an_object"], 5);
  // One entry, although two volumes received the password. The user name is not among the values
  // to hide.
  EXPECT_EQ(config->from_environment,
            (std::vector<HiddenText>{{"env-secret", "${ORMIX_INFLUX_PASSWORD}"}}));

  const struct {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> username;  // none: no account
    const char* error;                    // null: no failure
  } cases[] = {
      {"both", {{"ORMIX_INFLUX_USERNAME", "u"}, {"ORMIX_INFLUX_PASSWORD", "p"}}, "u", nullptr},
      {"neither", {}, std::nullopt, nullptr},
      {"an empty one is unset",
       {{"ORMIX_INFLUX_USERNAME", "u"}, {"ORMIX_INFLUX_PASSWORD", ""}},
       std::nullopt,
       "ORMIX_INFLUX_USERNAME and ORMIX_INFLUX_PASSWORD must be set together (or neither)"},
      {"the password alone",
       {{"ORMIX_INFLUX_PASSWORD", "p"}},
       std::nullopt,
       "ORMIX_INFLUX_USERNAME and ORMIX_INFLUX_PASSWORD must be set together (or neither)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = account_from_environment(environment_of(c.variables));
    // A failed result holds no account to look at, so the row ends here.
    if (c.error) {
      ASSERT_FALSE(account);
      EXPECT_EQ(account.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(account) << account.error().to_string();
    // Two layers: the result tells whether the variables were consistent, the optional inside it
    // whether there is an account. With neither variable set, the call succeeds and holds none.
    EXPECT_EQ(account->has_value(), c.username.has_value());
    if (*account) {
      EXPECT_EQ((*account)->username, *c.username);
    }
  }
}

TEST(HostConfigTest, LoadsFilesAndNamesTheUnreadable) {
  // The process id keeps test processes running at the same time on one machine from sharing the
  // directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("ormix_host_config_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "config.json").string();
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file, so the load below sees its whole content.
  std::ofstream(path) << R"({"volumes": {"v": {"url": "http://x"}}})";

  // An environment without variables keeps an ORMIX_INFLUX_USERNAME or ORMIX_INFLUX_PASSWORD of
  // the shell that runs the test out of the result.
  auto config = load_host_config(path, environment_of({}));
  ASSERT_TRUE(config) << config.error().to_string();
  ASSERT_EQ(config->volumes.size(), 1u);
  EXPECT_EQ(config->volumes[0].properties["url"], "http://x");
  // The environment's account, to the volume without one
  auto with_account = load_host_config(
      path, environment_of({{"ORMIX_INFLUX_USERNAME", "u"}, {"ORMIX_INFLUX_PASSWORD", "p"}}));
  ASSERT_TRUE(with_account) << with_account.error().to_string();
  EXPECT_EQ(with_account->volumes[0].properties["private"],
            Json::parse(R"({"username": "u", "password": "p"})"));
  // The file is the one that loaded above. Half an account is enough to fail the whole load,
  // rather than leave the volume without a login.
  auto half = load_host_config(path, environment_of({{"ORMIX_INFLUX_USERNAME", "u"}}));
  ASSERT_FALSE(half);

  auto missing = load_host_config((dir / "missing.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot read the configuration file " +
                                           (dir / "missing.json").string() +
                                           ": No such file or directory");
  // The path exists, so this is a different failure from the missing file and has a reason of its
  // own in place of the system's text.
  auto directory = load_host_config(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "Cannot read the configuration file " + dir.string() + ": it is a directory");
  std::filesystem::remove_all(dir);
}

// `levels` nested arrays around 1.
std::string nested(std::size_t levels) {
  // nested(2) is `[[1]]`: the number inside adds no level of its own.
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

TEST(HostConfigTest, RefusesValuesNestedTooDeep) {
  // The top-level object is level 1, "volumes" 2, the volume 3: a property's arrays start at 4.
  // A storage's "volume" is level 4, and the arrays of its properties start at 5.
  const std::string volumes = R"("volumes": {"v": {"url": "http://x", "p": )";
  // Begins one level deeper than the volume's property, because the "volume" object lies between
  // the storage and its properties. The fragment leaves four objects open once the enclosing `{`
  // is counted, hence the `}}}}` that closes it in the rows below.
  const std::string storages =
      R"("storages": {"s": {"key_expr": "a/**", "volume": {"id": "v", "p": )";
  // The limit is tried from both sides: 253 arrays starting at level 4 end at 4 + 253 - 1 = 256
  // and pass, while 254 end at 257 and fail. In a storage's volume, 252 arrays starting at level 5
  // end at 256 again.
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"volume property at 256 levels", "{" + volumes + nested(253) + "}}}", true},
      {"volume property at 257 levels", "{" + volumes + nested(254) + "}}}", false},
      {"volume property at 60000 levels", "{" + volumes + nested(60'000) + "}}}", false},
      {"unclosed at 60000 levels", "{" + volumes + std::string(60'000, '['), false},
      {"storage volume at 256 levels", "{" + volumes + "1}}, " + storages + nested(252) + "}}}}",
       true},
      {"storage volume at 60000 levels",
       "{" + volumes + "1}}, " + storages + nested(60'000) + "}}}}", false},
      {"host setting at 60000 levels",
       "{" + volumes + R"(1}}, "storages": {"s": {"key_expr": "a/**", "volume": "v", "x": )" +
           nested(60'000) + "}}}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_host_config(c.text, "deep.json");
    if (c.accepted) {
      EXPECT_TRUE(config) << config.error().to_string();
      continue;
    }
    ASSERT_FALSE(config);
    // The same message is expected for the unclosed row, whose text is not valid JSON either: the
    // depth has to be noticed while reading, before the end of the text reveals the missing
    // brackets.
    EXPECT_EQ(config.error().message(),
              "deep.json: arrays and objects nest deeper than 256 levels");
  }
}

TEST(HostConfigTest, DefaultHasOneVolumeAndOneStorage) {
  // Returns a plain HostConfig, not a Result, so there is no failure to check before using it.
  HostConfig config = default_host_config("http://127.0.0.1:9999");
  EXPECT_EQ(config.plugin, std::nullopt);
  ASSERT_EQ(config.volumes.size(), 1u);
  EXPECT_EQ(config.volumes[0].name, "influxdb");
  EXPECT_EQ(config.volumes[0].properties, Json::parse(R"({"url": "http://127.0.0.1:9999"})"));
  ASSERT_EQ(config.storages.size(), 1u);
  EXPECT_EQ(config.storages[0].name, "default");
  EXPECT_EQ(config.storages[0].key_expr.as_str(), "**");
  EXPECT_EQ(config.storages[0].strip_prefix, std::nullopt);
  EXPECT_EQ(config.storages[0].volume_id, "influxdb");
  // The same form that parsing gives: the volume's name stands in volume_id, and "id" is not among
  // the properties.
  EXPECT_EQ(config.storages[0].volume_properties,
            Json::parse(R"({"db": "ormix", "create_db": true})"));
}

}  // namespace
}  // namespace ormix::host

namespace ormix::host {
namespace {

// A storage member that the host does not read (a property written beside "volume" rather
// than inside it, a router's setting) draws one warning naming it and its storage.
TEST(HostConfigTest, WarnsOfStorageMembersItDoesNotRead) {
  // Has to exist before the parse, which is when the warnings are logged.
  testing::LogCapture logs(log::logger("ormix_host"));
  auto config = parse_host_config(R"({
    "volumes": {"v": {"url": "http://x:8086"}},
    "storages": {
      "a": {"key_expr": "a/**", "volume": "v", "on_closure": "drop_db"},
      "b": {"key_expr": "b/**", "strip_prefix": "b", "volume": {"id": "v", "db": "d"}}}})",
                                  "test.json");
  ASSERT_TRUE(config) << config.error().to_string();
  // Comparing the whole list also shows that storage `b`, whose "db" stands inside "volume", draws
  // no warning.
  EXPECT_EQ(logs.messages(spdlog::level::warn),
            (std::vector<std::string>{
                "test.json: member \"on_closure\" of storage `a` is not one the host reads "
                "(\"key_expr\", \"strip_prefix\" and \"volume\"; the storage's properties go "
                "inside \"volume\"); it is ignored"}));
  // Ignored does not mean dropped: the member stays among the host settings. It does not become a
  // property of the volume, so this "drop_db" is not the storage's closure policy.
  EXPECT_EQ(config->storages[0].host_settings, Json::parse(R"({"on_closure": "drop_db"})"));
}

TEST(HostConfigTest, KeepingDataAtClosureTurnsOnlyRemovingPoliciesIntoDoNothing) {
  // The letters that start the names keep the storages in the order written here, on which the
  // lists compared below depend. The value "later" is no known policy, yet it parses: the
  // configuration reader does not judge property values.
  auto config = parse_host_config(R"({
    "volumes": {"v": {"url": "http://x:8086"}},
    "storages": {
      "a_db": {"key_expr": "a/**", "volume": {"id": "v", "on_closure": "drop_db"}},
      "b_series": {"key_expr": "b/**", "volume": {"id": "v", "on_closure": "drop_series"}},
      "c_nothing": {"key_expr": "c/**", "volume": {"id": "v", "on_closure": "do_nothing"}},
      "d_default": {"key_expr": "d/**", "volume": {"id": "v"}},
      "e_name": {"key_expr": "e/**", "volume": "v"},
      "f_bad": {"key_expr": "f/**", "volume": {"id": "v", "on_closure": "later"}}}})",
                                  "test");
  ASSERT_TRUE(config) << config.error().to_string();
  auto kept = keep_data_at_closure(*config);
  // The returned records hold the policies from before the change, since the configuration itself
  // now says "do_nothing" for both storages.
  EXPECT_EQ(kept, (std::vector<RemovingClosure>{{"a_db", "drop_db"}, {"b_series", "drop_series"}}));
  // One policy for each storage, in order. The null entries stand for `d_default`, which has
  // properties but no "on_closure", and `e_name`, which has no properties object: neither may gain
  // a "do_nothing".
  const std::vector<Json> policies = {"do_nothing", "do_nothing", "do_nothing",
                                      nullptr,      nullptr,      "later"};
  // Stops the test on a difference in length, as the loop uses one index for both lists.
  ASSERT_EQ(config->storages.size(), policies.size());
  for (std::size_t i = 0; i < policies.size(); ++i) {
    const StorageConfig& storage = config->storages[i];
    SCOPED_TRACE(storage.name);
    const Json& props = storage.volume_properties;
    // The order of the conditions matters: the properties of `e_name` are null, and those of
    // `d_default` lack the key, so indexing has to wait until both have been ruled out.
    EXPECT_EQ(props.is_object() && props.contains("on_closure") ? props["on_closure"] : Json(),
              policies[i]);
  }
}

}  // namespace
}  // namespace ormix::host
