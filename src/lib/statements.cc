// The InfluxQL statements of the volume and its storages.
#include "lib/statements.h"

#include <fmt/format.h>

#include "lib/point_model.h"
#include "lib/translate.h"

namespace ormix::plugin {

// Wraps `name` in double quotes and puts a backslash before each inner quote or backslash, so that
// no character of the name can close the identifier: `a"b\c` becomes `"a\"b\\c"`. An empty name
// gives just the two quotes.
std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";  // a raw line break ends a quoted identifier early
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string show_databases_statement() { return "SHOW DATABASES"; }

std::string create_database_statement(std::string_view db) {
  return "CREATE DATABASE " + quote_identifier(db);
}

std::string grant_all_statement(std::string_view db, std::string_view user) {
  return "GRANT ALL ON " + quote_identifier(db) + " TO " + quote_identifier(user);
}

std::string drop_database_statement(std::string_view db) {
  return "DROP DATABASE " + quote_identifier(db);
}

std::string drop_all_series_statement() { return "DROP SERIES FROM /.*/"; }

std::string deletion_lookup_statement(std::string_view measurement) {
  return fmt::format("SELECT \"{}\" FROM {} WHERE \"{}\"='{}' ORDER BY time DESC LIMIT 1",
                     TIMESTAMP_FIELD, quote_identifier(measurement), KIND_TAG, DELETE_KIND);
}

// Ends right after `time < ` so that a time can be appended directly, as delete_before_statement
// does.
std::string delete_statement_head(std::string_view measurement) {
  return "DELETE FROM " + quote_identifier(measurement) + " WHERE time < ";
}

// The bound is strict: a point at exactly `time` stays. The u128 is written out in full decimal,
// so 2^64 gives 18446744073709551616 rather than wrapping to 0.
std::string delete_before_statement(std::string_view measurement, u128 time) {
  return delete_statement_head(measurement) + to_decimal(time);
}

// One returned row is enough to show that the measurement still holds something besides deletion
// markers, hence LIMIT 1. The timestamp is selected beside the kind because InfluxQL returns
// nothing for a SELECT that names only tags.
std::string emptiness_check_statement(std::string_view measurement) {
  return fmt::format("SELECT \"{}\", \"{}\" FROM {} WHERE \"{}\"!='{}' LIMIT 1", KIND_TAG,
                     TIMESTAMP_FIELD, quote_identifier(measurement), KIND_TAG, DELETE_KIND);
}

std::string drop_markers_statement(std::string_view measurement) {
  return fmt::format("DROP SERIES FROM {} WHERE \"{}\"='{}'", quote_identifier(measurement),
                     KIND_TAG, DELETE_KIND);
}

// `regex` and `clause` go in unquoted and unescaped, so both must already be valid InfluxQL.
std::string points_query_statement(std::string_view regex, std::string_view clause) {
  return fmt::format("SELECT {} FROM {} {}", influx::select_list<OrmixPoint>(), regex, clause);
}

std::string entries_query_statement() {
  return "SELECT " + influx::select_list<EntryRow>() + " FROM " + INFLUX_REGEX_ALL();
}

}  // namespace ormix::plugin
