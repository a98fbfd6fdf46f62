// Reading the host's JSON configuration into volume and storage records.
#include "host/host_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "model/keyexpr.h"
#include "model/log.h"

namespace ormix::host {
namespace {

// How deep arrays and objects may nest in a configuration (the top-level object is level 1).
// Copying and comparing JSON values recurses once per level, so deeper values are refused
// while they are read, before they are built.
constexpr int kMaxNesting = 256;

// The text of a JSON parse error of `text`: where it happened, by line and column (counted
// from 1, the line break that ends a line counting as its last column), and what went wrong,
// without nlohmann's "[json.exception...]" head and without its "last read" excerpt, which may
// show part of a secret.
std::string describe_parse_error(const Json::parse_error& e, std::string_view text) {
  std::string what = e.what();
  if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  constexpr std::string_view kLastRead = "; last read: '";
  if (auto start = what.find(kLastRead); start != std::string::npos) {
    constexpr std::string_view kExpected = "'; expected ";
    // The search runs from the end because the excerpt is input text and may itself contain `';
    // expected `. The last match is the one that ends the whole excerpt when such a clause follows
    // it.
    auto stop = what.rfind(kExpected);
    if (stop != std::string::npos && stop >= start + kLastRead.size()) {
      // Erases up to and including the excerpt's closing quote, so "invalid literal; last read:
      // 'tru x'; expected ']'" becomes "invalid literal; expected ']'".
      what.erase(start, stop + 1 - start);
    } else {
      // With no list of expected tokens, the excerpt runs to the end of the message, so everything
      // from there goes.
      what.erase(start);
    }
  }
  // e.byte counts the characters read, the failing one included.
  std::size_t offset = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  // For the text "{\n  x" failing at the `x`, e.byte is 5 and the offset 4. The break at index 1
  // makes `line` 2 and `line_start` 2, so the column is 4 - 2 + 1 = 3.
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') ++line, line_start = i + 1;
  }
  return fmt::format("parse error at line {}, column {}: {}", line, offset - line_start + 1, what);
}

// The JSON type of `value`, for messages.
std::string_view type_name(const Json& value) { return value.type_name(); }

// Whether `name` can be the NAME of a `${NAME}` reference.
bool is_variable_name(std::string_view name) {
  // Compares against ASCII ranges rather than calling isalpha, so the answer does not depend on
  // the locale.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // expand_string passes an empty name when a reference has no closing brace, and relies on its
  // being refused here.
  if (name.empty() || !letter(name[0])) return false;
  return std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The JSON pointer (RFC 6901) of the member `name` beneath `parent`'s.
std::string pointer_to(std::string_view parent, std::string_view name) {
  std::string pointer(parent);
  pointer += '/';
  // Escapes in a single pass, so the `~` of an inserted "~1" is not escaped again: the member
  // "a/b~c" beneath "/volumes" gives "/volumes/a~1b~0c".
  for (char c : name) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
  return pointer;
}

// Replaces the `${NAME}` references and `$${` escapes of the string `text`, which stands at
// `pointer`, recording each value taken in `taken`.
Result<std::string> expand_string(std::string_view text, std::string_view pointer,
                                  std::string_view origin, const Environment& environment,
                                  std::vector<HiddenText>& taken) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The escape has to be tested before the reference. Otherwise the first `$` of "$${A}" would
    // be copied as plain text and the "${A}" after it replaced. As it is, "$${A}" comes out as
    // "${A}".
    if (text.substr(i, 3) == "$${") {
      out += "${";
      i += 3;
      continue;
    }
    // A `$` without a brace after it is ordinary text, so "5$" passes through unchanged.
    if (text.substr(i, 2) != "${") {
      out += text[i++];
      continue;
    }
    const std::size_t close = text.find('}', i + 2);
    // A missing `}` gives an empty name, so "${", "${}" and "${1A}" all end in the one error
    // below.
    const std::string_view name =
        close == std::string_view::npos ? std::string_view() : text.substr(i + 2, close - i - 2);
    if (!is_variable_name(name)) {
      return fail("{}: the string at {} holds a `${{` that starts no `${{NAME}}` reference (NAME "
                  "an environment variable's name: letters, digits and `_`); write `$${{` for a "
                  "literal `${{`",
                  origin, pointer);
    }
    auto value = environment(std::string(name));
    // An unset variable fails the whole configuration instead of turning into an empty string. The
    // message names the variable and the place, never a value.
    if (!value) {
      return fail("{}: the string at {} refers to the environment variable {}, which is not set "
                  "(or empty)",
                  origin, pointer, name);
    }
    // The value goes straight to the output and is not scanned, so a value that itself contains
    // "${B}" stays as it is and cannot pull in another variable.
    out += *value;
    // In the format string the doubled braces are literal ones, so the name DB_PASS gives the
    // label "${DB_PASS}".
    HiddenText hidden{*value, fmt::format("${{{}}}", name)};
    // A variable used in several strings is recorded once, since `taken` is shared by the whole
    // walk over the configuration.
    if (std::ranges::find(taken, hidden) == taken.end()) taken.push_back(std::move(hidden));
    i = close + 1;
  }
  return out;
}

// Replaces the references in every string value of `value`, which stands at `pointer`.
Result<void> expand_references(Json& value, const std::string& pointer, std::string_view origin,
                               const Environment& environment, std::vector<HiddenText>& taken) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Strings with nothing to replace are left untouched. An escape `$${` contains "${" as well,
    // so it still reaches expand_string.
    if (text.find("${") == std::string::npos) return {};
    auto expanded = expand_string(text, pointer, origin, environment, taken);
    if (!expanded) return std::unexpected(expanded.error());
    // `text` refers into `value`, so the result is built in a separate string and assigned only
    // once the expansion has succeeded.
    value = std::move(*expanded);
  } else if (value.is_object()) {
    // Only the members' values are expanded; a "${NAME}" in a member's name stays as written. The
    // recursion is bounded because parse_expanded has already refused anything nested deeper than
    // kMaxNesting.
    for (auto& [key, member] : value.items()) {
      auto done = expand_references(member, pointer_to(pointer, key), origin, environment, taken);
      if (!done) return done;
    }
  } else if (value.is_array()) {
    // Array elements are addressed by their index from 0, as in "/volumes/influxdb/__path__/0".
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto done = expand_references(value[i], pointer_to(pointer, std::to_string(i)), origin,
                                    environment, taken);
      if (!done) return done;
    }
  }
  // Numbers, booleans and null hold no references and come through unchanged.
  return {};
}

// Whether the properties `properties` give an account: `username` or `password`, publicly or
// inside "private".
bool has_account(const Json& properties) {
  if (!properties.is_object()) return false;
  // One of the two members is enough, whatever its value. A volume with just a "username" counts
  // as having an account, and give_account then leaves it alone instead of mixing two accounts.
  auto gives = [](const Json& map) {
    return map.is_object() && (map.contains("username") || map.contains("password"));
  };
  auto secrets = properties.find("private");
  return gives(properties) || (secrets != properties.end() && gives(*secrets));
}

// Reads one volume entry.
Result<VolumeConfig> read_volume(std::string_view origin, const std::string& name,
                                 const Json& entry) {
  if (!entry.is_object()) {
    return fail("{}: volume `{}` must be an object, not {}", origin, name, type_name(entry));
  }
  VolumeConfig volume{.name = name};
  for (const auto& [key, value] : entry.items()) {
    if (key == "backend") {
      if (!value.is_string()) {
        return fail("{}: \"backend\" of volume `{}` must be a string", origin, name);
      }
      volume.backend_name = value.get<std::string>();
    } else if (key == "__path__") {
      // The single string and the array form both end up as a list. One element that is not a
      // string refuses the volume, and nothing is stored from a list read halfway.
      std::vector<std::string> paths;
      if (value.is_string()) {
        paths.push_back(value.get<std::string>());
      } else if (value.is_array()) {
        for (const Json& path : value) {
          if (!path.is_string()) {
            return fail("{}: \"__path__\" of volume `{}` must be a string or an array of strings",
                        origin, name);
          }
          paths.push_back(path.get<std::string>());
        }
      } else {
        return fail("{}: \"__path__\" of volume `{}` must be a string or an array of strings",
                    origin, name);
      }
      volume.paths = std::move(paths);
    } else if (key == "__required__") {
      if (!value.is_boolean()) {
        return fail("{}: \"__required__\" of volume `{}` must be a boolean", origin, name);
      }
      volume.required = value.get<bool>();
    } else {
      // Members the host does not know are no error here: they are kept as the volume's properties
      // under their own names.
      volume.properties[key] = value;
    }
  }
  return volume;
}

// Validates the key expression in member `member` of storage `name`.
Result<OwnedKeyExpr> read_key_expr(std::string_view origin, const std::string& name,
                                   std::string_view member, const Json& value) {
  if (!value.is_string()) {
    return fail("{}: \"{}\" of storage `{}` must be a string", origin, member, name);
  }
  auto key = OwnedKeyExpr::try_from(value.get<std::string>());
  if (!key) {
    return fail("{}: \"{}\" of storage `{}` is not a valid key expression: {}", origin, member,
                name, key.error().message());
  }
  return std::move(*key);
}

// Whether `prefix` is `key_expr` itself or its beginning up to a `/`.
bool is_chunk_prefix(std::string_view prefix, std::string_view key_expr) {
  // For the key expression "a/b/c" the prefix "a/b" passes, as index 3 holds a `/`; for "a/bc" it
  // fails, as index 3 holds `c`. Equal sizes are accepted first, so the index never runs past the
  // end. The comparison is purely textual.
  return key_expr.starts_with(prefix) &&
         (key_expr.size() == prefix.size() || key_expr[prefix.size()] == '/');
}

// Reads one storage entry; `volumes` holds the names of the configured volumes.
Result<StorageConfig> read_storage(std::string_view origin, const std::string& name,
                                   const Json& entry, const std::set<std::string>& volumes) {
  if (!entry.is_object()) {
    return fail("{}: storage `{}` must be an object, not {}", origin, name, type_name(entry));
  }
  auto key_member = entry.find("key_expr");
  if (key_member == entry.end()) {
    return fail("{}: storage `{}` needs a \"key_expr\"", origin, name);
  }
  // Read before "strip_prefix", which is checked against it.
  auto key_expr = read_key_expr(origin, name, "key_expr", *key_member);
  if (!key_expr) return std::unexpected(key_expr.error());

  std::optional<OwnedKeyExpr> strip_prefix;
  if (auto member = entry.find("strip_prefix"); member != entry.end()) {
    auto prefix = read_key_expr(origin, name, "strip_prefix", *member);
    if (!prefix) return std::unexpected(prefix.error());
    if (!is_chunk_prefix(prefix->as_str(), key_expr->as_str())) {
      return fail(
          "{}: \"strip_prefix\" `{}` of storage `{}` is not a prefix of its \"key_expr\" `{}`",
          origin, prefix->as_str(), name, key_expr->as_str());
    }
    strip_prefix = std::move(*prefix);
  }

  auto volume_member = entry.find("volume");
  if (volume_member == entry.end()) {
    return fail("{}: storage `{}` needs a \"volume\": a volume's name, or an object whose \"id\" "
                "names the volume",
                origin, name);
  }
  std::string volume_id;
  Json volume_properties;  // null unless the volume is given as an object
  if (volume_member->is_string()) {
    volume_id = volume_member->get<std::string>();
  } else if (volume_member->is_object()) {
    auto id = volume_member->find("id");
    if (id == volume_member->end() || !id->is_string()) {
      return fail("{}: the \"volume\" of storage `{}` needs an \"id\" string naming the volume",
                  origin, name);
    }
    volume_id = id->get<std::string>();
    // The object is copied and "id" erased from the copy, so {"id": "influxdb", "db": "x"} gives
    // the volume ID "influxdb" and the properties {"db": "x"}, while `entry` stays as it was.
    volume_properties = *volume_member;
    volume_properties.erase("id");
  } else {
    return fail("{}: the \"volume\" of storage `{}` must be a volume's name or an object, not {}",
                origin, name, type_name(*volume_member));
  }
  // Needs the complete set of volume names, so the caller must have read all the volumes before
  // the first storage.
  if (!volumes.contains(volume_id)) {
    return fail("{}: storage `{}` uses the volume `{}`, which is not configured", origin, name,
                volume_id);
  }

  // Members that are warned about are still collected, so the record shows what was written there.
  // With none, this stays an empty object, not null.
  Json host_settings = Json::object();
  for (const auto& [key, value] : entry.items()) {
    if (key == "key_expr" || key == "strip_prefix" || key == "volume") continue;
    host_settings[key] = value;
    log::logger("ormix_host")
        .warn("{}: member \"{}\" of storage `{}` is not one the host reads (\"key_expr\", "
              "\"strip_prefix\" and \"volume\"; the storage's properties go inside \"volume\"); it "
              "is "
              "ignored",
              origin, key, name);
  }
  return StorageConfig{.name = name,
                       .key_expr = std::move(*key_expr),
                       .strip_prefix = std::move(strip_prefix),
                       .volume_id = std::move(volume_id),
                       .volume_properties = std::move(volume_properties),
                       .host_settings = std::move(host_settings)};
}

// Declared ahead because parse_host_config calls it before its definition. The unnamed namespace
// blocks of one source file are the same namespace, so both declarations name one function.
// `taken` is an out parameter because the caller needs its entries on failure too.
Result<HostConfig> parse_expanded(std::string_view text, std::string_view origin,
                                  const Environment& environment, std::vector<HiddenText>& taken);

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // A variable set to an empty string counts as unset. The value is copied at once because the
    // buffer from getenv may change when the environment is modified.
    return value && *value ? std::optional<std::string>(value) : std::nullopt;
  };
}

Result<HostConfig> parse_host_config(std::string_view text, std::string_view origin,
                                     const Environment& environment) {
  // A mistake found after the references were replaced may quote a value taken
  std::vector<HiddenText> taken;
  auto config = parse_expanded(text, origin, environment, taken);
  if (!config) {
    std::string message = hide_texts(config.error().message(), taken);
    // When there was nothing to hide, the original error is returned as it is; otherwise a new one
    // is built from the altered message alone.
    if (message == config.error().message()) return config;
    return std::unexpected(OError(std::move(message)));
  }
  config->from_environment = std::move(taken);
  return config;
}

namespace {

Result<HostConfig> parse_expanded(std::string_view text, std::string_view origin,
                                  const Environment& environment, std::vector<HiddenText>& taken) {
  // Read the JSON text
  // (Once a value nests too deep, the callback discards everything that follows; the reader
  // goes on without recursion to the end of the text, still reporting syntax errors.)
  bool too_deep = false;
  auto limit_nesting = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // The parser passes depth 0 for the top-level value, so level 256 arrives as depth 255 and is
    // accepted, and level 257 as depth 256 and is refused.
    if (opens && depth >= kMaxNesting) too_deep = true;
    return !too_deep;
  };
  auto refuse_depth = [origin] {
    return fail("{}: arrays and objects nest deeper than {} levels", origin, kMaxNesting);
  };
  Json root;
  try {
    root = Json::parse(text, limit_nesting, /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const Json::parse_error& e) {
    // A syntax error past the point where the nesting went too deep comes second
    if (too_deep) return refuse_depth();
    return fail("{} is not valid JSON: {}", origin, describe_parse_error(e, text));
  } catch (const std::exception& e) {
    return fail("{} is not valid JSON: {}", origin, e.what());
  }
  // Checked before the type of `root`, since a discarded parse leaves no usable value and would be
  // reported as the wrong type.
  if (too_deep) return refuse_depth();
  if (!root.is_object()) {
    return fail("{}: the configuration must be a JSON object, not {}", origin, type_name(root));
  }
  // Runs before any member is interpreted, so the checks and readers below see final values. A bad
  // reference is therefore reported ahead of an unknown member. The empty pointer stands for the
  // whole document.
  if (auto expanded = expand_references(root, "", origin, environment, taken); !expanded) {
    return std::unexpected(expanded.error());
  }
  for (const auto& [key, value] : root.items()) {
    if (key != "plugin" && key != "volumes" && key != "storages") {
      return fail("{}: unknown member \"{}\" (expected \"plugin\", \"volumes\" and \"storages\")",
                  origin, key);
    }
  }

  HostConfig config;
  if (auto plugin = root.find("plugin"); plugin != root.end()) {
    if (!plugin->is_string()) return fail("{}: \"plugin\" must be a string", origin);
    config.plugin = plugin->get<std::string>();
  }

  // Read the volumes
  std::set<std::string> volume_names;
  // Volumes are read before storages whatever their order in the text, because read_storage looks
  // each storage's volume up in `volume_names`. Without "volumes" that set is empty, and any
  // storage is refused.
  if (auto volumes = root.find("volumes"); volumes != root.end()) {
    if (!volumes->is_object()) return fail("{}: \"volumes\" must be an object", origin);
    for (const auto& [name, entry] : volumes->items()) {
      auto volume = read_volume(origin, name, entry);
      if (!volume) return std::unexpected(volume.error());
      config.volumes.push_back(std::move(*volume));
      volume_names.insert(name);
    }
  }

  // Read the storages
  if (auto storages = root.find("storages"); storages != root.end()) {
    if (!storages->is_object()) return fail("{}: \"storages\" must be an object", origin);
    for (const auto& [name, entry] : storages->items()) {
      auto storage = read_storage(origin, name, entry, volume_names);
      if (!storage) return std::unexpected(storage.error());
      config.storages.push_back(std::move(*storage));
    }
  }
  return config;
}

}  // namespace

Result<HostConfig> load_host_config(const std::string& path, const Environment& environment) {
  std::error_code ec;
  // On some platforms a directory opens as a stream without an error, so it is caught here with a
  // clear message. If the check itself fails, for instance on a missing path, it yields false and
  // opening the file reports the problem.
  if (std::filesystem::is_directory(path, ec)) {
    return fail("Cannot read the configuration file {}: it is a directory", path);
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("Cannot read the configuration file {}: {}", path, std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    return fail("Cannot read the configuration file {}: {}", path, std::strerror(errno));
  }
  auto config = parse_host_config(text, path, environment);
  if (!config) return config;
  // Read only once the file has been accepted. A username set without a password, or the reverse,
  // is then an error even if every volume has its own account.
  auto account = account_from_environment(environment);
  if (!account) return std::unexpected(account.error());
  // The first `*` unwraps the Result and the second the optional: having no account in the
  // environment is a success that leaves the configuration as read.
  if (*account) give_account(*config, **account);
  return config;
}

HostConfig default_host_config(std::string url) {
  HostConfig config;
  // The storage below refers to this volume by name. These records do not pass through
  // read_storage, which would check that, so the two names must be changed together.
  VolumeConfig volume{.name = "influxdb"};
  volume.properties["url"] = std::move(url);
  config.volumes.push_back(std::move(volume));
  config.storages.push_back(StorageConfig{
      .name = "default",
      .key_expr = OwnedKeyExpr::from_str_unchecked("**"),
      .strip_prefix = std::nullopt,
      .volume_id = "influxdb",
      .volume_properties = Json{{"db", "ormix"}, {"create_db", true}},
  });
  return config;
}

std::vector<RemovingClosure> keep_data_at_closure(HostConfig& config) {
  std::vector<RemovingClosure> kept;
  for (StorageConfig& storage : config.storages) {
    // A storage whose "volume" was given as a plain name has null properties and thus no policy to
    // change.
    if (!storage.volume_properties.is_object()) continue;
    auto policy = storage.volume_properties.find("on_closure");
    if (policy == storage.volume_properties.end() || !policy->is_string()) continue;
    const auto& text = policy->get_ref<const std::string&>();
    // Any other policy is left alone. As the two removing ones are overwritten, a second call on
    // the same configuration returns an empty list.
    if (text != "drop_db" && text != "drop_series") continue;
    // Recorded before the overwrite that follows, because `text` refers into the very value being
    // replaced.
    kept.push_back({storage.name, text});
    *policy = "do_nothing";
  }
  return kept;
}

HostConfig default_host_config(std::string url, const InfluxAccount& account) {
  HostConfig config = default_host_config(std::move(url));
  Json secrets = {{"username", account.username}, {"password", account.password}};
  // front() relies on the default configuration holding one volume and one storage. Both get the
  // account here, while give_account adds it to volumes only.
  config.volumes.front().properties["private"] = secrets;
  config.storages.front().volume_properties["private"] = secrets;
  return config;
}

Result<std::optional<InfluxAccount>> account_from_environment(const Environment& environment) {
  auto username = environment("ORMIX_INFLUX_USERNAME");
  auto password = environment("ORMIX_INFLUX_PASSWORD");
  // With process_environment an empty value reads as unset, so a username beside an empty password
  // is refused as well.
  if (username.has_value() != password.has_value()) {
    return fail("ORMIX_INFLUX_USERNAME and ORMIX_INFLUX_PASSWORD must be set together (or "
                "neither)");
  }
  // Past the check above, a missing username means a missing password too, and a present one means
  // that both can be dereferenced.
  if (!username) return std::nullopt;
  return InfluxAccount{std::move(*username), std::move(*password)};
}

std::vector<std::string> give_account(HostConfig& config, const InfluxAccount& account) {
  std::vector<std::string> given;
  for (VolumeConfig& volume : config.volumes) {
    // (A "private" that is no object is the plug-in's to refuse.)
    auto secrets_member = volume.properties.find("private");
    if (has_account(volume.properties) ||
        (secrets_member != volume.properties.end() && !secrets_member->is_object())) {
      continue;
    }
    // Indexing creates a null "private" where there was none. One that was already an object keeps
    // its other members and gains these two.
    Json& secrets = volume.properties["private"];
    if (secrets.is_null()) secrets = Json::object();
    secrets["username"] = account.username;
    secrets["password"] = account.password;
    given.push_back(volume.name);
  }
  HiddenText password{account.password, "${ORMIX_INFLUX_PASSWORD}"};
  // The password is listed only if some volume received it. If the file already refers to
  // ${ORMIX_INFLUX_PASSWORD} with the same value, expand_string has recorded an equal entry, and a
  // second one is not added.
  if (!given.empty() &&
      std::ranges::find(config.from_environment, password) == config.from_environment.end()) {
    config.from_environment.push_back(std::move(password));
  }
  return given;
}

Result<HostConfig> default_host_config_from_environment() {
  auto account = account_from_environment();
  if (!account) return std::unexpected(account.error());
  if (!*account) return default_host_config(default_influx_url());
  HostConfig config = default_host_config(default_influx_url(), **account);
  // No search for a duplicate is needed, as the default configuration is built without expanding
  // any references.
  config.from_environment.push_back({(*account)->password, "${ORMIX_INFLUX_PASSWORD}"});
  return config;
}

std::string default_influx_url() {
  const char* url = std::getenv("ORMIX_INFLUX_URL");
  // An empty variable falls back to the default URL, the same rule process_environment applies.
  return url && *url ? std::string(url) : std::string(kDefaultInfluxUrl);
}

}  // namespace ormix::host
