// Administration forms of the configuration records, and the private-property lookup.
#include "model/config.h"

namespace ormix {
namespace {

constexpr const char* kPrivate = "private";

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A property map as shown to administrators: no "private" object, no password (the account's,
// or the pass phrase of the TLS key) in the clear.
Json admin_form_of(const Json& properties) {
  Json form = properties.is_object() ? properties : Json::object();
  form.erase(kPrivate);
  for (const char* secret : {"password", "tls_key_password"}) {
    if (auto it = form.find(secret); it != form.end()) *it = std::string(kSecretMask);
  }
  return form;
}

}  // namespace

Json VolumeConfig::to_json_value() const {
  Json form = admin_form_of(properties);
  if (paths) {
    Json list = Json::array();
    for (const auto& p : *paths) list.push_back(p);
    form["__path__"] = std::move(list);
  }
  if (!required) form["__required__"] = false;
  return form;
}

Json StorageConfig::to_json_value() const {
  Json form = Json::object();
  form["key_expr"] = std::string(key_expr.as_str());
  if (strip_prefix) form["strip_prefix"] = std::string(strip_prefix->as_str());
  if (volume_properties.is_object()) {
    Json volume = admin_form_of(volume_properties);
    volume["id"] = volume_id;
    form["volume"] = std::move(volume);
  } else {
    // Null, and any other form a storage never has, report the volume's name.
    form["volume"] = volume_id;
  }
  return form;
}

PrivateLookupResult get_private(const Json& map, std::string_view key) {
  PrivateLookupResult r;
  r.public_value = member(map, key);
  if (const Json* priv = member(map, kPrivate); priv && priv->is_object()) {
    r.private_value = member(*priv, key);
  }
  if (r.public_value && r.private_value) {
    r.kind = PrivacyLookup::Both;
  } else if (r.private_value) {
    r.kind = PrivacyLookup::PrivateOnly;
  } else if (r.public_value) {
    r.kind = PrivacyLookup::PublicOnly;
  }
  return r;
}

}  // namespace ormix
