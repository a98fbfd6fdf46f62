// The volume: its creation (properties, the account, the database listing and the admin
// check), the storages it makes, and the database helpers they use.
#include "plugin/volume.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "influx/decode.h"
#include "model/log.h"
#include "plugin/point_model.h"
#include "plugin/runtime.h"
#include "plugin/statements.h"
#include "plugin/storage.h"

namespace ormix::plugin {
namespace {

#if defined(__clang__)
#define ORMIX_LONG_VERSION ORMIX_VERSION " built with clang " __clang_version__
#else
#define ORMIX_LONG_VERSION ORMIX_VERSION " built with g++ " __VERSION__
#endif
constexpr char kLongVersion[] = ORMIX_LONG_VERSION;

// The ELF note that states LONG_VERSION (model/plugin_api.h): a note header, the owner's name
// and the text, each padded to 4 bytes. In a section whose name starts with ".note", which
// makes it a note that the linker gathers into the library's PT_NOTE segment.
constexpr std::size_t padded4(std::size_t n) { return (n + 3) / 4 * 4; }
struct VersionNote {
  std::uint32_t name_size = sizeof(kVersionNoteOwner);
  std::uint32_t text_size = sizeof(kLongVersion);
  std::uint32_t type = kVersionNoteType;
  char name[padded4(sizeof(kVersionNoteOwner))] = "Ormix";
  char text[padded4(sizeof(kLongVersion))] = ORMIX_LONG_VERSION;
};
[[gnu::used, gnu::section(".note.ormix.version"),
  gnu::aligned(4)]] constexpr VersionNote kVersionNote{};

// One row of the database listing.
struct DatabaseRow {
  std::string name;
  static constexpr auto columns = std::tuple{influx::column("name", &DatabaseRow::name)};
};

// What keeps `body` from reading as InfluxDB's answer to SHOW USERS, if anything: one
// statement result at least, whose series, if it has any, have an "admin" column of booleans.
// (Its series have no name, which the row decoder of influx/decode.h requires.)
std::optional<std::string> users_answer_problem(std::string_view body) {
  const Json answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return "the answer is not a JSON object";
  const auto results = answer.find("results");
  if (results == answer.end() || !results->is_array()) return "the answer has no `results` array";
  if (results->empty() || !results->front().is_object()) {
    return "the answer holds no statement result";
  }
  const Json& result = results->front();
  const auto series = result.find("series");
  if (series == result.end()) return std::nullopt;  // no user at all
  if (!series->is_array()) return "its `series` is not an array";
  for (const Json& listing : *series) {
    const auto columns = listing.is_object() ? listing.find("columns") : listing.end();
    if (columns == listing.end() || !columns->is_array()) return "a series has no `columns`";
    const auto admin = std::find(columns->begin(), columns->end(), Json("admin"));
    if (admin == columns->end()) return "a series has no `admin` column";
    const auto column = static_cast<std::size_t>(std::distance(columns->begin(), admin));
    const auto values = listing.find("values");
    if (values == listing.end()) continue;
    if (!values->is_array()) return "a series' `values` is not an array";
    for (const Json& row : *values) {
      if (!row.is_array() || row.size() <= column) return "a row has no `admin` value";
      if (!row[column].is_boolean()) {
        return fmt::format("its `admin` column holds a {}, not a boolean", row[column].type_name());
      }
    }
  }
  return std::nullopt;
}

// Warns when the account of `admin` cannot create or drop databases. InfluxDB 1.x runs SHOW
// USERS, as it runs CREATE and DROP DATABASE, for an admin account only (refusing it to any
// other with 403), and for anyone while its authentication is off: so the answer to SHOW USERS
// tells, whatever the server holds. An answer that tells neither (a server error, one that does
// not read as a listing of users, one past the small bound) draws a warning that the check
// could not be made, with what went wrong. Sent with run_query, which holds the answer to
// kSmallAnswerLimit and gives its text.
void warn_unless_admin(const influx::InfluxDbClient& admin) {
  auto answer = Runtime::instance().block_on(admin.run_query(show_users_statement()));
  std::string problem;
  if (!answer) {
    using Kind = influx::InfluxDbError::Kind;
    const Kind kind = answer.error().kind();
    if (kind == Kind::NotAuthenticated || kind == Kind::NotAuthorized) {
      log::plugin().debug("SHOW USERS refused: {}", answer.error());
      log::plugin().warn(
          "The InfluxDB credentials are not for an admin user; the volume won't be able to "
          "create or drop any database");
      return;
    }
    problem = answer.error().to_string();
  } else if (auto wrong = users_answer_problem(*answer)) {
    problem = fmt::format("the answer to SHOW USERS does not list users: {}", *wrong);
  } else {
    return;
  }
  log::plugin().warn(
      "Could not check whether the InfluxDB credentials are for an admin user, who alone can "
      "create or drop databases: {}",
      problem);
}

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

const std::string& LONG_VERSION() {
  static const std::string version = kLongVersion;
  return version;
}

boost::asio::awaitable<Result<std::vector<std::string>>> show_databases(
    const influx::InfluxDbClient& client) {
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

Result<std::unique_ptr<Volume>> create_volume(VolumeConfig config) {
  log::install();
  log::plugin().debug("InfluxDB backend {}", LONG_VERSION());
  if (!config.properties.is_object()) config.properties = Json::object();
  config.properties["version"] = LONG_VERSION();

  warn_unknown_volume_properties(config.properties, config.name);
  auto props = parse_volume_properties(config.properties);
  if (!props) return std::unexpected(std::move(props.error()));
  if (auto tls = influx::make_tls_client_context(props->tls); !tls) {
    return fail("Failed to create InfluxDb Volume : {}", tls.error());
  }
  influx::InfluxDbClient admin_client =
      influx::InfluxDbClient(Runtime::instance().executor(), props->url, "", props->tls,
                             props->timeout)
          .with_compression(props->compression);
  if (props->credentials) {
    admin_client =
        admin_client.with_credentials(props->credentials->first, props->credentials->second);
  }

  auto databases = Runtime::instance().block_on(show_databases(admin_client));
  if (!databases) {
    return fail("Failed to create InfluxDb Volume : {}", databases.error());
  }
  warn_unless_admin(admin_client);
  return std::make_unique<InfluxDbBackend>(std::move(config), std::move(admin_client),
                                           std::move(props->credentials));
}

Async<std::unique_ptr<Storage>> InfluxDbBackend::create_storage(StorageConfig config) {
  return plugin::create_storage(std::move(config), admin_client_, credentials_);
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
  if (!names) co_return std::unexpected(std::move(names.error()));
  co_return std::ranges::find(*names, db) != names->end();
}

}  // namespace ormix::plugin
