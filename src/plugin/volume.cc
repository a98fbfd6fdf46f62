// The volume: its creation (properties, the account, the database listing and the admin
// check) and the storages it makes.
#include "plugin/volume.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "model/log.h"
#include "plugin/databases.h"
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

}  // namespace

const std::string& LONG_VERSION() {
  static const std::string version = kLongVersion;
  return version;
}

Result<std::unique_ptr<Volume>> create_volume(VolumeConfig config) {
  log::install();
  log::plugin().debug("InfluxDB backend {}", LONG_VERSION());
  if (!config.properties.is_object()) config.properties = Json::object();
  config.properties["version"] = LONG_VERSION();

  warn_unknown_volume_properties(config.properties, config.name);
  auto props = parse_volume_properties(config.properties);
  if (!props) return forward_error(props);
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

}  // namespace ormix::plugin
