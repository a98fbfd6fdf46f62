// The volume: one InfluxDB server, reached with the volume's account, and the factory of the
// storages kept on it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "influx/client.h"
#include "model/config.h"
#include "model/error.h"
#include "model/plugin_api.h"
#include "plugin/properties.h"

namespace ormix::plugin {

// The plug-in's version text: "v<project version>-rc built with <toolchain>". Built once.
const std::string& LONG_VERSION();

// The volume. Immutable once built; create_storage is called with exclusive access.
class InfluxDbBackend final : public Volume {
 public:
  InfluxDbBackend(VolumeConfig config, influx::InfluxDbClient admin_client,
                  std::optional<Credentials> credentials)
      : config_(std::move(config)),
        admin_client_(std::move(admin_client)),
        credentials_(std::move(credentials)) {}

  Json get_admin_status() const override { return config_.to_json_value(); }
  Async<std::unique_ptr<Storage>> create_storage(StorageConfig config) override;
  std::optional<Interceptor> incoming_data_interceptor() const override { return std::nullopt; }
  std::optional<Interceptor> outbound_data_interceptor() const override { return std::nullopt; }

  const influx::InfluxDbClient& admin_client() const { return admin_client_; }
  const std::optional<Credentials>& credentials() const { return credentials_; }

 private:
  VolumeConfig config_;
  influx::InfluxDbClient admin_client_;
  std::optional<Credentials> credentials_;
};

// Builds the volume from its configuration, listing the server's databases on the calling
// thread to check the account, then warning unless the server runs SHOW USERS for it (as it
// does for an admin account, and for any while authentication is off), which tells whether
// the account may create and drop databases. A `url` that no request could be built on is refused
// before anything is sent: one holding user information with a message pointing to `username` and
// `password` in `private`, any other with the URL's error (a port outside 1 to 65535, a host
// that cannot be read whole, a scheme other than http and https...); neither message shows the
// URL. Never throws.
Result<std::unique_ptr<Volume>> create_volume(VolumeConfig config);

}  // namespace ormix::plugin
