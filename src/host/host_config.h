// The host's configuration: which plug-in to load, and the volumes and storages to create on
// it, read from a router-style JSON file (comments allowed) into the records that the plug-in
// receives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.h"
#include "model/error.h"
#include "model/hidden_text.h"

namespace ormix::host {

// Where the default configuration's volume finds its server when ORMIX_INFLUX_URL is unset.
inline constexpr std::string_view kDefaultInfluxUrl = "http://127.0.0.1:8086";

// A parsed configuration. Volumes and storages come in the order of their names.
struct HostConfig {
  std::optional<std::string> plugin;  // the file's "plugin" member, when given
  std::vector<VolumeConfig> volumes;
  std::vector<StorageConfig> storages;
  // The values that the configuration took from the environment (`${NAME}` references, the
  // password of ORMIX_INFLUX_PASSWORD), each with the text to show in its place ("${NAME}"):
  // for the host to hide from every output (model/hidden_text.h).
  std::vector<HiddenText> from_environment;
};

// The environment variables that a configuration reads: the value of the variable `name`, none
// when it is unset or empty.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment (getenv).
Environment process_environment();

// Reads the configuration in `text`. `origin` names the text in messages (the file's path).
// First, in every string value of the JSON text (member names stay as they are), each
// `${NAME}` (NAME: a letter or "_", then letters, digits and "_") is replaced by the value of
// the variable NAME of `environment`, and each `$${` by a literal `${`; a `$` elsewhere stays.
// A variable that is unset or empty fails, naming it and where the reference stands (a JSON
// pointer such as /volumes/influxdb/private/password), as does a `${` that no valid NAME and
// `}` follow. Each value taken joins `from_environment`, and no message of the parse shows it.
// A volume entry's name is its key; its members "backend", "__path__" (a string or an array
// of strings) and "__required__" (a boolean, default false) become `backend_name`, `paths` and
// `required`, and every other member is a property. A storage entry needs "key_expr", may have
// "strip_prefix" (a prefix of "key_expr" at a chunk boundary), and names its volume with
// "volume": the volume's name (no properties) or an object whose "id" names it and whose other
// members are the properties; its other members are host-side settings.
// Fails with one message, starting with `origin`, on the first mistake: text that is not JSON
// (with line and column), arrays and objects nested deeper than 256 levels, a member of the wrong
// type, an unknown top-level member, a storage on a volume that is not configured, or a key
// expression that fails validation. No message shows the value of a property.
Result<HostConfig> parse_host_config(std::string_view text, std::string_view origin,
                                     const Environment& environment = process_environment());

// Reads the file at `path` and parses it as above, then gives the environment's account
// (account_from_environment) to every volume without one of its own (give_account). Fails,
// naming the file, when it cannot be read, and as account_from_environment does.
Result<HostConfig> load_host_config(const std::string& path,
                                    const Environment& environment = process_environment());

// The configuration used without a file: the volume "influxdb" at `url`, and the storage
// "default" on `**` in its database "ormix", created when missing.
HostConfig default_host_config(std::string url);

// A storage whose closure policy removes data, and that policy.
struct RemovingClosure {
  std::string storage;
  std::string policy;  // "drop_db" or "drop_series"

  bool operator==(const RemovingClosure&) const = default;
};

// Makes every storage of `config` whose closure policy removes data (`on_closure` "drop_db" or
// "drop_series" among its properties) keep it: its `on_closure` becomes "do_nothing". Returns
// those storages with the policies they had, in the order of the storages.
std::vector<RemovingClosure> keep_data_at_closure(HostConfig& config);

// The default configuration's server: ORMIX_INFLUX_URL, else kDefaultInfluxUrl.
std::string default_influx_url();

// An account on the server: a user name and its password.
struct InfluxAccount {
  std::string username;
  std::string password;
};

// The default configuration with `account` as the volume's, inside its "private" object (so
// that administration forms never show it), and as the storage's.
HostConfig default_host_config(std::string url, const InfluxAccount& account);

// The account of ORMIX_INFLUX_USERNAME and ORMIX_INFLUX_PASSWORD in `environment`, when both
// are set; none when neither is. Fails when only one of them is set (an empty value counts as
// unset).
Result<std::optional<InfluxAccount>> account_from_environment(
    const Environment& environment = process_environment());

// Gives `account` to every volume of `config` that has none of its own (neither `username` nor
// `password`, publicly or inside "private"), inside its "private" object; its storages without
// an account of their own then use it, as they use any volume's. Adds the password to
// `from_environment`, shown as "${ORMIX_INFLUX_PASSWORD}". Returns the names of those volumes.
std::vector<std::string> give_account(HostConfig& config, const InfluxAccount& account);

// The default configuration of the environment: the server of default_influx_url() and, when
// ORMIX_INFLUX_USERNAME and ORMIX_INFLUX_PASSWORD are both set, their account (its password in
// `from_environment`). Fails as account_from_environment does.
Result<HostConfig> default_host_config_from_environment();

}  // namespace ormix::host
