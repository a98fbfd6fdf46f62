// Selector-to-InfluxQL translation and the way back from measurement names to keys.
#include "plugin/translate.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "model/text.h"
#include "model/timestamp.h"
#include "plugin/statements.h"

namespace ormix::plugin {

namespace {

// Characters that RE2 reads as operators outside a wildcard. `*` is not here: in a key
// expression it only ever stands in a wildcard.
constexpr std::string_view kRegexOperators = "\\.+()[]{}|^$?";

// Appends the regular expression of one key expression.
void append_pattern(std::string& out, std::string_view expr) {
  for (std::size_t i = 0; i < expr.size(); ++i) {
    const char c = expr[i];
    if (c == '*' || (c == '$' && i + 1 < expr.size() && expr[i + 1] == '*')) {
      // `*`, `**` and `$*`: any run of characters.
      if (i + 1 < expr.size() && expr[i + 1] == '*') ++i;
      out += ".*";
    } else if (c == '/') {
      // The InfluxQL lexer ends the literal at a bare slash and reads "\/" as "/".
      out += "\\/";
    } else if (c == '\n') {
      // The lexer refuses a line feed inside the literal; RE2 reads "\n" as one.
      out += "\\n";
    } else if (kRegexOperators.find(c) != std::string_view::npos) {
      // Every other backslash passes the lexer unchanged, so RE2 sees the escape.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string path_exprs_to_influx_regex(std::span<const keyexpr> exprs) {
  std::string out;
  if (!exprs.empty()) out.reserve(2 * exprs.front().as_str().size());
  out += "/^";
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (i > 0) out += '|';
    append_pattern(out, exprs[i].as_str());
  }
  out += "$/";
  return out;
}

const std::string& INFLUX_REGEX_ALL() {
  static const std::string all = [] {
    const keyexpr every = keyexpr::from_str_unchecked("**");
    return path_exprs_to_influx_regex(std::span(&every, 1));
  }();
  return all;
}

void write_timeexpr(std::string& out, const TimeExpr& time) {
  if (const auto* fixed = std::get_if<TimeExpr::Fixed>(&time.value)) {
    out += '\'';
    out += format_rfc3339(fixed->secs, fixed->nanos, false);
    out += '\'';
    return;
  }
  const double offset = std::get<TimeExpr::Now>(time.value).offset_secs;
  const double magnitude = std::fabs(offset);
  out += "now()";
  out += std::signbit(offset) ? '-' : '+';
  if (std::trunc(magnitude) == magnitude) {
    append_shortest(out, magnitude);
    out += 's';
  } else {
    append_shortest(out, std::round(magnitude * 1e9));
    out += "ns";
  }
}

Result<std::string> clauses_from_selector(const Selector& selector) {
  auto range = time_range(selector);
  if (!range) return std::unexpected(std::move(range.error()));

  std::string clause;
  clause.reserve(256);
  // Unquoted, as the plug-in has always written it: the same name to the server.
  clause.append("WHERE ").append(KIND_TAG).append("!='").append(DELETE_KIND).append("'");
  if (!*range) {
    clause += " ORDER BY time DESC LIMIT 1";
    return clause;
  }
  const auto append_bound = [&clause](const TimeBound& bound, const char* inclusive,
                                      const char* exclusive) {
    if (bound.kind == TimeBound::Kind::Unbounded) return;
    clause += bound.kind == TimeBound::Kind::Inclusive ? inclusive : exclusive;
    write_timeexpr(clause, bound.expr);
  };
  append_bound((*range)->start, " AND time >= ", " AND time > ");
  append_bound((*range)->end, " AND time <= ", " AND time < ");
  return clause;
}

Result<OwnedKeyExpr> keyexpr_from_serie(const std::optional<OwnedKeyExpr>& strip_prefix,
                                        std::string_view name) {
  if (!strip_prefix) return OwnedKeyExpr::try_from(std::string(name));
  std::string text;
  text.reserve(strip_prefix->as_str().size() + 1 + name.size());
  text += strip_prefix->as_str();
  text += '/';
  text += name;
  canonize(text);
  return OwnedKeyExpr::try_from(std::move(text));
}

}  // namespace ormix::plugin
