// Fuzz entry point of the selector-to-InfluxQL translation. The input is a selector text
// ("<key expression>?<parameters>"); its first eight bytes are also read as a now() offset and
// the whole input as a measurement name. Checks that nothing crashes, that every measurement
// pattern is one well-formed InfluxQL regular-expression literal, and that the pattern of a key
// (an expression without wildcards) matches that key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/translate.h"

namespace {

using namespace ormix;
using namespace ormix::plugin;

void check(bool ok) {
  if (!ok) std::abort();
}

// What the InfluxQL lexer hands to the regular-expression engine for `literal`: the text
// between the slashes, with "\/" read as "/" and every other backslash kept. Fails (none) when
// the literal would end before its last character or holds a line feed.
std::optional<std::string> lex_regex_literal(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '/' || literal.back() != '/') return std::nullopt;
  std::string body;
  for (std::size_t i = 1; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '/') {
      if (i + 1 != literal.size()) return std::nullopt;
      return body;
    }
    if (c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < literal.size() && literal[i + 1] == '/') {
      body += '/';
      ++i;
    } else {
      body += c;
    }
  }
  return std::nullopt;
}

void check_pattern(std::span<const keyexpr> exprs) {
  const std::string literal = path_exprs_to_influx_regex(exprs);
  const auto body = lex_regex_literal(literal);
  check(body.has_value());
  // A single key (short enough for std::regex's recursion) selects its own measurement.
  if (exprs.size() != 1 || exprs[0].as_str().find('*') != std::string_view::npos ||
      exprs[0].as_str().size() > 200) {
    return;
  }
  const std::string key(exprs[0].as_str());
  try {
    check(std::regex_match(key, std::regex(*body)));
  } catch (const std::regex_error&) {
    check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto selector = Selector::parse(text)) {
    const keyexpr ke = selector->key_expr().borrow();
    check_pattern(std::span(&ke, 1));
    const auto prefix = OwnedKeyExpr::from_str_unchecked("demo/example");
    const std::vector<keyexpr> relative = strip_prefix(ke, prefix);
    if (!relative.empty()) check_pattern(relative);
    if (auto clause = clauses_from_selector(*selector)) {
      check(clause->starts_with("WHERE \"kind\"='PUT'"));
    }
  }

  if (size >= sizeof(double)) {
    double offset;
    std::memcpy(&offset, data, sizeof offset);
    std::string out;
    write_timeexpr(out, TimeExpr{TimeExpr::Now{offset}});
    check(out.starts_with("now()"));
  }

  const std::optional<OwnedKeyExpr> none;
  const std::optional<OwnedKeyExpr> prefix = OwnedKeyExpr::from_str_unchecked("demo/example");
  if (auto key = keyexpr_from_serie(none, text)) check(key->as_str() == text);
  if (auto key = keyexpr_from_serie(prefix, text)) check(key->as_str().starts_with("demo/"));
  return 0;
}
