/*
 * Checks the two readings that retention policies depend on: the storage's properties, through
 * retention_policy_of, and the server's listing, through retention_policies_of. Both work on
 * literal JSON, so no client or database is involved. Each refusal is compared with its full
 * message, so rewording one means changing the expected text here too.
 */
#include "plugin/retention.h"

#include <gtest/gtest.h>

namespace ormix::plugin {
namespace {

// Walks one table through three outcomes: refused with a message, accepted without a policy, and
// accepted with a policy whose duration may be absent.
TEST(RetentionPolicyPropertiesTest, ReadsBothPropertiesOrRefusesThem) {
  // The bytes C2 B5 are the micro sign in UTF-8, written as escapes to keep the source in ASCII.
  const std::string bad_duration =
      "`retention_duration` property of storage `s`: '1H' is not an InfluxQL duration: digits "
      "and a unit (ns, u, \xC2\xB5, ms, s, m, h, d, w), one or more times, such as \"30d\" or "
      "\"1h30m\", or INF";
  // An empty `message` marks a case that must succeed, and then `policy` and `duration` say what
  // is read. Units are case-sensitive, so "1H" is refused, while "inf" in lower case is accepted.
  const struct {
    const char* name;
    Json props;
    const char* policy;    // nullptr: no policy
    const char* duration;  // nullptr: none
    std::string message;   // non-empty: refused with it
  } cases[] = {
      {"neither", Json::object(), nullptr, nullptr, ""},
      {"other properties only", Json{{"db", "d"}, {"on_closure", "drop_db"}}, nullptr, nullptr, ""},
      {"policy alone", Json{{"retention_policy", "week"}}, "week", nullptr, ""},
      {"policy and duration", Json{{"retention_policy", "a\"b"}, {"retention_duration", "1h30m"}},
       "a\"b", "1h30m", ""},
      {"infinite", Json{{"retention_policy", "p"}, {"retention_duration", "inf"}}, "p", "inf", ""},
      {"duration alone", Json{{"retention_duration", "30d"}}, nullptr, nullptr,
       "`retention_duration` property of storage `s` needs a `retention_policy`"},
      {"empty policy", Json{{"retention_policy", ""}}, nullptr, nullptr,
       "`retention_policy` property of storage `s` must be a non-empty string"},
      {"policy not a string", Json{{"retention_policy", 7}}, nullptr, nullptr,
       "`retention_policy` property of storage `s` must be a non-empty string"},
      {"duration not a string", Json{{"retention_policy", "p"}, {"retention_duration", 30}},
       nullptr, nullptr, "`retention_duration` property of storage `s` must be a string"},
      {"duration in capitals", Json{{"retention_policy", "p"}, {"retention_duration", "1H"}},
       nullptr, nullptr, bad_duration},
      {"duration carrying a statement",
       Json{{"retention_policy", "p"}, {"retention_duration", "1h REPLICATION 3; DROP DATABASE x"}},
       nullptr, nullptr,
       "`retention_duration` property of storage `s`: '1h REPLICATION 3; DROP DATABASE x' is not "
       "an InfluxQL duration: digits and a unit (ns, u, \xC2\xB5, ms, s, m, h, d, w), one or more "
       "times, such as \"30d\" or \"1h30m\", or INF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The storage name "s" is the one quoted in the expected messages.
    auto read = retention_policy_of(c.props, "s");
    if (!c.message.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    // Two layers are told apart here: the result holds a value because nothing was wrong, and the
    // optional inside it is empty because no policy was asked for.
    if (!c.policy) {
      EXPECT_FALSE(read->has_value());
      continue;
    }
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->name, c.policy);
    if (c.duration) {
      ASSERT_TRUE((*read)->duration.has_value());
      // The duration keeps the spelling it was given: "inf" is not turned into "INF".
      EXPECT_EQ((*read)->duration->text(), c.duration);
    } else {
      EXPECT_FALSE((*read)->duration.has_value());
    }
  }
}

TEST(RetentionPolicyListingTest, ReadsNamesAndDurationsOfTheAnswer) {
  // In these raw strings the backslash belongs to the JSON, so we\"ek is read as we"ek. The rows
  // have five cells, of which the first two are kept, in the order of the rows.
  auto listed = retention_policies_of(
      R"({"results":[{"statement_id":0,"series":[{"columns":["name","duration",)"
      R"("shardGroupDuration","replicaN","default"],"values":[["autogen","0s","168h0m0s",1,true],)"
      R"(["we\"ek","168h0m0s","24h0m0s",1,false]]}]}]})");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<std::pair<std::string, std::string>>{{"autogen", "0s"},
                                                                       {"we\"ek", "168h0m0s"}}));
  // A result with neither series nor error counts as an empty list, which differs from the
  // refusals below.
  auto empty = retention_policies_of(R"({"results":[{"statement_id":0}]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The first body is well formed and gives back the server's error text unchanged; the others
  // fail at successive depths, from the parse to the cells of a row, and share one message.
  const struct {
    const char* name;
    const char* body;
    const char* message;
  } refused[] = {
      {"statement error", R"({"results":[{"statement_id":0,"error":"database not found: x"}]})",
       "database not found: x"},
      {"not JSON", "<html>", "the answer is not a list of retention policies"},
      {"no results", R"({"results":[]})", "the answer is not a list of retention policies"},
      {"row not an array", R"({"results":[{"series":[{"values":[5]}]}]})",
       "the answer is not a list of retention policies"},
      {"name not a string", R"({"results":[{"series":[{"values":[[1,"0s"]]}]}]})",
       "the answer is not a list of retention policies"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = retention_policies_of(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ormix::plugin
