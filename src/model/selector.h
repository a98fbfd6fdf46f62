// Selectors: the key expression and parameters of a query, and the lookups of the `_time`
// (time range) and boolean parameters in them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/error.h"
#include "model/keyexpr.h"
#include "model/time_range.h"

namespace ormix {

// What a query selects: a key expression and a parameters text (possibly empty) in
// application/x-www-form-urlencoded form, such as "_time=[now(-1h)..]&_anyke". An immutable
// value, cheap to copy (the key expression's text is shared).
class Selector {
 public:
  Selector(KeyExpr key_expr, std::string parameters = {})
      : key_expr_(std::move(key_expr)), parameters_(std::move(parameters)) {}

  // Reads "<key expression>[?<parameters>]": the text up to the first "?" must be a valid key
  // expression (which cannot hold a "?"), the rest is taken as the parameters unchanged.
  static Result<Selector> parse(std::string_view text);

  const KeyExpr& key_expr() const { return key_expr_; }
  const std::string& parameters() const { return parameters_; }

  // The display form: the key expression, then "?" and the parameters when there are any
  // (demo/**?_time=[now(-1h)..]).
  std::string to_string() const;

 private:
  KeyExpr key_expr_;
  std::string parameters_;
};

// The (name, value) pairs of a parameters text, in order, read as
// application/x-www-form-urlencoded data: pairs separated by "&" (empty ones skipped), each
// split at its first "=" (the value is empty without one), "+" read as a blank and %XX
// sequences decoded in both name and value (a "%" that does not start one stays as it is).
// Any byte string is accepted; names and values may hold any bytes.
Result<std::vector<std::pair<std::string, std::string>>> parameter_pairs(std::string_view text);

// The time range of the `_time` parameter of `s`: nothing when there is none; fails with
// "Duplicated parameter `_time` detected." when there are two, or with the error of reading the
// range (see TimeRange::parse).
Result<std::optional<TimeRange>> time_range(const Selector& s);

// For each of `names`, whether the parameter is set: false when absent, true when present
// unless its value is exactly "false" (an empty value is true). Fails with
// "Duplicated parameter `<name>` detected." when one of `names` occurs twice.
Result<std::vector<bool>> get_bools(const Selector& s, std::span<const std::string_view> names);

}  // namespace ormix

template <>
struct fmt::formatter<ormix::Selector> : fmt::formatter<std::string_view> {
  auto format(const ormix::Selector& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};
