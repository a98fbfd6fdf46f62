// Configuration records handed over by the host (VolumeConfig, StorageConfig), their
// administration forms, and the lookup of properties that may be given in a "private" object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/keyexpr.h"

namespace ormix {

// A JSON value. Objects keep their members sorted by key in byte order.
using Json = nlohmann::json;

// What administration forms and warnings show in place of a secret value.
inline constexpr std::string_view kSecretMask = "<hidden>";

// The record that the host hands to create_volume.
struct VolumeConfig {
  std::string name;                               // not read nor reported by the plug-in
  std::optional<std::string> backend_name;        // not read nor reported by the plug-in
  std::optional<std::vector<std::string>> paths;  // reported as "__path__"
  bool required = false;                          // reported as "__required__" when false
  Json properties = Json::object();               // url, username, password, private, ...

  // The administration form: a deep copy of `properties` without "private" and with a public
  // "password" and "tls_key_password" masked, plus "__path__" (when `paths` is set) and
  // "__required__": false (when not required). Never fails.
  Json to_json_value() const;
};

// The record that the host hands to create_storage.
struct StorageConfig {
  std::string name;
  OwnedKeyExpr key_expr;
  std::optional<OwnedKeyExpr> strip_prefix;
  std::string volume_id;
  Json volume_properties;               // null or an object
  Json host_settings = Json::object();  // carried along, neither read nor reported

  // The administration form: "key_expr", "strip_prefix" (when set) and "volume": the
  // properties without "private", with a public "password" and "tls_key_password" masked and
  // with "id" set to `volume_id`, or `volume_id` itself when the properties are null. Never
  // fails.
  Json to_json_value() const;
};

// Where a property looked up with get_private was found.
enum class PrivacyLookup : std::uint8_t { Absent = 0, PrivateOnly = 1, PublicOnly = 2, Both = 3 };

// The outcome of get_private: where the key was found, with pointers into the map (valid while
// the map is unchanged).
struct PrivateLookupResult {
  PrivacyLookup kind = PrivacyLookup::Absent;
  const Json* public_value = nullptr;
  const Json* private_value = nullptr;
};

// Looks `key` up as a member of `map` (public) and of its "private" object (private). A map
// that is not an object, or a "private" member that is not an object, has no such value.
PrivateLookupResult get_private(const Json& map, std::string_view key);

}  // namespace ormix
