// JSON lines of the tool's output.
#include "host/output.h"

#include "host/cli.h"
#include "model/base64.h"
#include "model/text.h"
#include "model/value.h"

namespace ormix::host {

// Writes the tool's JSON lines and parses one kind of them back. The writers build a Json object
// and end in json_line, so the form of a line is settled in one place. reply_line asks the UTF-8
// check whether a payload can stand as text or needs base64, and the member it picks tells the
// reader which it was. read_point_line goes the other way: it parses under a nesting limit, then
// checks key, timestamp, encoding and payload in that order, and the first failure becomes the
// result. The functions share no state.
bool is_utf8(std::span<const std::uint8_t> bytes) {
  return ormix::is_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string json_line(const Json& value) {
  // Indent -1 puts no line breaks between members, and a newline inside a string is escaped, so
  // the text stays on one line. With ensure_ascii false, valid UTF-8 passes unescaped. The default
  // error handler would throw on a bad byte.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string reply_line(const Sample& sample) {
  Json line = Json::object();
  line["key"] = std::string(sample.key_expr.as_str());
  // A null keeps the member in place, but such a line cannot be imported: string_member refuses
  // null.
  line["timestamp"] = sample.timestamp ? Json(sample.timestamp->to_string()) : Json(nullptr);
  line["encoding"] = Json{{"prefix", to_u8(sample.value.encoding.prefix())},
                          {"suffix", std::string(sample.value.encoding.suffix())}};
  // The slices are joined before the check, so a character split between two slices is still
  // judged whole.
  ContiguousBytes payload = sample.value.payload.contiguous();
  if (is_utf8(payload.bytes())) {
    line["value"] = std::string(payload.as_string_view());
  } else {
    // As a plain string these bytes would lose their values to U+FFFD in json_line. Bytes 00 ff 10
    // become "AP8Q" instead.
    line["value_base64"] = base64_encode(payload.bytes());
  }
  return json_line(line);
}

namespace {

// How deep an imported line's arrays and objects may nest: export's lines nest 2 levels, and
// deeper values are refused while they are read, before they are built.
constexpr int kMaxLineNesting = 8;

// The member `name` of `line` as a string.
Result<std::string> string_member(const Json& line, std::string_view name, std::string_view shown) {
  // `name` is looked up, while `shown` is the path put in messages, such as "encoding.suffix" for
  // the nested "suffix".
  auto member = line.find(name);
  if (member == line.end()) return fail("`{}` is missing", shown);
  if (!member->is_string()) {
    return fail("`{}` must be a string, not {}", shown, member->type_name());
  }
  return member->get<std::string>();
}

// The encoding of `line`: {"prefix": N, "suffix": S}.
Result<Encoding> read_encoding(const Json& line) {
  auto encoding = line.find("encoding");
  if (encoding == line.end()) return fail("`encoding` is missing");
  if (!encoding->is_object()) {
    return fail("`encoding` must be an object, not {}", encoding->type_name());
  }
  auto prefix = encoding->find("prefix");
  if (prefix == encoding->end()) return fail("`encoding.prefix` is missing");
  const auto refuse = [&prefix] {
    return fail("`encoding.prefix` must be a known encoding's number (0 to 20), not {}",
                prefix->dump());
  };
  // This must precede get, which would wrap a negative number or throw on a string, outside the
  // try of read_point_line. The parser holds -1 as signed and 5.0 as a float, so both are refused
  // here.
  if (!prefix->is_number_unsigned()) return refuse();
  auto known = known_encoding_from_u64(prefix->get<std::uint64_t>());
  if (!known) return refuse();
  auto suffix = string_member(*encoding, "suffix", "encoding.suffix");
  if (!suffix) return std::unexpected(suffix.error());
  return suffix->empty() ? Encoding(*known) : Encoding(*known, std::move(*suffix));
}

// The payload of `line`: "value" as its bytes, or "value_base64" decoded.
Result<ZBuf> read_payload(const Json& line) {
  // Presence is settled before type: `"value":null` counts as present and fails as a wrong type,
  // not as missing.
  const bool text = line.contains("value");
  const bool base64 = line.contains("value_base64");
  if (text && base64) return fail("`value` and `value_base64` exclude each other");
  if (!text && !base64) return fail("`value` (or `value_base64`) is missing");
  if (text) {
    auto value = string_member(line, "value", "value");
    if (!value) return std::unexpected(value.error());
    return ZBuf::from_string(*value);
  }
  auto encoded = string_member(line, "value_base64", "value_base64");
  if (!encoded) return std::unexpected(encoded.error());
  auto bytes = base64_decode(*encoded);
  if (!bytes) return fail("`value_base64` is not base64: {}", bytes.error().message());
  return ZBuf(std::move(*bytes));
}

}  // namespace

Result<Sample> read_point_line(std::string_view text, const ID& clock_id) {
  bool too_deep = false;
  // The outermost value opens at depth 0, so eight levels have depths 0 to 7 and the ninth, at
  // depth 8, sets the flag. Returning false only discards values; the parser still reads on to the
  // end of the text.
  auto limit_nesting = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxLineNesting) too_deep = true;
    return !too_deep;
  };
  Json line;
  try {
    line = Json::parse(text, limit_nesting);
  } catch (const Json::parse_error& e) {
    // Text can nest too deep and then also break off, as nine "[" alone do; the depth is reported
    // rather than the later syntax error.
    if (too_deep)
      return fail("not JSON of export: it nests deeper than {} levels", kMaxLineNesting);
    std::string what = e.what();
    // Without nlohmann's "[json.exception...] parse error at line 1, " head
    if (auto column = what.find("column "); column != std::string::npos) what.erase(0, column);
    return fail("not JSON: {}", what);
  } catch (const std::exception& e) {
    // Some input fails with another exception than parse_error: the number 1e999 raises
    // out_of_range.
    return fail("not JSON: {}", e.what());
  }
  // Well-formed text that is too deep parses without an exception. This comes before the type
  // check because the discarded result no longer shows what the line held.
  if (too_deep) return fail("not JSON of export: it nests deeper than {} levels", kMaxLineNesting);
  if (!line.is_object()) return fail("not a JSON object but {}", line.type_name());

  auto key_text = string_member(line, "key", "key");
  if (!key_text) return std::unexpected(key_text.error());
  auto key = KeyExpr::try_from(*key_text);
  if (!key) return fail("`key` is no valid key: {}", key.error().message());
  if (key->as_str().find('*') != std::string_view::npos) {
    return fail("the key `{}` holds wildcards; a point is stored on one key", key->as_str());
  }
  auto timestamp_text = string_member(line, "timestamp", "timestamp");
  if (!timestamp_text) return std::unexpected(timestamp_text.error());
  auto timestamp = parse_given_timestamp(*timestamp_text);
  if (!timestamp) {
    return fail("`timestamp` `{}` cannot be read: {}", *timestamp_text,
                timestamp.error().message());
  }
  auto encoding = read_encoding(line);
  if (!encoding) return std::unexpected(encoding.error());
  auto payload = read_payload(line);
  if (!payload) return std::unexpected(payload.error());
  // `clock_id` only fills a gap: a timestamp that names its own ID keeps it.
  return Sample{.key_expr = std::move(*key),
                .value = Value(std::move(*payload), std::move(*encoding)),
                .timestamp = timestamp->with_id(clock_id)};
}

std::string entry_line(std::string_view storage, const OwnedKeyExpr& key,
                       const Timestamp& timestamp) {
  // A braced list whose elements are all pairs headed by a string becomes an object, not an array;
  // the other writers below rely on this too.
  return json_line(Json{{"storage", std::string(storage)},
                        {"key", std::string(key.as_str())},
                        {"timestamp", timestamp.to_string()}});
}

std::string outcome_name(InsertionOutcome outcome) {
  switch (outcome) {
    case InsertionOutcome::Outdated: return "Outdated";
    case InsertionOutcome::Inserted: return "Inserted";
    case InsertionOutcome::Deleted: return "Deleted";
  }
  // Reached by a value that no enumerator names, since the switch has no default: 2 gives
  // "Unknown(2)".
  return fmt::format("Unknown({})", static_cast<int>(outcome));
}

std::string outcome_line(std::string_view storage, InsertionOutcome outcome) {
  return json_line(Json{{"storage", std::string(storage)}, {"outcome", outcome_name(outcome)}});
}

std::string purged_line(std::string_view storage, const OwnedKeyExpr& key) {
  return json_line(Json{{"storage", std::string(storage)}, {"key", std::string(key.as_str())}});
}

std::string outcome_line(std::string_view storage, InsertionOutcome outcome, std::string_view key) {
  return json_line(Json{{"storage", std::string(storage)},
                        {"key", std::string(key)},
                        {"outcome", outcome_name(outcome)}});
}

}  // namespace ormix::host
