/*
 * Checks the text of the InfluxQL statements and the validation of retention durations, by
 * comparing strings without a server. Both larger tests run over a table: each row holds an input
 * or an already built statement next to what is expected of it, and a loop compares them under a
 * trace that identifies the row. The expected texts spell out the tags, kinds and columns of the
 * stored layout, so a change of that layout shows up here too. A new statement or accepted
 * duration is covered by adding a row.
 */
#include "plugin/statements.h"

#include <gtest/gtest.h>

namespace ormix::plugin {
namespace {

// Dereferences the result unchecked, so it is only for literals that parse accepts; the refused
// ones are tested through parse itself.
InfluxqlDuration duration(const char* text) { return *InfluxqlDuration::parse(text); }

TEST(QuoteIdentifierTest, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(quote_identifier("a/b"), R"("a/b")");
  // Raw strings keep the backslashes countable: the five characters x"y\z become nine, one more
  // for each of the two escapes and two for the outer quotes.
  EXPECT_EQ(quote_identifier(R"(x"y\z)"), R"("x\"y\\z")");
  EXPECT_EQ(quote_identifier(""), R"("")");
  // The input holds a real line break, while the expected raw string holds a backslash and the
  // letter n: the break must not survive as a byte.
  EXPECT_EQ(quote_identifier("a\nb"), R"("a\nb")");
}

TEST(StatementsTest, BuildsEachStatementsText) {
  // The full column list of a points query, with order and type casts, shared by the rows with and
  // without a policy. It is written out by hand so that a change in what select_list generates is
  // noticed.
  const std::string select_points =
      R"("kind"::tag, "timestamp"::string, "encoding_prefix"::integer, )"
      R"("encoding_suffix"::string, "base64"::boolean, "value"::string)";
  // The statements are built while the table is initialized, before the loop runs. Rows with
  // quotes, backslashes or line breaks in a name show that the builder quotes that argument rather
  // than pasting it in.
  const struct {
    const char* name;
    std::string built;
    std::string expected;
  } cases[] = {
      {"show databases", show_databases_statement(), "SHOW DATABASES"},
      {"show users", show_users_statement(), "SHOW USERS"},
      {"create database", create_database_statement("ormix_db_1"),
       R"(CREATE DATABASE "ormix_db_1")"},
      {"create database, quotes escaped", create_database_statement(R"(a"b\c)"),
       R"(CREATE DATABASE "a\"b\\c")"},
      {"grant", grant_all_statement("db", R"(us"er)"), R"(GRANT ALL ON "db" TO "us\"er")"},
      {"drop database", drop_database_statement("d\nb"), R"(DROP DATABASE "d\nb")"},
      {"drop the storage's series", drop_own_series_statement(R"(/^a(?:\/.+)?$/)"),
       R"(DROP SERIES FROM /^a(?:\/.+)?$/ WHERE ("kind"='PUT' OR "kind"='DEL'))"},
      {"deletion lookup", deletion_lookup_statement("", "a/b"),
       R"(SELECT "timestamp" FROM "a/b" WHERE "kind"='DEL' ORDER BY time DESC LIMIT 1)"},
      {"deletion lookup, injection quoted",
       deletion_lookup_statement("", R"(x"; DROP DATABASE "y)"),
       R"(SELECT "timestamp" FROM "x\"; DROP DATABASE \"y" WHERE "kind"='DEL' ORDER BY time DESC )"
       "LIMIT 1"},
      {"delete head", delete_statement_head("m"),
       R"(DELETE FROM "m" WHERE ("kind"='PUT' OR "kind"='DEL') AND time < )"},
      {"delete", delete_before_statement("m", u128{1700000000123456789ULL}),
       R"(DELETE FROM "m" WHERE ("kind"='PUT' OR "kind"='DEL') AND time < 1700000000123456789)"},
      {"delete, beyond 64 bits", delete_before_statement("m", u128{1} << 64),
       R"(DELETE FROM "m" WHERE ("kind"='PUT' OR "kind"='DEL') AND time < 18446744073709551616)"},
      {"emptiness check", emptiness_check_statement("", "a b"),
       R"(SELECT "kind", "timestamp" FROM "a b" WHERE "kind"='PUT' LIMIT 1)"},
      {"drop markers", drop_markers_statement("a\\"),
       R"(DROP SERIES FROM "a\\" WHERE "kind"='DEL')"},
      {"points query", points_query_statement("", "/^a$/", "WHERE kind!='DEL'"),
       "SELECT " + select_points + " FROM /^a$/ WHERE kind!='DEL'"},
      {"entries query", entries_query_statement("", "/^.*$/"),
       R"(SELECT "kind"::tag, "timestamp"::string FROM /^.*$/ WHERE ("kind"='PUT' OR "kind"='DEL'))"},
      {"deletion lookup in a policy", deletion_lookup_statement("r\"p", "a/b"),
       R"(SELECT "timestamp" FROM "r\"p"."a/b" WHERE "kind"='DEL' ORDER BY time DESC LIMIT 1)"},
      {"emptiness check in a policy", emptiness_check_statement("rp", "m"),
       R"(SELECT "kind", "timestamp" FROM "rp"."m" WHERE "kind"='PUT' LIMIT 1)"},
      {"points query in a policy", points_query_statement("rp", "/^a$/", "WHERE kind!='DEL'"),
       "SELECT " + select_points + R"( FROM "rp"./^a$/ WHERE kind!='DEL')"},
      {"entries query in a policy", entries_query_statement("week", "/^a$/"),
       R"(SELECT "kind"::tag, "timestamp"::string FROM "week"./^a$/ WHERE ("kind"='PUT' OR "kind"='DEL'))"},
      {"measurement source", measurement_source("", "m"), R"("m")"},
      {"measurement source in a policy", measurement_source("a.b", "m"), R"("a.b"."m")"},
      {"show retention policies", show_retention_policies_statement(R"(d"b)"),
       R"(SHOW RETENTION POLICIES ON "d\"b")"},
      {"create retention policy", create_retention_policy_statement("db", "r p", duration("30d")),
       R"(CREATE RETENTION POLICY "r p" ON "db" DURATION 30d REPLICATION 1)"},
      {"create retention policy, infinite",
       create_retention_policy_statement("db", "rp", duration("INF")),
       R"(CREATE RETENTION POLICY "rp" ON "db" DURATION INF REPLICATION 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong statement does not hide the others.
    EXPECT_EQ(c.built, c.expected);
  }
}

// The literals that InfluxDB 1.6 reads as durations in CREATE RETENTION POLICY, and texts it
// refuses (or reads as something else) that must never reach a statement.
TEST(InfluxqlDurationTest, AcceptsOnlyInfluxqlDurationLiterals) {
  // The refused rows each break one rule: "1h5" ends without a unit, "1H" has the wrong case,
  // "1us" leaves an "s" after "1u", "INFINITY" only begins like INF, and "1h REPLICATION 3" would
  // add a clause of its own to the statement.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"30d", true},
      {"1h30m", true},
      {"1h", true},
      {"2w", true},
      {"3600s", true},
      {"1h1h", true},
      {"1d12h", true},
      {"10ns", true},
      {"5ms", true},
      {"1u", true},
      {"1\xC2\xB5", true},
      {"0s", true},
      {"INF", true},
      {"inf", true},
      {"Inf", true},
      {"", false},
      {"1", false},
      {"h", false},
      {"1H", false},
      {"1 h", false},
      {" 1h", false},
      {"1h ", false},
      {"1h5", false},
      {"-1h", false},
      {"1us", false},
      {"1\xC2\xB5s", false},
      {"1.5h", false},
      {"1y", false},
      {"INFINITY", false},
      {"1h;DROP", false},
      {"1h REPLICATION 3", false},
      {"1d\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = InfluxqlDuration::parse(c.text);
    // ASSERT ends the test on a mismatch, because the lines below read the value or the error that
    // this check has just established.
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      // The text must come back unchanged, so "inf" is not turned into "INF".
      EXPECT_EQ(parsed->text(), c.text);
    } else {
      EXPECT_NE(parsed.error().message().find("is not an InfluxQL duration"), std::string::npos)
          << parsed.error().message();
    }
  }
}

}  // namespace
}  // namespace ormix::plugin
