// The InfluxQL statements that a volume and its storages send, on the names and conditions of
// the stored layout (stored_layout.h). Pure text builders: nothing here talks to a server, and
// all of it is safe to call from any thread. Names given to a builder are quoted with
// quote_identifier, so any text is safe in them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/error.h"
#include "model/u128.h"

namespace ormix::plugin {

// An InfluxQL duration literal as InfluxDB 1.x reads it in DURATION: one or more runs of
// decimal digits each followed by a unit (ns, u, µ, ms, s, m, h, d or w, lower case), such
// as "30d" or "1h30m", or the keyword INF in any letter case. Only a checked text is held,
// so it may go into a statement as it is.
class InfluxqlDuration {
 public:
  // The duration `text`, or a failure naming it when it is not such a literal.
  static Result<InfluxqlDuration> parse(std::string_view text);
  const std::string& text() const { return text_; }
  // Its length, at most the largest std::chrono::nanoseconds; none for INF.
  std::optional<std::chrono::nanoseconds> nanoseconds() const;

 private:
  explicit InfluxqlDuration(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// `name` as an InfluxQL double-quoted identifier: every double quote and backslash inside
// gets a backslash, and a line break is written as \n.
std::string quote_identifier(std::string_view name);

// Statements that read points name a retention policy: empty for the database's default one,
// else the name of one, put before the measurement or regular expression they read from
// ("rp"."measurement", "rp"./regex/). DELETE and DROP SERIES name none: they apply to every
// retention policy of the database.

// The FROM source of `measurement`: its quoted name, after the quoted policy and a dot when
// `retention_policy` is not empty.
std::string measurement_source(std::string_view retention_policy, std::string_view measurement);

// "SHOW DATABASES".
std::string show_databases_statement();
// "SHOW USERS": allowed to an admin account only, and to any while authentication is off.
std::string show_users_statement();
// "CREATE DATABASE <db>".
std::string create_database_statement(std::string_view db);
// "GRANT ALL ON <db> TO <user>".
std::string grant_all_statement(std::string_view db, std::string_view user);
// "DROP DATABASE <db>".
std::string drop_database_statement(std::string_view db);
// "DROP SERIES FROM <regex> WHERE <own_points_condition>": every series of the storage's points
// in the measurements that the regular-expression literal `regex` selects.
std::string drop_own_series_statement(std::string_view regex);

// "SHOW RETENTION POLICIES ON <db>".
std::string show_retention_policies_statement(std::string_view db);
// "CREATE RETENTION POLICY <policy> ON <db> DURATION <duration> REPLICATION 1".
std::string create_retention_policy_statement(std::string_view db, std::string_view policy,
                                              const InfluxqlDuration& duration);

// The newest deletion marker's timestamp field in each measurement that the regular expression
// `regex` (written as /.../) matches.
std::string newest_markers_statement(std::string_view retention_policy, std::string_view regex);
// The newest deletion marker's timestamp field in `measurement`.
std::string deletion_lookup_statement(std::string_view retention_policy,
                                      std::string_view measurement);
// "DELETE FROM <measurement> WHERE <own_points_condition> AND time < ": the delete statement
// before its time.
std::string delete_statement_head(std::string_view measurement);
// The delete of every point of the storage in `measurement` before point time `time`
// (nanoseconds); other writers' points stay.
std::string delete_before_statement(std::string_view measurement, u128 time);
// At most one put of the storage in `measurement`: the check before a drop.
std::string emptiness_check_statement(std::string_view retention_policy,
                                      std::string_view measurement);
// The drop of the deletion-marker series of `measurement`.
std::string drop_markers_statement(std::string_view measurement);

// The SELECT of the stored points' columns from the measurements that the regular-expression
// literal `regex` matches, then `clause` (see translate.h for both).
std::string points_query_statement(std::string_view retention_policy, std::string_view regex,
                                   std::string_view clause);
// The SELECT of the entry listing: kind and timestamp of every point of the storage in the
// measurements that the regular-expression literal `regex` selects.
std::string entries_query_statement(std::string_view retention_policy, std::string_view regex);

}  // namespace ormix::plugin
