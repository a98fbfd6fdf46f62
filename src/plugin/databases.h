// The databases of a server: listing them, telling whether one exists, and creating one for an
// account. Used by the volume, which lists them to check its account, and by its storages,
// which find or create their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "influx/client.h"
#include "model/error.h"
#include "model/plugin_api.h"

namespace ormix::plugin {

// Lists the databases that the server shows to the client's account, in the server's order.
// A failed listing says what to do after the server's error when the client has no account
// and the server requires one, or when the server URL ends with /query or /write.
Async<std::vector<std::string>> show_databases(const influx::InfluxDbClient& client);

// Creates database `db` through `admin` and, when `user` is given, grants it all privileges.
Async<void> create_db(const influx::InfluxDbClient& admin, const std::string& db,
                      const std::optional<std::string>& user);

// Whether `client`'s account sees a database named exactly `db`.
Async<bool> is_db_existing(const influx::InfluxDbClient& client, const std::string& db);

}  // namespace ormix::plugin
