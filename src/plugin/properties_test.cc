/*
 * Checks the readers of volume and storage properties against tables of configuration records,
 * where a row gives either the exact error message or the values expected. A loop hands each row's
 * record to the reader under test and, on success, rebuilds the result as JSON or compares its
 * fields. Rows that hold two mistakes at once fix the order in which properties are checked,
 * because the reader stops at its first failure. Tests about warnings hold a LogCapture on the
 * plug-in's logger around the call. The hosts and PEM paths are plain text to the readers, so none
 * of them has to exist.
 */
#include "plugin/properties.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/log.h"
#include "testing/log_capture.h"

namespace ormix::plugin {
namespace {

using testing::LogCapture;

// The expected warnings are compared whole, so every blank counts: the text for equal values has
// two blanks in "which is  the same", where the text for different values has "not" between them.
// Rewording a message means changing it here as well.
TEST(GetPrivateConfTest, ValuesAndWarningsNeverShowTheSecret) {
  struct {
    const char* name;
    const char* map;
    std::optional<std::string> value;
    // The messages expected at warn level, in the order they are logged. An empty list is a claim
    // too: a secret given only in `private` must be read without a warning.
    std::vector<std::string> warnings;
  } cases[] = {
      {"absent", R"({})", std::nullopt, {}},
      {"private only", R"({"private":{"password":"s3cr3t"}})", "s3cr3t", {}},
      {"public only",
       R"({"password":"s3cr3t"})",
       "s3cr3t",
       {"Value \"<hidden>\" is given for `password` publicly (i.e. is visible by anyone who can "
        "fetch the router configuration). You may want to replace `password: \"<hidden>\"` with "
        "`private: {password: \"<hidden>\"}`"}},
      {"both equal",
       R"({"password":"s3cr3t","private":{"password":"s3cr3t"}})",
       "s3cr3t",
       {"Value \"<hidden>\" is given for `password` publicly, but a private value also exists. "
        "The private value will be used, but the public value, which is  the same as the private "
        "one, will still be visible in configurations."}},
      {"both different, private wins",
       R"({"password":"other","private":{"password":"s3cr3t"}})",
       "s3cr3t",
       {"Value \"<hidden>\" is given for `password` publicly, but a private value also exists. "
        "The private value will be used, but the public value, which is not the same as the "
        "private one, will still be visible in configurations."}},
  };
  for (const auto& c : cases) {
    // All rows run through the same assertions, so a failure's line number doesn't tell which row
    // failed; the trace adds the row's name to the output.
    SCOPED_TRACE(c.name);
    // Made anew for each row and before the call, so that the comparison below sees the warnings
    // of this row alone.
    LogCapture logs(log::plugin());
    auto r = get_private_conf(Json::parse(c.map), "password");
    // ASSERT leaves the test here on a failure, before `*r` is read from a result that holds no
    // value. The rows after it are then not run.
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Both sides are optionals: for the row "absent" the call must succeed and hold none, which is
    // different from failing.
    EXPECT_EQ(*r, c.value);
    EXPECT_EQ(logs.messages(spdlog::level::warn), c.warnings);
    EXPECT_FALSE(logs.contains("s3cr3t"));
  }
}

TEST(GetPrivateConfTest, RefusesNonStrings) {
  // The third map holds a usable public string beside a private null. It is still refused: the
  // private member is the one that counts, and a JSON null is a value of the wrong type, not an
  // absent member.
  for (const char* map : {R"({"password":1})", R"({"private":{"password":true}})",
                          R"({"password":"x","private":{"password":null}})"}) {
    SCOPED_TRACE(map);
    auto r = get_private_conf(Json::parse(map), "password");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Optional property `password` must be a string");
  }
}

// Each case: a property map, and either the error message or the record it reads into, as
// JSON: {"url", "account": [user, password] or null, "compression", and "tls": [ca, cert, key]
// when any is given}.
TEST(ParseVolumePropertiesTest, TableOfCases) {
  struct {
    const char* name;
    const char* properties;
    const char* error;     // null when the map is accepted
    const char* expected;  // the record read, when accepted
  } cases[] = {
      {"url only", R"({"url":"http://h:8086"})", nullptr,
       R"({"url":"http://h:8086","account":null,"compression":false})"},
      {"unknown members are ignored", R"({"url":"https://h","version":"x","other":[1]})", nullptr,
       R"({"url":"https://h","account":null,"compression":false})"},
      {"account in private", R"({"url":"http://h","private":{"username":"u","password":"p"}})",
       nullptr, R"({"url":"http://h","account":["u","p"],"compression":false})"},
      {"account split public and private",
       R"({"url":"http://h","username":"u","private":{"password":"p"}})", nullptr,
       R"({"url":"http://h","account":["u","p"],"compression":false})"},
      {"private wins over public",
       R"({"url":"http://h","username":"a","password":"b","private":{"username":"u","password":"p"}})",
       nullptr, R"({"url":"http://h","account":["u","p"],"compression":false})"},
      {"trailing slash after host and port", R"({"url":"http://h:8086/"})", nullptr,
       R"({"url":"http://h:8086","account":null,"compression":false})"},
      {"trailing slash after the host", R"({"url":"https://h/"})", nullptr,
       R"({"url":"https://h","account":null,"compression":false})"},
      {"trailing slash before a query", R"({"url":"http://h:8086/?a=1"})", nullptr,
       R"({"url":"http://h:8086?a=1","account":null,"compression":false})"},
      {"a path stays", R"({"url":"http://h:8086/influx/"})", nullptr,
       R"({"url":"http://h:8086/influx/","account":null,"compression":false})"},
      {"compression true", R"({"url":"http://h","compression":true})", nullptr,
       R"({"url":"http://h","account":null,"compression":true})"},
      {"tls files public and private",
       R"({"url":"https://h","tls_ca":"/c/ca.pem","tls_cert":"/c/a.pem","private":{"tls_key":"/c/a.key"}})",
       nullptr,
       R"({"url":"https://h","account":null,"compression":false,"tls":["/c/ca.pem","/c/a.pem","/c/a.key"]})"},
      {"private tls file wins",
       R"({"url":"https://h","tls_ca":"/p.pem","private":{"tls_ca":"/q.pem"}})", nullptr,
       R"({"url":"https://h","account":null,"compression":false,"tls":["/q.pem","",""]})"},
      {"tls_cert alone", R"({"url":"https://h","tls_cert":"/c/a.pem"})",
       "Optional properties `tls_cert` and `tls_key` must coexist: only `tls_cert` is given "
       "(\"/c/a.pem\")",
       nullptr},
      {"tls_key alone", R"({"url":"https://h","private":{"tls_key":"/c/a.key"}})",
       "Optional properties `tls_cert` and `tls_key` must coexist: only `tls_key` is given "
       "(\"/c/a.key\")",
       nullptr},
      {"tls_key not a string", R"({"url":"https://h","tls_cert":"/c/a.pem","tls_key":false})",
       "Optional property `tls_key` must be a string", nullptr},
      {"key pass phrase in private",
       R"({"url":"https://h","tls_cert":"/c/a.pem","tls_key":"/c/a.key","private":{"tls_key_password":"s"}})",
       nullptr,
       R"({"url":"https://h","account":null,"compression":false,"tls":["","/c/a.pem","/c/a.key","s"]})"},
      {"key pass phrase without a key", R"({"url":"https://h","private":{"tls_key_password":"s"}})",
       "Optional property `tls_key_password` is given without `tls_key`", nullptr},
      {"key pass phrase not a string",
       R"({"url":"https://h","tls_cert":"/c/a.pem","tls_key":"/c/a.key","tls_key_password":7})",
       "Optional property `tls_key_password` must be a string", nullptr},
      {"compression checked before tls", R"({"url":"https://h","compression":1,"tls_ca":2})",
       "Optional property `compression` for InfluxDb Backend must be a boolean", nullptr},
      {"not an object", R"([1])", "Mandatory property `url` for InfluxDb Backend must be a string",
       nullptr},
      {"url missing", R"({})", "Mandatory property `url` for InfluxDb Backend must be a string",
       nullptr},
      {"url only in private", R"({"private":{"url":"http://h"}})",
       "Mandatory property `url` for InfluxDb Backend must be a string", nullptr},
      {"url not a string", R"({"url":8086})",
       "Mandatory property `url` for InfluxDb Backend must be a string", nullptr},
      {"url with an account", R"({"url":"http://u:p@h:8086"})",
       "Mandatory property `url` for InfluxDb Backend must not hold an account (user information "
       "before \"@\"): give it as `username` and `password` inside `private`",
       nullptr},
      {"url with a bad scheme before the account", R"({"url":"ftp://h","username":1})",
       "Failed to create InfluxDb Volume : connection error: unsupported URL scheme \"ftp\"",
       nullptr},
      {"username alone", R"({"url":"http://h","private":{"username":"u"}})",
       "Optional properties `username` and `password` must coexist", nullptr},
      {"password alone", R"({"url":"http://h","password":"p"})",
       "Optional properties `username` and `password` must coexist", nullptr},
      {"password not a string", R"({"url":"http://h","username":"u","password":1})",
       "Optional property `password` must be a string", nullptr},
      {"username checked before password", R"({"url":"http://h","username":2,"password":1})",
       "Optional property `username` must be a string", nullptr},
      {"username with a colon", R"({"url":"http://h","username":"a:b","password":"p"})",
       "Optional property `username` must not hold a colon (`:`): HTTP Basic authentication ends "
       "the user name at its first colon",
       nullptr},
      {"account checked before compression",
       R"({"url":"http://h","username":"u","compression":"yes"})",
       "Optional properties `username` and `password` must coexist", nullptr},
      {"compression not a boolean", R"({"url":"http://h","compression":"true"})",
       "Optional property `compression` for InfluxDb Backend must be a boolean", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_volume_properties(Json::parse(c.properties));
    // Whether `error` is null decides what the row expects. A refused row ends at the `continue`,
    // since its result holds no record and its `expected` is null, which must not reach
    // Json::parse.
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    // `account` starts as null and is replaced only when credentials were read, so a record
    // without an account equals the `"account":null` written in the rows.
    Json got = {{"url", read->url}, {"account", nullptr}, {"compression", read->compression}};
    if (read->credentials) {
      got["account"] = Json::array({read->credentials->first, read->credentials->second});
    }
    // The member `tls` is added only when something differs from a default TlsFiles, which lets
    // rows without TLS leave it out and still proves that nothing was set. A path not given shows
    // as an empty string: with `tls_ca` alone the array is `["/q.pem","",""]`.
    if (read->tls != influx::TlsFiles{}) {
      got["tls"] = Json::array({read->tls.ca, read->tls.cert, read->tls.key});
      // The pass phrase is a fourth element, present only when one was read. An expected array of
      // three elements therefore also checks that there is no pass phrase, where an empty string
      // in its place would hide the difference.
      if (read->tls.key_password) got["tls"].push_back(*read->tls.key_password);
    }
    EXPECT_EQ(got, Json::parse(c.expected));
  }
}

// Each member that the plug-in does not read draws one warning naming it and where it stands;
// the known ones, public or private where they may be, draw none.
TEST(UnknownPropertiesTest, EachUnknownMemberIsWarnedAboutOnce) {
  // The "all known" rows list the names that must stay silent. They include `version` for a volume
  // and `id` for a storage, which fill no field of the parsed records but still count as known. A
  // property newly added to the readers belongs in these rows too, or a missing entry among the
  // known names would go unnoticed.
  const struct {
    const char* name;
    bool volume;
    const char* properties;
    // Compared in order. Public members come before those of `private` (`usrename`, then
    // `pasword`), and within one object the order is by name, not as written: `createdb` is
    // expected before `on_closur` although the text has them the other way round.
    std::vector<std::string> warnings;
  } cases[] = {
      {"volume, all known",
       true,
       R"({"url":"u","username":"a","password":"b","compression":true,"tls_ca":"c","tls_cert":"d",
           "tls_key":"e","version":"v","timeout":"5s","tls_key_password":"f",
           "private":{"username":"a","password":"b","tls_key":"e","tls_key_password":"f"}})",
       {}},
      {"volume, misspelt",
       true,
       R"({"url":"u","usrename":"a","private":{"pasword":"b"}})",
       {"Unknown property `usrename` of volume `v1` is ignored",
        "Unknown property `pasword` in `private` of volume `v1` is ignored"}},
      {"volume, public only in private",
       true,
       R"({"url":"u","private":{"url":"u"}})",
       {"Unknown property `url` in `private` of volume `v1` is ignored"}},
      {"storage, all known",
       false,
       R"({"id":"v1","db":"d","create_db":true,"on_closure":"drop_db","username":"a",
           "password":"b","retention_policy":"r","retention_duration":"1h",
           "numeric_field":"number","deletion_lookup":"always","deletion_cache_keys":10,
           "private":{"username":"a","password":"b"}})",
       {}},
      {"storage, misspelt",
       false,
       R"({"db":"d","on_closur":"drop_db","createdb":true})",
       {"Unknown property `createdb` of storage `s1` is ignored",
        "Unknown property `on_closur` of storage `s1` is ignored"}},
      {"storage, not an object", false, R"("v1")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(log::plugin());
    const Json properties = Json::parse(c.properties);
    // The two functions differ in the names they know and in how the message names the owner,
    // `volume` or `storage`; the flag picks the one to call, and the fixed names `v1` and `s1`
    // appear in the expected texts.
    if (c.volume) {
      warn_unknown_volume_properties(properties, "v1");
    } else {
      warn_unknown_storage_properties(properties, "s1");
    }
    // For the row whose properties are a plain string this expects an empty list: a record that is
    // not an object has no members to name, and reporting its shape is left to
    // parse_storage_properties.
    EXPECT_EQ(logs.messages(spdlog::level::warn), c.warnings);
  }
}

// A path is no secret: given publicly, it is not warned about, unlike an account.
TEST(ParseVolumePropertiesTest, PublicTlsFilesAreNotWarnedAbout) {
  // The capture must exist before the parse, because the warnings are logged while the properties
  // are being read, not afterwards.
  LogCapture logs(log::plugin());
  auto read = parse_volume_properties(Json::parse(
      R"({"url":"https://h","tls_ca":"/c/ca.pem","tls_cert":"/c/a.pem","tls_key":"/c/a.key"})"));
  // Success is required first: a parse that stopped early at an error would log nothing either,
  // and the check for no warnings would then pass without the three paths having been read.
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
}

// The pass phrase of the TLS key is a secret: given publicly, it is warned about without being
// shown, as a password is.
TEST(ParseVolumePropertiesTest, PublicKeyPassPhraseIsWarnedAboutUnshown) {
  LogCapture logs(log::plugin());
  auto read = parse_volume_properties(Json::parse(
      R"({"url":"https://h","tls_cert":"/c/a.pem","tls_key":"/c/a.key","tls_key_password":"pw-1"})"));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The warning is advice only: the public pass phrase is still taken and reaches the record
  // unchanged.
  EXPECT_EQ(read->tls.key_password, "pw-1");
  const auto warnings = logs.messages(spdlog::level::warn);
  // The two paths are public here as well, so a count of one shows that the pass phrase alone
  // draws a warning. It is an ASSERT because `warnings[0]` below needs an element to exist.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("`tls_key_password`"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("pw-1"), std::string::npos) << warnings[0];
}

// Each case: a storage's volume properties, and either the error message or the record read,
// as JSON: {"on_closure", "db" (null: generated), "create_db", "account"}.
// `timeout`: an InfluxQL duration of at least 1ms, 60s when absent.
TEST(ParseVolumePropertiesTest, Timeout) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    // Holds JSON text, so the quotes belong to the value: `"5s"` in quotes is a string, while a
    // bare 5 is a number and is refused for its type. A null pointer leaves the member out,
    // whereas the text `null` puts a JSON null in it, which is refused.
    const char* timeout;    // the property's JSON; null: absent
    // Fractions of a millisecond are cut off before the lower bound matters: 1500 microseconds are
    // 1.5 ms and give 1, while 1 nanosecond would give 0 and is refused, like `0s`.
    long long expected_ms;  // -1 when refused
  } cases[] = {
      {"absent", nullptr, 60000},
      {"seconds", R"("5s")", 5000},
      {"minutes and seconds", R"("1m30s")", 90000},
      {"milliseconds", R"("500ms")", 500},
      {"one millisecond", R"("1ms")", 1},
      {"microseconds, rounded down", R"("1500u")", 1},
      {"hours", R"("2h")", 7200000},
      {"zero", R"("0s")", -1},
      {"under a millisecond", R"("999us")", -1},
      {"nanoseconds under a millisecond", R"("1ns")", -1},
      {"negative", R"("-5s")", -1},
      {"without a unit", R"("5")", -1},
      {"with a blank", R"("5 s")", -1},
      {"infinite", R"("INF")", -1},
      {"empty", R"("")", -1},
      {"a number", "5", -1},
      {"null", "null", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid `url` has to be there, since it is mandatory and checked first; without it every row
    // would fail with the message about `url` and never reach `timeout`.
    Json properties = {{"url", "http://h"}};
    if (c.timeout) properties["timeout"] = Json::parse(c.timeout);
    auto parsed = parse_volume_properties(properties);
    // The sign tells accepted rows from refused ones. No accepted row can expect 0, because the
    // shortest timeout is 1 ms.
    if (c.expected_ms >= 0) {
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(parsed->timeout, milliseconds(c.expected_ms));
      continue;
    }
    ASSERT_FALSE(parsed);
    // Rebuilds the way the message quotes the refused value: a string between quotes, anything
    // else as its JSON text. The string "5" thus ends the message with `not "5"` and the number 5
    // with `not 5`, so a reader can tell a missing unit from a wrong type.
    const std::string shown =
        properties["timeout"].is_string()
            ? "\"" + properties["timeout"].get_ref<const std::string&>() + "\""
            : properties["timeout"].dump();
    EXPECT_EQ(parsed.error().message(),
              "Optional property `timeout` for InfluxDb Backend must be an InfluxQL duration of "
              "at least 1ms, such as \"5s\", \"1m30s\" or \"500ms\", not " +
                  shown);
  }
}

TEST(ParseStoragePropertiesTest, TableOfCases) {
  // Shared by the rows whose `on_closure` is refused. The words are matched exactly, so "Drop_Db"
  // fails just as a number does, and the message lists the accepted words without showing the
  // value given.
  const char* const kClosureError =
      "`on_closure` property of storage `s1` must be one of \"do_nothing\" (default), \"drop_db\" "
      "and \"drop_series\"";
  // The rows about `create_db` show that it depends on `db`. Without `db` the member is not even
  // read: false still yields true, and the string "yes" passes. With `db` the default turns to
  // false, and "yes" fails as not a boolean. The rows with two mistakes put `on_closure` before
  // `db`, and `db` before the account.
  struct {
    const char* name;
    const char* properties;
    const char* error;
    const char* expected;
  } cases[] = {
      {"empty object", R"({})", nullptr,
       R"({"on_closure":"do_nothing","db":null,"create_db":true,"account":null})"},
      {"no db creates whatever create_db says", R"({"create_db":false})", nullptr,
       R"({"on_closure":"do_nothing","db":null,"create_db":true,"account":null})"},
      {"db given, create_db absent", R"({"db":"d"})", nullptr,
       R"({"on_closure":"do_nothing","db":"d","create_db":false,"account":null})"},
      {"db given, create_db true", R"({"db":"d\"q","create_db":true})", nullptr,
       R"({"on_closure":"do_nothing","db":"d\"q","create_db":true,"account":null})"},
      {"drop_db", R"({"on_closure":"drop_db"})", nullptr,
       R"({"on_closure":"drop_db","db":null,"create_db":true,"account":null})"},
      {"drop_series with an account",
       R"({"on_closure":"drop_series","db":"d","private":{"username":"u","password":"p"}})",
       nullptr, R"({"on_closure":"drop_series","db":"d","create_db":false,"account":["u","p"]})"},
      {"unknown members are ignored", R"({"id":"v","other":{}})", nullptr,
       R"({"on_closure":"do_nothing","db":null,"create_db":true,"account":null})"},
      {"null", R"(null)", "influxdb backed storages need some volume-specific configuration",
       nullptr},
      {"a string", R"("d")", "influxdb backed storages need some volume-specific configuration",
       nullptr},
      {"closure in another case", R"({"on_closure":"Drop_Db"})", kClosureError, nullptr},
      {"closure not a string", R"({"on_closure":1})", kClosureError, nullptr},
      {"closure checked before db", R"({"on_closure":"x","db":1})", kClosureError, nullptr},
      {"db not a string", R"({"db":["d"]})",
       "`db` property of storage `s1` must be a string (the database's name), not array", nullptr},
      {"db a number", R"({"db":5})",
       "`db` property of storage `s1` must be a string (the database's name), not number", nullptr},
      {"db null", R"({"db":null})",
       "`db` property of storage `s1` must be a string (the database's name), not null", nullptr},
      {"create_db not a boolean", R"({"db":"d","create_db":"yes"})",
       "`create_db` property of storage `s1` must be a boolean", nullptr},
      {"create_db unread without db", R"({"create_db":"yes"})", nullptr,
       R"({"on_closure":"do_nothing","db":null,"create_db":true,"account":null})"},
      {"db checked before the account", R"({"db":1,"username":"u"})",
       "`db` property of storage `s1` must be a string (the database's name), not number", nullptr},
      {"username alone", R"({"db":"d","username":"u"})",
       "Optional properties `username` and `password` must coexist", nullptr},
      {"password not a string", R"({"private":{"username":"u","password":null}})",
       "Optional property `password` must be a string", nullptr},
      {"username with a colon", R"({"private":{"username":"u:v","password":"p"}})",
       "Optional property `username` must not hold a colon (`:`): HTTP Basic authentication ends "
       "the user name at its first colon",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name `s1` appears in the messages about the storage's own properties. Those about the
    // account come from parse_account, which is given only the map, so they name no storage and
    // read the same as for a volume.
    auto read = parse_storage_properties(Json::parse(c.properties), "s1");
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    // Turns the enumerator back into the word used in the configuration, so that the row can be
    // compared as JSON. The last branch takes every remaining value: an enumerator added to
    // OnClosure would show as "do_nothing" until it gets a branch here.
    const char* closure = read->on_closure == OnClosure::DropDb       ? "drop_db"
                          : read->on_closure == OnClosure::DropSeries ? "drop_series"
                                                                      : "do_nothing";
    Json got = {{"on_closure", closure},
                {"db", nullptr},
                {"create_db", read->create_db},
                {"account", nullptr}};
    // Null stays in place when no database was named, the case in which creation generates a name.
    // The row with `d\"q` checks that a quote inside a name comes through unescaped and unchanged.
    if (read->db) got["db"] = *read->db;
    if (read->credentials) {
      got["account"] = Json::array({read->credentials->first, read->credentials->second});
    }
    EXPECT_EQ(got, Json::parse(c.expected));
  }
}

// The properties of storage `s1` read from `properties`, checking that reading
// fails with `error` (empty: succeeds); none when it failed.
std::optional<StorageProperties> read_storage_json(const Json& properties,
                                                   const std::string& error) {
  // The checks in this helper are EXPECTs followed by explicit returns, because Google Test's
  // ASSERT macros can only be used in functions that return void. Callers need just one test, `if
  // (!read) continue;`, for both an expected refusal and an unexpected failure that was already
  // recorded.
  auto read = parse_storage_properties(properties, "s1");
  if (!error.empty()) {
    EXPECT_FALSE(read.has_value());
    // An unexpected success has no error to look at, so the function leaves before `read.error()`
    // is called.
    if (read) return std::nullopt;
    EXPECT_EQ(read.error().message(), error);
    return std::nullopt;
  }
  EXPECT_TRUE(read.has_value()) << read.error().to_string();
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The same, for properties given as JSON text.
std::optional<StorageProperties> read_storage_properties(std::string_view properties,
                                                         const std::string& error) {
  return read_storage_json(Json::parse(properties), error);
}

// Each case: a storage's volume properties, and either the error message or the field name
// read (null: none).
TEST(ParseStoragePropertiesTest, NumericField) {
  // Builds the message for a name the stored layout already uses. `what` is "tag" for `kind` and
  // "field" for the other five, so the rows also check that the message says which of the two the
  // name collides with.
  const auto clash = [](const char* name, const char* what) {
    return fmt::format(
        "`numeric_field` property of storage `s1` must not be \"{}\": the storage's points "
        "already have a {} of that name",
        name, what);
  };
  const auto invalid = [](const char* why) {
    return fmt::format("`numeric_field` property of storage `s1` must be a valid field name: {}",
                       why);
  };
  const char* const kControl =
      "it holds a control character or a backslash, which InfluxDB does not keep exactly";
  // The properties are raw string literals, so the escapes in them are resolved by the JSON
  // parser, not by C++. `a\nb` reaches the reader with a real line break, and `n\\m` with a single
  // backslash. The row of blanks, commas, equals signs and quotes shows that characters special to
  // line protocol are accepted.
  const struct {
    const char* name;
    std::string properties;
    std::string error;  // empty: none
    const char* field;  // null: none
  } cases[] = {
      {"absent", R"({})", "", nullptr},
      {"a name", R"({"numeric_field":"number"})", "", "number"},
      {"spaces, commas, equals signs, quotes and non-ASCII", R"({"numeric_field":"n u,m=\"é\""})",
       "", "n u,m=\"é\""},
      {"not a string", R"({"numeric_field":true})",
       "`numeric_field` property of storage `s1` must be a string", nullptr},
      {"null", R"({"numeric_field":null})",
       "`numeric_field` property of storage `s1` must be a string", nullptr},
      {"the kind tag", R"({"numeric_field":"kind"})", clash("kind", "tag"), nullptr},
      {"the timestamp field", R"({"numeric_field":"timestamp"})", clash("timestamp", "field"),
       nullptr},
      {"the encoding prefix field", R"({"numeric_field":"encoding_prefix"})",
       clash("encoding_prefix", "field"), nullptr},
      {"the encoding suffix field", R"({"numeric_field":"encoding_suffix"})",
       clash("encoding_suffix", "field"), nullptr},
      {"the base64 field", R"({"numeric_field":"base64"})", clash("base64", "field"), nullptr},
      {"the value field", R"({"numeric_field":"value"})", clash("value", "field"), nullptr},
      {"empty", R"({"numeric_field":""})", invalid("it is empty"), nullptr},
      {"time", R"({"numeric_field":"time"})", invalid("InfluxDB refuses a field named \"time\""),
       nullptr},
      {"a line break", R"({"numeric_field":"a\nb"})", invalid(kControl), nullptr},
      {"a tab", R"({"numeric_field":"\tn"})", invalid(kControl), nullptr},
      {"a backslash", R"({"numeric_field":"n\\m"})", invalid(kControl), nullptr},
      {"checked before db", R"({"numeric_field":1,"db":1})",
       "`numeric_field` property of storage `s1` must be a string", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_storage_properties(c.properties, c.error);
    if (!read) continue;
    // The null pointer is turned into none by hand, since building a std::string from a null
    // pointer is undefined behaviour.
    EXPECT_EQ(read->numeric_field, c.field ? std::optional<std::string>(c.field) : std::nullopt);
  }
  // Not UTF-8 (which a JSON text cannot hold, but a configuration record built in code can)
  auto read = parse_storage_properties(Json{{"numeric_field", "n\xff"}}, "s1");
  // The byte 0xFF occurs nowhere in valid UTF-8, so this name is refused whatever stands around
  // it. The record is built directly as Json because the helper for JSON text could not carry it.
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), invalid("it is not UTF-8"));

  // A name that would take much of the room InfluxDB leaves to a field's key: 255 bytes pass,
  // longer names fail, counted in bytes, not characters
  const auto e_acute = [](int n) {
    // Each round appends one character, é, encoded as the two bytes C3 A9, so the string holds n
    // characters but 2n bytes.
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xc3\xa9";
    return s;
  };
  // The rows sit on both sides of kMaxNumericFieldBytes. 127 × 2 + 1 = 255 bytes pass, while 128 ×
  // 2 = 256 bytes fail although they are only 128 characters; a limit counted in characters would
  // accept them. The message reports the length found, so it differs from row to row.
  const struct {
    const char* name;
    std::string field;
    std::string error;  // empty: none
  } lengths[] = {
      {"255 bytes", std::string(255, 'n'), ""},
      {"127 two-byte characters and one byte", e_acute(127) + "n", ""},
      {"256 bytes", std::string(256, 'n'), invalid("it is 256 bytes long, more than 255")},
      {"128 two-byte characters", e_acute(128), invalid("it is 256 bytes long, more than 255")},
      {"65,535 bytes", std::string(65535, 'n'), invalid("it is 65535 bytes long, more than 255")},
  };
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.name);
    auto got = read_storage_json(Json{{"numeric_field", c.field}}, c.error);
    if (got) {
      EXPECT_EQ(got->numeric_field, c.field);
    }
  }
}

// Each case: a storage's volume properties, and either the error message or the deletion
// lookup and the bound of known keys read.
TEST(ParseStoragePropertiesTest, DeletionLookup) {
  // Both texts are beginnings: a row appends the refused value as JSON, with quotes for a string
  // (`"never"`) and without for a boolean or a number.
  const std::string kLookup =
      "`deletion_lookup` property of storage `s1` must be one of \"cached\" (default) and "
      "\"always\", not ";
  const std::string kKeys =
      "`deletion_cache_keys` property of storage `s1` must be an integer of at least 1, not ";
  const struct {
    const char* name;
    // Held as Json rather than text because the number's stored type matters. The parser stores a
    // non-negative integer as unsigned, while an `int` set in code is stored as signed, so 400 is
    // tried in both forms. The value 400.0 is a float and is refused although it is whole.
    Json properties;
    std::string error;  // empty: none
    // In refused rows this and `keys` are only filled in: `{}` is the enumerator with value 0,
    // Cached, and the loop moves on before comparing either.
    DeletionLookup lookup;
    std::size_t keys;
  } cases[] = {
      {"absent", Json::parse(R"({})"), "", DeletionLookup::Cached, kDeletionCacheKeys},
      {"cached", Json::parse(R"({"deletion_lookup":"cached"})"), "", DeletionLookup::Cached,
       kDeletionCacheKeys},
      {"always", Json::parse(R"({"deletion_lookup":"always"})"), "", DeletionLookup::Always,
       kDeletionCacheKeys},
      {"a bound", Json::parse(R"({"deletion_cache_keys":1})"), "", DeletionLookup::Cached, 1},
      {"a large bound", Json::parse(R"({"deletion_cache_keys":10000000})"), "",
       DeletionLookup::Cached, 10'000'000},
      {"another word", Json::parse(R"({"deletion_lookup":"never"})"), kLookup + "\"never\"", {}, 0},
      {"capitals", Json::parse(R"({"deletion_lookup":"Cached"})"), kLookup + "\"Cached\"", {}, 0},
      {"a boolean", Json::parse(R"({"deletion_lookup":true})"), kLookup + "true", {}, 0},
      {"no keys", Json::parse(R"({"deletion_cache_keys":0})"), kKeys + "0", {}, 0},
      {"negative", Json::parse(R"({"deletion_cache_keys":-5})"), kKeys + "-5", {}, 0},
      {"a fraction", Json::parse(R"({"deletion_cache_keys":2.5})"), kKeys + "2.5", {}, 0},
      {"a string", Json::parse(R"({"deletion_cache_keys":"100"})"), kKeys + "\"100\"", {}, 0},
      // Integers as a host builds them in code are signed, whatever their sign
      {"a signed bound", {{"deletion_cache_keys", 400}}, "", DeletionLookup::Cached, 400},
      {"a signed bound of 1",
       {{"deletion_cache_keys", std::int64_t{1}}},
       "",
       DeletionLookup::Cached,
       1},
      {"the largest signed bound",
       {{"deletion_cache_keys", INT64_MAX}},
       "",
       DeletionLookup::Cached,
       static_cast<std::size_t>(INT64_MAX)},
      {"an unsigned bound", {{"deletion_cache_keys", 400u}}, "", DeletionLookup::Cached, 400},
      {"signed no keys", {{"deletion_cache_keys", 0}}, kKeys + "0", {}, 0},
      {"signed negative", {{"deletion_cache_keys", -5}}, kKeys + "-5", {}, 0},
      {"the smallest signed",
       {{"deletion_cache_keys", INT64_MIN}},
       kKeys + std::to_string(INT64_MIN),
       {},
       0},
      {"a whole float", {{"deletion_cache_keys", 400.0}}, kKeys + "400.0", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_storage_json(c.properties, c.error);
    if (!read) continue;
    EXPECT_EQ(read->deletion_lookup, c.lookup);
    // With the largest signed bound this also checks that the count is not cut down or capped on
    // its way from a signed 64-bit integer to std::size_t.
    EXPECT_EQ(read->deletion_cache_keys, c.keys);
  }
}

}  // namespace
}  // namespace ormix::plugin
