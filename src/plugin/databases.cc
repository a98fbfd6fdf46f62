// The databases of a server: the listing, the existence check and the creation.
#include "plugin/databases.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "influx/decode.h"
#include "model/log.h"
#include "plugin/statements.h"

namespace ormix::plugin {
namespace {

// One row of the database listing.
struct DatabaseRow {
  std::string name;
  static constexpr auto columns = std::tuple{influx::column("name", &DatabaseRow::name)};
};

// What to do about a database listing through `client` that failed with `error`, for the two
// mistakes that make it fail at once on every server: no account for a server that requires
// one, and a server URL with an API path (the requests add "/query" themselves, so the server
// finds no such page); empty otherwise.
std::string listing_hint(const influx::InfluxDbClient& client, const influx::InfluxDbError& error) {
  using Kind = influx::InfluxDbError::Kind;
  if (error.kind() == Kind::NotAuthorized && !client.has_account()) {
    return " (the server requires an account: give `username` and `password` in `private`)";
  }
  std::string_view path = client.server_url();
  path = path.substr(0, path.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);
  if (error.kind() == Kind::ServerError && (path.ends_with("/query") || path.ends_with("/write"))) {
    return fmt::format(" (the server URL ends with {}: give the server's base URL, without /query "
                       "or /write)",
                       path.substr(path.rfind('/')));
  }
  return {};
}

}  // namespace

Async<std::vector<std::string>> show_databases(const influx::InfluxDbClient& client) {
  const std::string statement = show_databases_statement();
  log::plugin().debug("List databases with Influx query: {}",
                      influx::statement_diagnostic(statement));
  auto answer = co_await client.read_query(statement, influx::InfluxDbClient::kSmallAnswerLimit);
  if (!answer) {
    co_return fail("Failed to list existing InfluxDb databases : {}{}", answer.error(),
                   listing_hint(client, answer.error()));
  }
  auto series = answer->decode_next<DatabaseRow>();
  if (!series)
    co_return fail("Failed to parse list of existing InfluxDb databases : {}", series.error());
  std::vector<std::string> names;
  for (auto& s : *series) {
    for (auto& row : s.rows) names.push_back(std::move(row.name));
  }
  co_return names;
}

Async<void> create_db(const influx::InfluxDbClient& admin, const std::string& db,
                      const std::optional<std::string>& user) {
  log::plugin().debug("Create Influx database: {}", db);
  auto created = co_await admin.run_query(create_database_statement(db));
  if (!created) {
    // InfluxDB refuses with 403 a statement that the account's privileges do not allow
    if (created.error().kind() == influx::InfluxDbError::Kind::NotAuthenticated) {
      co_return fail(
          "Failed to create new InfluxDb database '{}' : {} (the volume's account may not create "
          "databases: only an admin user may; create the database with one, or give the volume "
          "an admin account)",
          db, created.error());
    }
    co_return fail("Failed to create new InfluxDb database '{}' : {}", db, created.error());
  }
  if (user) {
    log::plugin().debug("Grant access to {} on Influx database: {}", *user, db);
    auto granted = co_await admin.run_query(grant_all_statement(db, *user));
    if (!granted) {
      co_return fail("Failed grant access to {} on Influx database '{}' : {}", *user, db,
                     granted.error());
    }
  }
  co_return Result<void>{};
}

Async<bool> is_db_existing(const influx::InfluxDbClient& client, const std::string& db) {
  auto names = co_await show_databases(client);
  if (!names) co_return forward_error(names);
  co_return std::ranges::find(*names, db) != names->end();
}

}  // namespace ormix::plugin
