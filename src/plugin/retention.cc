// A storage's retention policy: its check at creation.
#include "plugin/retention.h"

#include <utility>
#include <vector>

#include "model/log.h"
#include "plugin/statements.h"

namespace ormix::plugin {
// Parses without exceptions: text that isn't JSON becomes a discarded value, which fails the
// is_object test like any other wrong shape. One malformed series or row fails the whole answer,
// so a caller gets a complete list or none.
Result<std::vector<std::pair<std::string, std::string>>> retention_policies_of(
    std::string_view body) {
  auto fails = [] { return fail("the answer is not a list of retention policies"); };
  const Json answer = Json::parse(body, nullptr, false);
  // The order matters: operator[] on a const Json needs the key or index to exist, so each lookup
  // follows the test that guards it.
  if (!answer.is_object() || !answer.contains("results") || !answer["results"].is_array() ||
      answer["results"].empty() || !answer["results"][0].is_object()) {
    return fails();
  }
  const Json& result = answer["results"][0];
  // Looked for before the series, so that the server's own words reach the caller instead of a
  // complaint about shape.
  if (auto e = result.find("error"); e != result.end()) {
    return fail("{}", e->is_string() ? e->get<std::string>() : e->dump());
  }
  std::vector<std::pair<std::string, std::string>> out;
  // A result without "series" gives an empty list, not a failure.
  for (const Json& series : result.value("series", Json::array())) {
    if (!series.is_object() || !series.contains("values") || !series["values"].is_array()) {
      return fails();
    }
    for (const Json& row : series["values"]) {
      // Columns are taken by position, name then duration, without consulting "columns"; further
      // cells are ignored.
      if (!row.is_array() || row.size() < 2 || !row[0].is_string() || !row[1].is_string()) {
        return fails();
      }
      out.emplace_back(row[0].get<std::string>(), row[1].get<std::string>());
    }
  }
  return out;
}

Async<void> ensure_retention_policy(const influx::InfluxDbClient& admin,
                                    const influx::InfluxDbClient& client,
                                    const RetentionPolicy& policy) {
  const std::string& db = client.database();
  // List the database's policies
  const std::string listing = show_retention_policies_statement(db);
  log::plugin().debug("List retention policies with Influx query: {}",
                      influx::statement_diagnostic(listing));
  // (SHOW RETENTION POLICIES answers one series without a name, so it is read as JSON.)
  auto answer = co_await client.run_query(listing);
  if (!answer) {
    co_return fail("Failed to list the retention policies of InfluxDb database '{}' : {}", db,
                   answer.error());
  }
  auto policies = retention_policies_of(*answer);
  if (!policies) {
    co_return fail("Failed to parse the retention policies of InfluxDb database '{}' : {}", db,
                   policies.error().message());
  }
  // The name alone decides: an existing "week" of 168h0m0s satisfies a policy asking for 30d.
  for (const auto& [name, duration] : *policies) {
    if (name == policy.name) co_return Result<void>{};
  }

  // Create the missing policy with the volume's account
  if (!policy.duration) {
    // Checked after the listing, because a policy without a duration is valid as long as it
    // exists. The dereference of `policy.duration` below relies on this exit.
    co_return fail("Retention policy '{}' doesn't exist in InfluxDb database '{}': give "
                   "`retention_duration` to create it",
                   policy.name, db);
  }
  log::plugin().debug("Create retention policy {} on Influx database: {}", policy.name, db);
  auto created = co_await admin.run_query(
      create_retention_policy_statement(db, policy.name, *policy.duration));
  if (!created) {
    co_return fail("Failed to create retention policy '{}' on InfluxDb database '{}' : {}",
                   policy.name, db, created.error());
  }
  co_return Result<void>{};
}

}  // namespace ormix::plugin
