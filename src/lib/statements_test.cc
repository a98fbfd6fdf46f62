/*
 * Compares the text produced by the statement builders with literals written out in full, without
 * a server. A single table pairs each call with its expected statement, and one loop checks the
 * pairs. The cases cover plain names as well as quotes, backslashes and line breaks in names, and
 * a deletion time too large for 64 bits.
 */
#include "lib/statements.h"

#include <gtest/gtest.h>

namespace ormix::plugin {
namespace {

TEST(StatementsTest, BuildsEachStatementsText) {
  // Spelled out by hand rather than taken from select_list, so that a change to the columns of
  // OrmixPoint, their order or their type casts shows up as a failure here.
  const std::string select_points =
      R"("kind"::tag, "timestamp"::string, "encoding_prefix"::integer, )"
      R"("encoding_suffix"::string, "base64"::boolean, "value"::string)";
  // The builders run while this table is initialised, before the loop sets a trace. Expected texts
  // are mostly raw strings: the database name `"d\nb"` holds a real line break, while its expected
  // statement holds a backslash followed by the letter n.
  const struct {
    const char* name;
    std::string built;
    std::string expected;
  } cases[] = {
      {"show databases", show_databases_statement(), "SHOW DATABASES"},
      {"create database", create_database_statement("ormix_db_1"),
       R"(CREATE DATABASE "ormix_db_1")"},
      {"create database, quotes escaped", create_database_statement(R"(a"b\c)"),
       R"(CREATE DATABASE "a\"b\\c")"},
      {"grant", grant_all_statement("db", R"(us"er)"), R"(GRANT ALL ON "db" TO "us\"er")"},
      {"drop database", drop_database_statement("d\nb"), R"(DROP DATABASE "d\nb")"},
      {"drop all series", drop_all_series_statement(), "DROP SERIES FROM /.*/"},
      {"deletion lookup", deletion_lookup_statement("a/b"),
       R"(SELECT "timestamp" FROM "a/b" WHERE "kind"='DEL' ORDER BY time DESC LIMIT 1)"},
      {"deletion lookup, injection quoted", deletion_lookup_statement(R"(x"; DROP DATABASE "y)"),
       R"(SELECT "timestamp" FROM "x\"; DROP DATABASE \"y" WHERE "kind"='DEL' ORDER BY time DESC )"
       "LIMIT 1"},
      {"delete head", delete_statement_head("m"), R"(DELETE FROM "m" WHERE time < )"},
      {"delete", delete_before_statement("m", u128{1700000000123456789ULL}),
       R"(DELETE FROM "m" WHERE time < 1700000000123456789)"},
      {"delete, beyond 64 bits", delete_before_statement("m", u128{1} << 64),
       R"(DELETE FROM "m" WHERE time < 18446744073709551616)"},
      {"emptiness check", emptiness_check_statement("a b"),
       R"(SELECT "kind", "timestamp" FROM "a b" WHERE "kind"!='DEL' LIMIT 1)"},
      {"drop markers", drop_markers_statement("a\\"),
       R"(DROP SERIES FROM "a\\" WHERE "kind"='DEL')"},
      {"points query", points_query_statement("/^a$/", "WHERE kind!='DEL'"),
       "SELECT " + select_points + " FROM /^a$/ WHERE kind!='DEL'"},
      {"entries query", entries_query_statement(),
       R"(SELECT "kind"::tag, "timestamp"::string FROM /^.*$/)"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the trace names the case that
  // failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }
}

}  // namespace
}  // namespace ormix::plugin
