// The conditions of the stored layout.
#include "plugin/stored_layout.h"

#include <fmt/format.h>

namespace ormix::plugin {

std::string own_points_condition() {
  // The outer parentheses keep the OR whole when a statement joins this condition to others with
  // AND, which binds tighter.
  return fmt::format("(\"{0}\"='{1}' OR \"{0}\"='{2}')", kKindTag, kPutKind, kDeleteKind);
}

std::string own_puts_condition() { return fmt::format("\"{}\"='{}'", kKindTag, kPutKind); }

std::string complete_put_condition() {
  // `{3}` is compared twice so that true and false both pass, while a null meets neither.
  return fmt::format(
      "\"{0}\" =~ /(?:)/ AND \"{1}\" >= 0 AND \"{2}\" =~ /(?:)/ AND (\"{3}\" = true OR \"{3}\" = "
      "false) AND \"{4}\" =~ /(?:)/",
      kTimestampField, kEncodingPrefixField, kEncodingSuffixField, kBase64Field, kValueField);
}

}  // namespace ormix::plugin
