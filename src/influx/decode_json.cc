// The JSON helpers of answer decoding: messages that name a value, unescaping, and the check
// of any JSON value.
#include <fmt/format.h>

#include "influx/decode_internal.h"

namespace ormix::influx::detail {

namespace {

// Longest piece of the answer quoted in a message.
constexpr std::size_t kShownBytes = 100;

// `text`, cut after kShownBytes bytes (at a character boundary) with "..." appended.
std::string_view shown(std::string_view text, std::string& storage) {
  // A text of up to 100 bytes comes back as it is and `storage` stays untouched; a longer one
  // comes back as a view into `storage`, which must therefore outlive the result.
  if (text.size() <= kShownBytes) return text;
  // `text[cut]` is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx), the
  // cut moves back, so that no character is split: a two-byte character at bytes 99 and 100 moves
  // the cut from 100 to 99 and is dropped whole.
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  storage.assign(text.substr(0, cut)).append("...");
  return storage;
}

}  // namespace

std::string reader_message(simdjson::error_code code) { return simdjson::error_message(code); }

std::string_view type_name(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "boolean";
    case od::json_type::null: return "null";
  }
  return "value";
}

// Only numbers and booleans are quoted, as in "number `-5`"; other kinds give the bare kind name.
// Reading the raw token does not consume `value`.
std::string describe(od::value& value, od::json_type type) {
  if (type != od::json_type::number && type != od::json_type::boolean) {
    return std::string(type_name(type));
  }
  std::string_view token = value.raw_json_token();
  // simdjson's raw token runs on to the next token, so white space after the number or boolean has
  // to be trimmed before quoting.
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  std::string storage;
  return fmt::format("{} `{}`", type_name(type), shown(token, storage));
}

std::string quoted_name(std::string_view name) {
  std::string storage;
  return fmt::format("`{}`", shown(name, storage));
}

simdjson::error_code unescape_escaped(const od::parser& parser, od::raw_json_string raw,
                                      std::string_view quoted, std::string& out) {
  // The unescaped text is never longer than the quoted one; the unescaping may write up to
  // SIMDJSON_PADDING bytes past its end.
  simdjson::error_code code = simdjson::SUCCESS;
  out.resize_and_overwrite(quoted.size() + simdjson::SIMDJSON_PADDING,
                           [&](char* data, std::size_t) -> std::size_t {
                             // `end` has to be a variable, because unescape() advances it while
                             // writing.
                             auto* end = reinterpret_cast<std::uint8_t*>(data);
                             std::string_view text;
                             code = parser.unescape(raw, end).get(text);
                             // The returned length becomes the size of `out`, so a failure leaves
                             // it empty; the error itself leaves the callback through `code`.
                             return code == simdjson::SUCCESS ? text.size() : 0;
                           });
  return code;
}

simdjson::error_code check_value(const od::parser& parser, od::value value, std::size_t depth,
                                 std::string& scratch) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      // Tested before the container is entered, which bounds the recursion: at depth kMaxDepth an
      // array or object is refused, while a scalar there is still checked.
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::object object;
      if (auto e = value.get_object().get(object)) return e;
      for (auto field : object) {
        if (auto e = field.error()) return e;
        std::string_view key;
        // The key's text goes unused, but simdjson reads lazily, and a bad escape in the key shows
        // only when it is unescaped.
        if (auto e = field.value_unsafe().unescaped_key().get(key)) return e;
        if (auto e = check_value(parser, field.value_unsafe().value(), depth + 1, scratch)) {
          return e;
        }
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto element : array) {
        if (auto e = element.error()) return e;
        if (auto e = check_value(parser, element.value_unsafe(), depth + 1, scratch)) return e;
      }
      return simdjson::SUCCESS;
    }
    default: return check_scalar(parser, value, type, scratch);
  }
}

}  // namespace ormix::influx::detail
