// Selector-to-InfluxQL translation and the way back from measurement names to keys.
#include "plugin/translate.h"

#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "model/text.h"
#include "model/timestamp.h"
#include "plugin/stored_layout.h"

namespace ormix::plugin {

namespace {

// Characters that RE2 reads as operators outside a wildcard. `*` is not here: in a key
// expression it only ever stands in a wildcard.
constexpr std::string_view kRegexOperators = "\\.+()[]{}|^$?";

// Appends the characters of one chunk that is not `**`: `*` (a whole chunk) is one or more
// characters but `/`, `$*` any run of them, and the rest is the chunk's text, escaped.
void append_chunk(std::string& out, std::string_view chunk) {
  if (chunk == "*") {
    out += "[^\\/]+";
    return;
  }
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '$' && i + 1 < chunk.size() && chunk[i + 1] == '*') {
      ++i;
      out += "[^\\/]*";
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

// Appends the regular expression of one key expression, chunk by chunk. Between chunks stands
// "\/" (the InfluxQL lexer ends the literal at a bare slash and reads "\/" as "/"); `**`
// stands for no chunk or any run of them, slashes included, so it takes over the slash on one
// side of it.
void append_pattern(std::string& out, std::string_view expr) {
  bool first = true;
  bool after_any = false;  // the last chunk was `**`, which took the slash after it
  while (true) {
    const std::size_t slash = expr.find('/');
    const std::string_view chunk = expr.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (chunk == "**") {
      if (first && last) {
        out += ".*";
      } else if (first) {
        out += "(?:.+\\/)?";
      } else if (last) {
        out += "(?:\\/.+)?";
      } else {
        out += "\\/(?:.+\\/)?";
      }
      after_any = true;
    } else {
      if (!first && !after_any) out += "\\/";
      append_chunk(out, chunk);
      after_any = false;
    }
    if (last) break;
    first = false;
    expr.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string path_exprs_to_influx_regex(std::span<const keyexpr> exprs) {
  std::string out;
  if (!exprs.empty()) out.reserve(2 * exprs.front().as_str().size());
  out += "/^";
  // Alternatives are grouped, so that the anchors hold for each of them
  if (exprs.size() > 1) out += "(?:";
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (i > 0) out += '|';
    append_pattern(out, exprs[i].as_str());
  }
  if (exprs.size() > 1) out += ')';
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

Result<std::string> clauses_from_selector(const Selector& selector, bool complete_only) {
  auto range = time_range(selector);
  if (!range) return forward_error(range);

  std::string clause;
  clause.reserve(256);
  clause.append("WHERE ").append(own_puts_condition());
  if (complete_only) clause.append(" AND ").append(complete_put_condition());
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
