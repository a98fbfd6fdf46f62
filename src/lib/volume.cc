// Volume creation: properties, the account, the database listing and the admin check.
#include "lib/volume.h"

#include "influx/decode.h"
#include "lib/runtime.h"
#include "lib/statements.h"
#include "model/log.h"

namespace ormix::plugin {
namespace {

// A listing that contains this database is what create_volume takes as the sign of an admin
// account.
constexpr std::string_view kInternalDb = "_internal";

// One row of the database listing.
struct DatabaseRow {
  std::string name;
  // Ties the answer's `name` column to the field; show_databases decodes its rows through this
  // table.
  static constexpr auto columns = std::tuple{influx::column("name", &DatabaseRow::name)};
};

}  // namespace

// Built once, on the first call, and returned by reference to a static, so the reference stays
// valid until exit. Clang is tested first because it defines `__VERSION__` too.
const std::string& LONG_VERSION() {
#if defined(__clang__)
  static const std::string version = ORMIX_VERSION " built with clang " __clang_version__;
#else
  static const std::string version = ORMIX_VERSION " built with g++ " __VERSION__;
#endif
  return version;
}

// Looks `key` up both at the top level of `map` and under `private`. Absence is not an error but
// an empty optional; a value that is not a string is a failure. The private value wins when both
// exist. Each public value draws a warning that shows kSecretMask in its place, so the value
// itself must never be passed to the logger.
Result<std::optional<std::string>> get_private_conf(const Json& map, std::string_view key) {
  const PrivateLookupResult found = get_private(map, key);
  auto not_a_string = [&] { return fail("Optional property `{}` must be a string", key); };
  switch (found.kind) {
    case PrivacyLookup::Absent:
      return std::nullopt;
    case PrivacyLookup::PrivateOnly:
      if (!found.private_value->is_string()) return not_a_string();
      return found.private_value->get<std::string>();
    case PrivacyLookup::PublicOnly:
      if (!found.public_value->is_string()) return not_a_string();
      // The arguments are numbered because each appears twice in the text; doubled braces print as
      // single ones.
      log::plugin().warn(
          "Value \"{0}\" is given for `{1}` publicly (i.e. is visible by anyone who can fetch "
          "the router configuration). You may want to replace `{1}: \"{0}\"` with `private: "
          "{{{1}: \"{0}\"}}`",
          kSecretMask, key);
      return found.public_value->get<std::string>();
    case PrivacyLookup::Both: {
      // Both values must be strings, although only the private one is returned: a public "x" does
      // not make up for a private null.
      if (!found.public_value->is_string() || !found.private_value->is_string()) {
        return not_a_string();
      }
      const auto& pub = found.public_value->get_ref<const std::string&>();
      const auto& priv = found.private_value->get_ref<const std::string&>();
      log::plugin().warn(
          "Value \"{}\" is given for `{}` publicly, but a private value also exists. The private "
          "value will be used, but the public value, which is {} the same as the private one, "
          "will still be visible in configurations.",
          kSecretMask, key, pub == priv ? "" : "not");
      return priv;
    }
  }
  // Every case above returns, so this is reached only by a kind outside them.
  return std::nullopt;
}

// Basic authentication joins the name and password with a colon. User `a:b` with password `c`
// would be sent as `a:b:c` and read back as user `a` with password `b:c`. A colon in the password
// does no harm, so only the name is checked.
Result<void> check_username(std::string_view username) {
  if (username.find(':') != std::string_view::npos) {
    return fail(
        "Optional property `username` must not hold a colon (`:`): HTTP Basic authentication "
        "ends the user name at its first colon");
  }
  return {};
}

// The coroutine keeps `client` by reference across its suspensions, so the caller must keep the
// client alive until it completes; create_volume does so by blocking on it.
boost::asio::awaitable<Result<std::vector<std::string>>> show_databases(
    const influx::InfluxDbClient& client) {
  const std::string statement = show_databases_statement();
  log::plugin().debug("List databases with Influx query: {}", influx::statement_diagnostic(statement));
  auto answer = co_await client.read_query(statement);
  if (!answer) co_return fail("Failed to list existing InfluxDb databases : {}", answer.error());
  // One statement was sent, so a single decode_next covers the whole listing.
  auto series = answer->decode_next<DatabaseRow>();
  if (!series) co_return fail("Failed to parse list of existing InfluxDb databases : {}", series.error());
  std::vector<std::string> names;
  for (auto& s : *series) {
    for (auto& row : s.rows) names.push_back(std::move(row.name));
  }
  co_return names;
}

// Checks the configuration first and contacts the server last, so a bad property fails without any
// request. The listing then proves that the server answers and shows whether the account is an
// admin's.
Result<std::unique_ptr<Volume>> create_volume(VolumeConfig config) {
  log::install();
  log::plugin().debug("InfluxDB backend {}", LONG_VERSION());
  // Properties of another JSON type are replaced by an empty object so that `version` can be
  // stored; creation then fails below for want of `url`.
  if (!config.properties.is_object()) config.properties = Json::object();
  config.properties["version"] = LONG_VERSION();

  const auto url = config.properties.find("url");
  if (url == config.properties.end() || !url->is_string()) {
    return fail("Mandatory property `url` for InfluxDb Backend must be a string");
  }
  // A reference into `config.properties`, which must therefore not be replaced or moved while
  // `url_text` is in use.
  const auto& url_text = url->get_ref<const std::string&>();
  // Refused without quoting the URL, since the message would otherwise repeat the password.
  if (influx::has_user_info(url_text)) {
    return fail(
        "Mandatory property `url` for InfluxDb Backend must not hold an account (user "
        "information before \"@\"): give it as `username` and `password` inside `private`");
  }
  if (auto usable = influx::check_server_url(url_text); !usable) {
    return fail("Failed to create InfluxDb Volume : {}", usable.error());
  }
  // The database name is empty because this client serves the volume as a whole, not one storage.
  influx::InfluxDbClient admin_client(Runtime::instance().executor(), url_text, "");
  if (const auto compression = config.properties.find("compression");
      compression != config.properties.end()) {
    if (!compression->is_boolean()) {
      return fail("Optional property `compression` for InfluxDb Backend must be a boolean");
    }
    admin_client = admin_client.with_compression(compression->get<bool>());
  }

  auto username = get_private_conf(config.properties, "username");
  if (!username) return std::unexpected(std::move(username.error()));
  auto password = get_private_conf(config.properties, "password");
  if (!password) return std::unexpected(std::move(password.error()));

  std::optional<Credentials> credentials;
  // The outer dereference below unwraps the Result and the inner one the optional. With neither
  // property given, the client stays without credentials.
  if (username->has_value() && password->has_value()) {
    if (auto sendable = check_username(**username); !sendable) {
      return std::unexpected(std::move(sendable.error()));
    }
    // Must come before the next statement, which moves both strings out.
    admin_client = admin_client.with_credentials(**username, **password);
    credentials.emplace(std::move(**username), std::move(**password));
  } else if (username->has_value() || password->has_value()) {
    return fail("Optional properties `username` and `password` must coexist");
  }

  // Blocks the calling thread, so create_volume must not run on a runtime thread: with a single
  // worker, the listing could never proceed.
  auto databases = Runtime::instance().block_on(show_databases(admin_client));
  if (!databases) {
    return fail("Failed to create InfluxDb Volume : {}", databases.error());
  }
  // Only a warning: the volume is still created.
  if (std::ranges::find(*databases, kInternalDb) == databases->end()) {
    log::plugin().warn(
        "The InfluxDB credentials are not for an admin user; the volume won't be able to create "
        "or drop any database");
  }
  return std::make_unique<InfluxDbBackend>(std::move(config), std::move(admin_client),
                                           std::move(credentials));
}

}  // namespace ormix::plugin
