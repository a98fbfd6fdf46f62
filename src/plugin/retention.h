// The retention policy of a storage at creation: the check that the policy exists (made when
// missing and a duration is given; an existing one is never altered). Its properties are read
// with the storage's (plugin/properties.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "influx/client.h"
#include "model/config.h"
#include "model/error.h"
#include "model/plugin_api.h"
#include "plugin/properties.h"
#include "plugin/statements.h"

namespace ormix::plugin {

// The name and duration of each retention policy listed in `body`, the answer to SHOW
// RETENTION POLICIES; the statement's error when the answer holds one, or a failure when the
// answer has another shape.
Result<std::vector<std::pair<std::string, std::string>>> retention_policies_of(
    std::string_view body);

// Makes sure that `policy` exists on the database of `client` (the storage's account, which
// lists the policies): an existing policy is left as it is; a missing one is created
// through `admin` (the volume's account) when it has a duration, and fails creation
// otherwise.
Async<void> ensure_retention_policy(const influx::InfluxDbClient& admin,
                                    const influx::InfluxDbClient& client,
                                    const RetentionPolicy& policy);

}  // namespace ormix::plugin
