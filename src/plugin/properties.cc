// Reading the volume's and the storages' properties.
#include "plugin/properties.h"

#include <algorithm>
#include <span>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "model/log.h"
#include "model/text.h"

namespace ormix::plugin {

namespace {

// The properties that the plug-in reads, each with whether it may also stand in `private`: a
// member of a volume's or a storage's properties (or of its `private`) that is not listed
// here is warned about and otherwise left alone. A new property is one more line.
struct KnownProperty {
  std::string_view name;
  bool in_private;
};
constexpr KnownProperty kVolumeProperties[] = {
    {"url", false},     {"username", true},         {"password", true}, {"compression", false},
    {"tls_ca", true},   {"tls_cert", true},         {"tls_key", true},  {"version", false},
    {"timeout", false}, {"tls_key_password", true}, {"private", false},
};
constexpr KnownProperty kStorageProperties[] = {
    {"db", false},
    {"create_db", false},
    {"on_closure", false},
    {"username", true},
    {"password", true},
    {"retention_policy", false},
    {"retention_duration", false},
    {"numeric_field", false},
    {"deletion_lookup", false},
    {"deletion_cache_keys", false},
    {"id", false},  // the volume's name, when the host leaves it in
    {"private", false},
};

// Warns once about every member of `map` and of its `private` object that `known` does not
// list there, naming it and `where` it stands ("volume `v`", "storage `s`").
void warn_unknown(const Json& map, std::span<const KnownProperty> known, std::string_view where) {
  if (!map.is_object()) return;
  auto warn = [&](const Json& object, bool in_private) {
    for (const auto& [key, value] : object.items()) {
      const bool listed = std::ranges::any_of(known, [&](const KnownProperty& p) {
        return p.name == key && (!in_private || p.in_private);
      });
      if (listed) continue;
      log::plugin().warn("Unknown property `{}`{} of {} is ignored", key,
                         in_private ? " in `private`" : "", where);
    }
  };
  warn(map, false);
  if (auto priv = map.find("private"); priv != map.end() && priv->is_object()) warn(*priv, true);
}

// get_private_conf, warning about a public value only when `secret`.
Result<std::optional<std::string>> lookup_text(const Json& map, std::string_view key, bool secret) {
  const PrivateLookupResult found = get_private(map, key);
  auto not_a_string = [&] { return fail("Optional property `{}` must be a string", key); };
  switch (found.kind) {
    case PrivacyLookup::Absent: return std::nullopt;
    case PrivacyLookup::PrivateOnly:
      if (!found.private_value->is_string()) return not_a_string();
      return found.private_value->get<std::string>();
    case PrivacyLookup::PublicOnly:
      if (!found.public_value->is_string()) return not_a_string();
      if (!secret) return found.public_value->get<std::string>();
      log::plugin().warn(
          "Value \"{0}\" is given for `{1}` publicly (i.e. is visible by anyone who can fetch "
          "the router configuration). You may want to replace `{1}: \"{0}\"` with `private: "
          "{{{1}: \"{0}\"}}`",
          kSecretMask, key);
      return found.public_value->get<std::string>();
    case PrivacyLookup::Both: {
      if (!found.public_value->is_string() || !found.private_value->is_string()) {
        return not_a_string();
      }
      const auto& pub = found.public_value->get_ref<const std::string&>();
      const auto& priv = found.private_value->get_ref<const std::string&>();
      if (!secret) return priv;
      log::plugin().warn(
          "Value \"{}\" is given for `{}` publicly, but a private value also exists. The private "
          "value will be used, but the public value, which is {} the same as the private one, "
          "will still be visible in configurations.",
          kSecretMask, key, pub == priv ? "" : "not");
      return priv;
    }
  }
  return std::nullopt;
}

// Reads the volume property `timeout`: an InfluxQL duration text of at least 1ms, not INF.
Result<std::chrono::milliseconds> parse_timeout(const Json& value) {
  constexpr std::string_view kRule =
      "an InfluxQL duration of at least 1ms, such as \"5s\", \"1m30s\" or \"500ms\"";
  if (!value.is_string()) {
    return fail("Optional property `timeout` for InfluxDb Backend must be {}, not {}", kRule,
                value.dump());
  }
  const auto& text = value.get_ref<const std::string&>();
  auto duration = InfluxqlDuration::parse(text);
  auto nanos = duration ? duration->nanoseconds() : std::nullopt;
  auto window = std::chrono::duration_cast<std::chrono::milliseconds>(
      nanos.value_or(std::chrono::nanoseconds(0)));
  if (window.count() < 1) {
    return fail("Optional property `timeout` for InfluxDb Backend must be {}, not \"{}\"", kRule,
                text);
  }
  return window;
}

}  // namespace

Result<std::optional<std::string>> get_private_conf(const Json& map, std::string_view key) {
  return lookup_text(map, key, true);
}

Result<void> check_username(std::string_view username) {
  if (username.find(':') != std::string_view::npos) {
    return fail(
        "Optional property `username` must not hold a colon (`:`): HTTP Basic authentication "
        "ends the user name at its first colon");
  }
  return {};
}

Result<std::optional<Credentials>> parse_account(const Json& map) {
  auto username = get_private_conf(map, "username");
  if (!username) return std::unexpected(std::move(username.error()));
  auto password = get_private_conf(map, "password");
  if (!password) return std::unexpected(std::move(password.error()));
  if (username->has_value() != password->has_value()) {
    return fail("Optional properties `username` and `password` must coexist");
  }
  if (!username->has_value()) return std::nullopt;
  if (auto sendable = check_username(**username); !sendable) {
    return std::unexpected(std::move(sendable.error()));
  }
  return Credentials(std::move(**username), std::move(**password));
}

void warn_unknown_volume_properties(const Json& properties, std::string_view volume_name) {
  warn_unknown(properties, kVolumeProperties, fmt::format("volume `{}`", volume_name));
}

void warn_unknown_storage_properties(const Json& volume_properties, std::string_view storage_name) {
  warn_unknown(volume_properties, kStorageProperties, fmt::format("storage `{}`", storage_name));
}

Result<VolumeProperties> parse_volume_properties(const Json& properties) {
  VolumeProperties out;
  const auto url = properties.is_object() ? properties.find("url") : properties.end();
  if (url == properties.end() || !url->is_string()) {
    return fail("Mandatory property `url` for InfluxDb Backend must be a string");
  }
  out.url = url->get<std::string>();
  if (influx::has_user_info(out.url)) {
    return fail("Mandatory property `url` for InfluxDb Backend must not hold an account (user "
                "information before \"@\"): give it as `username` and `password` inside `private`");
  }
  // A path of only "/" names the root all the same (as the influx CLI takes it); the request
  // paths are appended to what is left.
  if (auto parsed = boost::urls::parse_absolute_uri(out.url);
      parsed && parsed->has_authority() && parsed->encoded_path() == "/") {
    boost::urls::url root(*parsed);
    root.set_encoded_path("");
    out.url = std::string(root.buffer());
  }
  if (auto usable = influx::check_server_url(out.url); !usable) {
    return fail("Failed to create InfluxDb Volume : {}", usable.error());
  }

  auto account = parse_account(properties);
  if (!account) return std::unexpected(std::move(account.error()));
  out.credentials = std::move(*account);

  if (auto it = properties.find("compression"); it != properties.end()) {
    if (!it->is_boolean())
      return fail("Optional property `compression` for InfluxDb Backend must be a boolean");
    out.compression = it->get<bool>();
  }

  if (auto it = properties.find("timeout"); it != properties.end()) {
    auto timeout = parse_timeout(*it);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    out.timeout = *timeout;
  }

  for (auto [key, path] : {std::pair{"tls_ca", &out.tls.ca}, std::pair{"tls_cert", &out.tls.cert},
                           std::pair{"tls_key", &out.tls.key}}) {
    auto found = lookup_text(properties, key, false);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) *path = std::move(**found);
  }
  auto key_password = get_private_conf(properties, "tls_key_password");
  if (!key_password) return std::unexpected(std::move(key_password.error()));
  out.tls.key_password = std::move(*key_password);
  if (out.tls.key_password && out.tls.key.empty()) {
    return fail("Optional property `tls_key_password` is given without `tls_key`");
  }
  if (out.tls.cert.empty() != out.tls.key.empty()) {
    const bool cert = !out.tls.cert.empty();
    return fail(
        "Optional properties `tls_cert` and `tls_key` must coexist: only `{}` is given (\"{}\")",
        cert ? "tls_cert" : "tls_key", cert ? out.tls.cert : out.tls.key);
  }
  return out;
}

namespace {

Result<OnClosure> closure_policy(const Json& properties, std::string_view storage_name) {
  auto it = properties.find("on_closure");
  if (it == properties.end()) return OnClosure::DoNothing;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text == "do_nothing") return OnClosure::DoNothing;
    if (text == "drop_db") return OnClosure::DropDb;
    if (text == "drop_series") return OnClosure::DropSeries;
  }
  return fail(
      "`on_closure` property of storage `{}` must be one of \"do_nothing\" (default), \"drop_db\" "
      "and \"drop_series\"",
      storage_name);
}

Result<DeletionLookup> deletion_lookup_of(const Json& properties, std::string_view storage_name) {
  auto it = properties.find("deletion_lookup");
  if (it == properties.end()) return DeletionLookup::Cached;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text == "cached") return DeletionLookup::Cached;
    if (text == "always") return DeletionLookup::Always;
  }
  return fail("`deletion_lookup` property of storage `{}` must be one of \"cached\" (default) and "
              "\"always\", not {}",
              storage_name, it->dump());
}

// The value of an integer property: a JSON integer that is not negative, whether it came
// unsigned (as a configuration file's 400 is read) or signed (as a host building Json(400) in
// code hands it); none for anything else.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

Result<std::size_t> deletion_cache_keys_of(const Json& properties, std::string_view storage_name) {
  auto it = properties.find("deletion_cache_keys");
  if (it == properties.end()) return kDeletionCacheKeys;
  if (auto keys = non_negative_integer(*it); keys && *keys >= 1) {
    return static_cast<std::size_t>(*keys);
  }
  return fail(
      "`deletion_cache_keys` property of storage `{}` must be an integer of at least 1, not {}",
      storage_name, it->dump());
}

}  // namespace

Result<std::optional<RetentionPolicy>> retention_policy_of(const Json& properties,
                                                           std::string_view storage_name) {
  auto policy = properties.find("retention_policy");
  auto duration = properties.find("retention_duration");
  if (policy == properties.end()) {
    if (duration == properties.end()) return std::nullopt;
    return fail("`retention_duration` property of storage `{}` needs a `retention_policy`",
                storage_name);
  }
  if (!policy->is_string() || policy->get_ref<const std::string&>().empty()) {
    return fail("`retention_policy` property of storage `{}` must be a non-empty string",
                storage_name);
  }
  RetentionPolicy out{policy->get<std::string>(), std::nullopt};
  if (duration != properties.end()) {
    if (!duration->is_string()) {
      return fail("`retention_duration` property of storage `{}` must be a string", storage_name);
    }
    auto parsed = InfluxqlDuration::parse(duration->get_ref<const std::string&>());
    if (!parsed) {
      return fail("`retention_duration` property of storage `{}`: {}", storage_name,
                  parsed.error().message());
    }
    out.duration = std::move(*parsed);
  }
  return out;
}

Result<std::optional<std::string>> numeric_field_of(const Json& properties,
                                                    std::string_view storage_name) {
  auto it = properties.find("numeric_field");
  if (it == properties.end()) return std::nullopt;
  if (!it->is_string()) {
    return fail("`numeric_field` property of storage `{}` must be a string", storage_name);
  }
  const auto& name = it->get_ref<const std::string&>();
  for (std::string_view own : {KIND_TAG, TIMESTAMP_FIELD, ENCODING_PREFIX_FIELD,
                               ENCODING_SUFFIX_FIELD, BASE64_FIELD, VALUE_FIELD}) {
    if (name == own) {
      return fail(
          "`numeric_field` property of storage `{}` must not be \"{}\": the storage's points "
          "already have a {} of that name",
          storage_name, name, own == KIND_TAG ? "tag" : "field");
    }
  }
  std::string why;
  if (name.empty()) {
    why = "it is empty";
  } else if (name.size() > kMaxNumericFieldBytes) {
    why = fmt::format("it is {} bytes long, more than {}", name.size(), kMaxNumericFieldBytes);
  } else if (name == "time") {
    why = "InfluxDB refuses a field named \"time\"";
  } else if (!is_utf8(name)) {
    why = "it is not UTF-8";
  } else if (std::ranges::any_of(name, [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\';
             })) {
    why = "it holds a control character or a backslash, which InfluxDB does not keep exactly";
  } else {
    return name;
  }
  return fail("`numeric_field` property of storage `{}` must be a valid field name: {}",
              storage_name, why);
}

Result<StorageProperties> parse_storage_properties(const Json& volume_properties,
                                                   std::string_view storage_name) {
  const Json& props = volume_properties;
  if (!props.is_object()) {
    return fail("influxdb backed storages need some volume-specific configuration");
  }
  StorageProperties out;
  auto on_closure = closure_policy(props, storage_name);
  if (!on_closure) return std::unexpected(std::move(on_closure.error()));
  out.on_closure = *on_closure;
  auto retention = retention_policy_of(props, storage_name);
  if (!retention) return std::unexpected(std::move(retention.error()));
  out.retention = std::move(*retention);
  auto numeric_field = numeric_field_of(props, storage_name);
  if (!numeric_field) return std::unexpected(std::move(numeric_field.error()));
  out.numeric_field = std::move(*numeric_field);
  auto lookup = deletion_lookup_of(props, storage_name);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  out.deletion_lookup = *lookup;
  auto cache_keys = deletion_cache_keys_of(props, storage_name);
  if (!cache_keys) return std::unexpected(std::move(cache_keys.error()));
  out.deletion_cache_keys = *cache_keys;

  if (auto it = props.find("db"); it != props.end()) {
    if (!it->is_string()) {
      return fail("`db` property of storage `{}` must be a string (the database's name), not {}",
                  storage_name, it->type_name());
    }
    out.db = it->get<std::string>();
    out.create_db = false;
    if (auto flag = props.find("create_db"); flag != props.end()) {
      if (!flag->is_boolean()) {
        return fail("`create_db` property of storage `{}` must be a boolean", storage_name);
      }
      out.create_db = flag->get<bool>();
    }
  }

  auto account = parse_account(props);
  if (!account) return std::unexpected(std::move(account.error()));
  out.credentials = std::move(*account);
  return out;
}

}  // namespace ormix::plugin
