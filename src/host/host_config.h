// The host's configuration: which plug-in to load, and the volumes and storages to create on
// it, read from a router-style JSON file (comments allowed) into the records that the plug-in
// receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.h"
#include "model/error.h"

namespace ormix::host {

// Where the default configuration's volume finds its server when ORMIX_INFLUX_URL is unset.
inline constexpr std::string_view kDefaultInfluxUrl = "http://127.0.0.1:8086";

// A parsed configuration. Volumes and storages come in the order of their names.
struct HostConfig {
  std::optional<std::string> plugin;  // the file's "plugin" member, when given
  std::vector<VolumeConfig> volumes;
  std::vector<StorageConfig> storages;
};

// Reads the configuration in `text`. `origin` names the text in messages (the file's path).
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
Result<HostConfig> parse_host_config(std::string_view text, std::string_view origin);

// Reads the file at `path` and parses it as above; fails, naming the file, when it cannot be
// read.
Result<HostConfig> load_host_config(const std::string& path);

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

// The default configuration of the environment: the server of default_influx_url() and, when
// ORMIX_INFLUX_USERNAME and ORMIX_INFLUX_PASSWORD are both set, their account. Fails when only
// one of them is set (an empty value counts as unset).
Result<HostConfig> default_host_config_from_environment();

}  // namespace ormix::host
