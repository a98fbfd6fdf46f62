// Selector display and parameter lookups.
#include "model/selector.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace ormix {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kTimeParameter = "_time";

// The characters that an RFC 3986 query holds as they are.
constexpr auto kQueryChars = urls::pchars + '/' + '?';

// `text` rewritten into a valid RFC 3986 query that decodes to the same pairs as `text` does
// under the form-urlencoded rules: every byte that a query cannot hold as it is, and every "%"
// that does not start a %XX sequence, is written as a %XX sequence.
std::string to_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool escape_start = c == '%' && i + 2 < text.size() &&
                        urls::grammar::hexdig_chars(text[i + 1]) &&
                        urls::grammar::hexdig_chars(text[i + 2]);
    if (escape_start || (c != '%' && kQueryChars(c))) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// The value of the one parameter `name` of `pairs`, nothing when absent; fails when it occurs
// twice.
Result<std::optional<std::string_view>> find_unique(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  std::optional<std::string_view> value;
  for (const auto& [key, val] : pairs) {
    if (key != name) continue;
    if (value) return fail("Duplicated parameter `{}` detected.", name);
    value = val;
  }
  return value;
}

}  // namespace

Result<Selector> Selector::parse(std::string_view text) {
  auto mark = text.find('?');
  auto key = KeyExpr::try_from(std::string(text.substr(0, mark)));
  if (!key) return forward_error(key);
  std::string parameters =
      mark == std::string_view::npos ? std::string() : std::string(text.substr(mark + 1));
  return Selector(std::move(*key), std::move(parameters));
}

std::string Selector::to_string() const {
  std::string out(key_expr_.as_str());
  if (!parameters_.empty()) {
    out += '?';
    out += parameters_;
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> parameter_pairs(std::string_view text) {
  std::string query = to_query(text);
  auto params = urls::parse_query(query);
  if (!params)
    return fail("Invalid selector parameters \"{}\": {}", text, params.error().message());
  urls::encoding_opts plus_as_blank(/*space_as_plus=*/true);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto param : *params) {
    if (param.key.empty() && !param.has_value) continue;  // an empty piece
    pairs.emplace_back(param.key.decode(plus_as_blank), param.value.decode(plus_as_blank));
  }
  return pairs;
}

Result<std::optional<TimeRange>> time_range(const Selector& s) {
  auto pairs = parameter_pairs(s.parameters());
  if (!pairs) return forward_error(pairs);
  auto text = find_unique(*pairs, kTimeParameter);
  if (!text) return forward_error(text);
  if (!*text) return std::optional<TimeRange>();
  auto range = TimeRange::parse(**text);
  if (!range) return forward_error(range);
  return std::optional<TimeRange>(std::move(*range));
}

Result<std::vector<bool>> get_bools(const Selector& s, std::span<const std::string_view> names) {
  auto pairs = parameter_pairs(s.parameters());
  if (!pairs) return forward_error(pairs);
  std::vector<bool> values;
  values.reserve(names.size());
  for (std::string_view name : names) {
    auto value = find_unique(*pairs, name);
    if (!value) return forward_error(value);
    values.push_back(value->has_value() && **value != "false");
  }
  return values;
}

}  // namespace ormix
