// Reading the volume's and the storages' properties.
#include "plugin/properties.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "model/log.h"
#include "model/text.h"
#include "plugin/stored_layout.h"

namespace ormix::plugin {

namespace {

// A property being read: the map of properties it stands in, its name (from the table of known
// properties), and, for a storage's property, the storage's name, which messages give.
struct Reading {
  const Json& map;
  std::string_view name;
  std::string_view storage;

  // The property's public value, or null when it is absent.
  const Json* value() const {
    if (!map.is_object()) return nullptr;
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &*it;
  }
};

// One of the texts that a choice property takes, and the value it stands for.
template <class E>
struct Choice {
  std::string_view text;
  E value;
};

// The value that the property of `r` names among `choices`: the first (the default) when the
// property is absent, the one whose text the property's string is (case-sensitive), none for
// any other value, a non-string included.
template <class E, std::size_t N>
std::optional<E> read_choice(const Reading& r, const Choice<E> (&choices)[N]) {
  const Json* value = r.value();
  if (!value) return choices[0].value;
  if (!value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  for (const Choice<E>& choice : choices) {
    if (choice.text == text) return choice.value;
  }
  return std::nullopt;
}

// The texts of `choices` as messages list them: "\"a\" (default), \"b\" and \"c\"".
template <class E, std::size_t N>
std::string choice_texts(const Choice<E> (&choices)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += i + 1 == N ? " and " : ", ";
    out.append("\"").append(choices[i].text).append("\"");
    if (i == 0) out += " (default)";
  }
  return out;
}

// get_private_conf, warning about a public value only when `secret`.
Result<std::optional<std::string>> lookup_text(const Json& map, std::string_view key, bool secret) {
  const PrivateLookupResult found = get_private(map, key);
  // The message names the key and leaves the value out, since the value may be a secret of the
  // wrong type, such as a password given as a number.
  auto not_a_string = [&] { return fail("Optional property `{}` must be a string", key); };
  switch (found.kind) {
    case PrivacyLookup::Absent: return std::nullopt;
    case PrivacyLookup::PrivateOnly:
      if (!found.private_value->is_string()) return not_a_string();
      return found.private_value->get<std::string>();
    case PrivacyLookup::PublicOnly:
      if (!found.public_value->is_string()) return not_a_string();
      if (!secret) return found.public_value->get<std::string>();
      // The mask fills both places where the value would stand, so the secret stays out of the
      // log. Doubled braces print as single ones: for `password` the advice ends in `private:
      // {password: "..."}`, with the mask between the quotes.
      log::plugin().warn(
          "Value \"{0}\" is given for `{1}` publicly (i.e. is visible by anyone who can fetch "
          "the router configuration). You may want to replace `{1}: \"{0}\"` with `private: "
          "{{{1}: \"{0}\"}}`",
          kSecretMask, key);
      return found.public_value->get<std::string>();
    case PrivacyLookup::Both: {
      // Both values must be strings although only the private one is returned: a public number
      // beside a good private text still fails. The check also has to precede the get_ref calls
      // below, which throw on another type.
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
  // Each case above returns, so this line only gives the function a result for a value outside the
  // enumeration.
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> get_private_conf(const Json& map, std::string_view key) {
  return lookup_text(map, key, true);
}

Result<void> check_username(std::string_view username) {
  // With the user `a:b` and the password `c`, the header would carry `a:b:c`, which the server
  // reads as user `a` with password `b:c`. A colon in the password does no harm, so only the name
  // is checked.
  if (username.find(':') != std::string_view::npos) {
    return fail(
        "Optional property `username` must not hold a colon (`:`): HTTP Basic authentication "
        "ends the user name at its first colon");
  }
  return {};
}

Result<std::optional<Credentials>> parse_account(const Json& map) {
  auto username = get_private_conf(map, "username");
  if (!username) return forward_error(username);
  auto password = get_private_conf(map, "password");
  if (!password) return forward_error(password);
  if (username->has_value() != password->has_value()) {
    return fail("Optional properties `username` and `password` must coexist");
  }
  if (!username->has_value()) return std::nullopt;
  if (auto sendable = check_username(**username); !sendable) return forward_error(sendable);
  return Credentials(std::move(**username), std::move(**password));
}

Result<std::optional<RetentionPolicy>> retention_policy_of(const Json& properties,
                                                           std::string_view storage_name) {
  auto policy = properties.find("retention_policy");
  auto duration = properties.find("retention_duration");
  if (policy == properties.end()) {
    // A duration alone is an error, as there would be no policy name to create with it.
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
    // Unlike `timeout`, the parsed duration is kept as it is, with no rounding to milliseconds and
    // no minimum tested here, and the parser's own message is passed on.
    auto parsed = InfluxqlDuration::parse(duration->get_ref<const std::string&>());
    if (!parsed) {
      return fail("`retention_duration` property of storage `{}`: {}", storage_name,
                  parsed.error().message());
    }
    out.duration = std::move(*parsed);
  }
  return out;
}

namespace {

// The readers of the properties, each of the property that it is given (Reading), into the
// record of properties; each fails with the message that creation reports.

// `username` and `password`, for the volume and for a storage: the account (parse_account).
template <class Properties>
Result<void> read_account(const Reading& r, Properties& out) {
  auto account = parse_account(r.map);
  if (!account) return forward_error(account);
  out.credentials = std::move(*account);
  return {};
}

// The volume's properties.

Result<void> read_url(const Reading& r, VolumeProperties& out) {
  const Json* url = r.value();
  if (!url || !url->is_string()) {
    return fail("Mandatory property `{}` for InfluxDb Backend must be a string", r.name);
  }
  out.url = url->get<std::string>();
  if (influx::has_user_info(out.url)) {
    return fail("Mandatory property `{}` for InfluxDb Backend must not hold an account (user "
                "information before \"@\"): give it as `username` and `password` inside `private`",
                r.name);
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
  return {};
}

Result<void> read_compression(const Reading& r, VolumeProperties& out) {
  const Json* value = r.value();
  if (!value) return {};
  if (!value->is_boolean()) {
    return fail("Optional property `{}` for InfluxDb Backend must be a boolean", r.name);
  }
  out.compression = value->get<bool>();
  return {};
}

// An InfluxQL duration text of at least 1ms, not INF.
Result<void> read_timeout(const Reading& r, VolumeProperties& out) {
  constexpr std::string_view kRule =
      "an InfluxQL duration of at least 1ms, such as \"5s\", \"1m30s\" or \"500ms\"";
  const Json* value = r.value();
  if (!value) return {};
  if (!value->is_string()) {
    return fail("Optional property `{}` for InfluxDb Backend must be {}, not {}", r.name, kRule,
                value->dump());
  }
  const auto& text = value->get_ref<const std::string&>();
  auto duration = InfluxqlDuration::parse(text);
  auto nanos = duration ? duration->nanoseconds() : std::nullopt;
  auto window = std::chrono::duration_cast<std::chrono::milliseconds>(
      nanos.value_or(std::chrono::nanoseconds(0)));
  if (window.count() < 1) {
    return fail("Optional property `{}` for InfluxDb Backend must be {}, not \"{}\"", r.name, kRule,
                text);
  }
  out.timeout = window;
  return {};
}

// The path of a TLS file into its member of the TLS files: no secret, so not warned about when
// public.
template <std::string influx::TlsFiles::*path>
Result<void> read_tls_file(const Reading& r, VolumeProperties& out) {
  auto found = lookup_text(r.map, r.name, false);
  if (!found) return forward_error(found);
  if (*found) out.tls.*path = std::move(**found);
  return {};
}

// The pass phrase of `tls_key`, a secret, only with that key.
Result<void> read_tls_key_password(const Reading& r, VolumeProperties& out) {
  auto key_password = get_private_conf(r.map, r.name);
  if (!key_password) return forward_error(key_password);
  out.tls.key_password = std::move(*key_password);
  if (out.tls.key_password && out.tls.key.empty()) {
    return fail("Optional property `{}` is given without `tls_key`", r.name);
  }
  return {};
}

// A storage's properties.

constexpr Choice<OnClosure> kClosurePolicies[] = {
    {"do_nothing", OnClosure::DoNothing},
    {"drop_db", OnClosure::DropDb},
    {"drop_series", OnClosure::DropSeries},
};

Result<void> read_on_closure(const Reading& r, StorageProperties& out) {
  auto policy = read_choice(r, kClosurePolicies);
  if (!policy) {
    return fail("`{}` property of storage `{}` must be one of {}", r.name, r.storage,
                choice_texts(kClosurePolicies));
  }
  out.on_closure = *policy;
  return {};
}

// `retention_policy` with `retention_duration` (retention_policy_of).
Result<void> read_retention(const Reading& r, StorageProperties& out) {
  auto retention = retention_policy_of(r.map, r.storage);
  if (!retention) return forward_error(retention);
  out.retention = std::move(*retention);
  return {};
}

Result<void> read_numeric_field(const Reading& r, StorageProperties& out) {
  const Json* value = r.value();
  if (!value) return {};
  if (!value->is_string()) {
    return fail("`{}` property of storage `{}` must be a string", r.name, r.storage);
  }
  const auto& name = value->get_ref<const std::string&>();
  for (std::string_view own : kOwnNames) {
    if (name == own) {
      return fail(
          "`{}` property of storage `{}` must not be \"{}\": the storage's points already have a "
          "{} of that name",
          r.name, r.storage, name, own == kKindTag ? "tag" : "field");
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
    out.numeric_field = name;
    return {};
  }
  return fail("`{}` property of storage `{}` must be a valid field name: {}", r.name, r.storage,
              why);
}

constexpr Choice<DeletionLookup> kDeletionLookups[] = {
    {"cached", DeletionLookup::Cached},
    {"always", DeletionLookup::Always},
};

Result<void> read_deletion_lookup(const Reading& r, StorageProperties& out) {
  auto lookup = read_choice(r, kDeletionLookups);
  if (!lookup) {
    return fail("`{}` property of storage `{}` must be one of {}, not {}", r.name, r.storage,
                choice_texts(kDeletionLookups), r.value()->dump());
  }
  out.deletion_lookup = *lookup;
  return {};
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

Result<void> read_deletion_cache_keys(const Reading& r, StorageProperties& out) {
  const Json* value = r.value();
  if (!value) return {};
  if (auto keys = non_negative_integer(*value); keys && *keys >= 1) {
    out.deletion_cache_keys = static_cast<std::size_t>(*keys);
    return {};
  }
  return fail("`{}` property of storage `{}` must be an integer of at least 1, not {}", r.name,
              r.storage, value->dump());
}

// Given, the database is that one, made only when `create_db` says so.
Result<void> read_db(const Reading& r, StorageProperties& out) {
  const Json* value = r.value();
  if (!value) return {};
  if (!value->is_string()) {
    return fail("`{}` property of storage `{}` must be a string (the database's name), not {}",
                r.name, r.storage, value->type_name());
  }
  out.db = value->get<std::string>();
  out.create_db = false;
  return {};
}

// Read only with `db`: without, creation makes the database whatever it says.
Result<void> read_create_db(const Reading& r, StorageProperties& out) {
  const Json* value = r.value();
  if (!out.db || !value) return {};
  if (!value->is_boolean()) {
    return fail("`{}` property of storage `{}` must be a boolean", r.name, r.storage);
  }
  out.create_db = value->get<bool>();
  return {};
}

// The properties that the plug-in knows, in the order they are read, each with whether it may
// also stand in `private` and its reader: a member of a volume's or a storage's properties (or
// of its `private`) that is not listed here is warned about and otherwise left alone. A new
// property is one more line. A property without a reader is read with the one before it, or
// not at all.
template <class Properties>
struct KnownProperty {
  std::string_view name;
  bool in_private;
  Result<void> (*read)(const Reading&, Properties&) = nullptr;
};

constexpr KnownProperty<VolumeProperties> kVolumeProperties[] = {
    {"url", false, read_url},
    {"username", true, read_account<VolumeProperties>},
    {"password", true},  // with `username`
    {"compression", false, read_compression},
    {"timeout", false, read_timeout},
    {"tls_ca", true, read_tls_file<&influx::TlsFiles::ca>},
    {"tls_cert", true, read_tls_file<&influx::TlsFiles::cert>},
    {"tls_key", true, read_tls_file<&influx::TlsFiles::key>},
    {"tls_key_password", true, read_tls_key_password},
    {"version", false},  // the plug-in's own, which create_volume writes
    {"private", false},
};
constexpr KnownProperty<StorageProperties> kStorageProperties[] = {
    {"on_closure", false, read_on_closure},
    {"retention_policy", false, read_retention},
    {"retention_duration", false},  // with `retention_policy`
    {"numeric_field", false, read_numeric_field},
    {"deletion_lookup", false, read_deletion_lookup},
    {"deletion_cache_keys", false, read_deletion_cache_keys},
    {"db", false, read_db},
    {"create_db", false, read_create_db},
    {"username", true, read_account<StorageProperties>},
    {"password", true},  // with `username`
    {"id", false},       // the volume's name, when the host leaves it in
    {"private", false},
};

// Reads the properties of `known` from `map` into `out`, in the table's order, up to the first
// that fails; `storage` names the storage in messages.
template <class Properties, std::size_t N>
Result<void> read_known(const KnownProperty<Properties> (&known)[N], const Json& map,
                        std::string_view storage, Properties& out) {
  for (const KnownProperty<Properties>& property : known) {
    if (!property.read) continue;
    if (auto read = property.read(Reading{map, property.name, storage}, out); !read) return read;
  }
  return {};
}

// Warns once about every member of `map` and of its `private` object that `known` does not
// list there, naming it and `where` it stands ("volume `v`", "storage `s`").
template <class Properties, std::size_t N>
void warn_unknown(const Json& map, const KnownProperty<Properties> (&known)[N],
                  std::string_view where) {
  if (!map.is_object()) return;
  auto warn = [&](const Json& object, bool in_private) {
    for (const auto& [key, value] : object.items()) {
      const bool listed = std::ranges::any_of(known, [&](const KnownProperty<Properties>& p) {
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

}  // namespace

// parse_volume_properties does not call this, so a caller that wants the warnings must ask for
// them separately.
void warn_unknown_volume_properties(const Json& properties, std::string_view volume_name) {
  warn_unknown(properties, kVolumeProperties, fmt::format("volume `{}`", volume_name));
}

void warn_unknown_storage_properties(const Json& volume_properties, std::string_view storage_name) {
  warn_unknown(volume_properties, kStorageProperties, fmt::format("storage `{}`", storage_name));
}

Result<VolumeProperties> parse_volume_properties(const Json& properties) {
  VolumeProperties out;
  if (auto read = read_known(kVolumeProperties, properties, {}, out); !read) {
    return forward_error(read);
  }
  if (out.tls.cert.empty() != out.tls.key.empty()) {
    const bool cert = !out.tls.cert.empty();
    return fail(
        "Optional properties `tls_cert` and `tls_key` must coexist: only `{}` is given (\"{}\")",
        cert ? "tls_cert" : "tls_key", cert ? out.tls.cert : out.tls.key);
  }
  return out;
}

Result<StorageProperties> parse_storage_properties(const Json& volume_properties,
                                                   std::string_view storage_name) {
  if (!volume_properties.is_object()) {
    return fail("influxdb backed storages need some volume-specific configuration");
  }
  StorageProperties out;
  if (auto read = read_known(kStorageProperties, volume_properties, storage_name, out); !read) {
    return forward_error(read);
  }
  return out;
}

}  // namespace ormix::plugin
