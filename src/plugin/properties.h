// The volume's and the storages' properties, read from their configuration records into plain
// records by pure functions: no request is sent, and the only side effect is the warning that
// get_private_conf logs for a secret given publicly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "influx/client.h"
#include "model/config.h"
#include "model/error.h"
#include "plugin/statements.h"

namespace ormix::plugin {

// A user name and its password.
using Credentials = std::pair<std::string, std::string>;

// What destroying a storage does with its data.
enum class OnClosure : std::uint8_t { DropDb = 0, DropSeries = 1, DoNothing = 2 };

// Looks up the optional text property `key` of `map`, publicly or in its "private" object.
// Returns none when absent; fails with "Optional property `{key}` must be a string" when a
// value found is not a string. Warns (never showing the value) when it was given publicly.
Result<std::optional<std::string>> get_private_conf(const Json& map, std::string_view key);

// Checks that `username` can be sent in HTTP Basic authentication, which ends a user name at
// its first colon: fails with a message naming the colon otherwise.
Result<void> check_username(std::string_view username);

// The account of `map`: its `username` and `password` (get_private_conf, the user name looked
// up first), which come together or not at all. None when both are absent; fails when only one
// is given ("Optional properties `username` and `password` must coexist"), when either is not
// a string, or when the user name holds a colon (check_username).
Result<std::optional<Credentials>> parse_account(const Json& map);

// The volume's properties.
struct VolumeProperties {
  // `url`: the base URL of the server's HTTP API, used unchanged but for a path of only "/"
  // (`http://h:8086/`), which is dropped. Required, read as a public member only; it must hold
  // no account and be usable for requests.
  std::string url;
  // `username` and `password`: the account the volume works under (parse_account). Default:
  // none, requests carry no Authorization header.
  std::optional<Credentials> credentials;
  // `compression`: whether query answers are asked for gzip-compressed. Default: false.
  bool compression = false;
  // `timeout`: an InfluxQL duration ("5s", "1m30s", "500ms"), the window within which every
  // request of the volume and of its storages must make progress (influx::HttpPool), rounded
  // down to whole milliseconds; at least 1ms. Default: 60s.
  std::chrono::milliseconds timeout = influx::HttpPool::kAnswerTimeout;
  // `tls_ca`, `tls_cert` and `tls_key`: paths of PEM files for https URLs, public or in
  // `private` (the private one wins, and neither is warned about: a path is no secret). An
  // authority trusted beside the system's trust store, and a client certificate with its key,
  // given together, for a server (or a proxy before it) that asks for one. Default: none of
  // them. Only the paths are read here; the files are loaded when the volume is made.
  // `tls_key_password`: the pass phrase of an encrypted `tls_key`, read as `password` is
  // (get_private_conf: best in `private`, warned about when public), only with `tls_key`.
  influx::TlsFiles tls;
};

// Warns once about each member of a volume's `properties` (or of their `private`) that the
// plug-in does not read, naming it and the volume `volume_name`; nothing fails.
void warn_unknown_volume_properties(const Json& properties, std::string_view volume_name);

// The same for the properties of the storage `storage_name`.
void warn_unknown_storage_properties(const Json& volume_properties, std::string_view storage_name);

// Reads the volume's properties from `properties` (the VolumeConfig's) as the members of
// VolumeProperties say, in the order of the table of known properties (properties.cc), then
// checks that `tls_cert` and `tls_key` come together ("Optional properties `tls_cert` and
// `tls_key` must coexist", naming the file given). Fails with the first property found wrong,
// with the message that volume creation reports.
Result<VolumeProperties> parse_volume_properties(const Json& properties);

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

// The longest `numeric_field` taken, in bytes. InfluxDB holds a field's key (the measurement,
// the tags and the field's name together) to 65,535 bytes and refuses every point past it ("max
// key length exceeded"), so a name that takes much of that room would fail every numeric put.
inline constexpr std::size_t kMaxNumericFieldBytes = 255;

// Whether a storage asks the server for a key's deletion time before every put (Always), or
// only before the first put to a key it does not know (Cached, see DeletionTimes).
enum class DeletionLookup : std::uint8_t { Cached = 0, Always = 1 };

// The default of `deletion_cache_keys`.
inline constexpr std::size_t kDeletionCacheKeys = 100'000;

// A storage's properties.
struct StorageProperties {
  // `on_closure`: "do_nothing", "drop_db" or "drop_series". Default: DoNothing.
  OnClosure on_closure = OnClosure::DoNothing;
  // `db`: the database holding the storage's data. Default: none, creation then makes a new
  // database with a generated name.
  std::optional<std::string> db;
  // Whether creation makes the database when the server lacks it: `create_db` (a boolean, read
  // only when `db` is given; default false), and always true without `db`.
  bool create_db = true;
  // `username` and `password`: the storage's own account for reading and writing
  // (parse_account). Default: none.
  std::optional<Credentials> credentials;
  // `retention_policy` and `retention_duration` (retention_policy_of). Default: none, the
  // database's default policy.
  std::optional<RetentionPolicy> retention;
  // `numeric_field`: the name of the float field that puts of numbers carry (numeric_payload in
  // point_model.h). Refused: a value that is not a string, a name of the stored layout's own tag
  // and fields (kOwnNames of stored_layout.h: `kind`, `timestamp`, `encoding_prefix`,
  // `encoding_suffix`, `base64`, `value`), or a name that InfluxDB cannot keep as a field
  // exactly: empty, `time`, not UTF-8, holding a control character or a backslash, or longer
  // than kMaxNumericFieldBytes. Default: none, puts carry no extra field.
  std::optional<std::string> numeric_field;
  // `deletion_lookup`: "cached" or "always". Default: Cached.
  DeletionLookup deletion_lookup = DeletionLookup::Cached;
  // `deletion_cache_keys`: the keys whose deletion time a storage keeps at most, an integer of
  // at least 1. Default: kDeletionCacheKeys.
  std::size_t deletion_cache_keys = kDeletionCacheKeys;
};

// Reads the properties of the storage named `storage_name` from `volume_properties` (the
// StorageConfig's), which must be an object, as the members of StorageProperties say, in the
// order of the table of known properties (properties.cc). Fails with the first property found
// wrong, with the message that storage creation reports.
Result<StorageProperties> parse_storage_properties(const Json& volume_properties,
                                                   std::string_view storage_name);

}  // namespace ormix::plugin
