// The retention policy of a storage: its properties `retention_policy` and
// `retention_duration`, and the check at creation that the policy exists (made when missing
// and a duration is given; an existing one is never altered).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "influx/client.h"
#include "lib/statements.h"
#include "model/config.h"
#include "model/error.h"
#include "model/plugin_api.h"

namespace ormix::plugin {

// A storage's retention policy: the policy its points are written to and read from, and the
// duration to create it with when it is missing.
struct RetentionPolicy {
  std::string name;
  std::optional<InfluxqlDuration> duration;
};

// Reads the properties `retention_policy` (a non-empty string) and `retention_duration` (an
// InfluxqlDuration text, only with a policy) of storage `storage_name` from its
// `properties`: none when both are absent, otherwise the policy, or a failure naming the
// property and the storage.
Result<std::optional<RetentionPolicy>> retention_policy_of(const Json& properties,
                                                           std::string_view storage_name);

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
