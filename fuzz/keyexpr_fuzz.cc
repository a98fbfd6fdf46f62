// Key expressions on arbitrary bytes: the input is two texts separated by the first newline.
// Validation, canonical form and the relations must never crash nor hang, and must keep their
// invariants: canonize never lengthens and is idempotent, valid texts are canonical already,
// intersects is symmetric, includes implies intersects, and every remainder of strip_prefix is
// valid. The relations also run on unchecked invalid text, where only termination is asked.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "model/keyexpr.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Validates and canonises `text`; returns the valid form to match with (the canonical one when
// canonising made the text valid), or nothing.
std::optional<std::string> exercise_one(std::string_view text) {
  const bool valid = ormix::keyexpr::try_from(text).has_value();
  std::string canonical(text);
  ormix::canonize(canonical);
  check(canonical.size() <= text.size());
  if (valid) check(canonical == text);
  std::string again = canonical;
  ormix::canonize(again);
  check(again == canonical);
  if (ormix::keyexpr::try_from(canonical).has_value()) return canonical;
  return std::nullopt;
}

void exercise_pair(ormix::keyexpr a, ormix::keyexpr b) {
  const bool ab = ormix::intersects(a, b);
  check(ab == ormix::intersects(b, a));
  if (ormix::includes(a, b)) check(ab);
  if (ormix::includes(b, a)) check(ab);
  check(ormix::includes(a, a) && ormix::intersects(a, a));
  for (ormix::keyexpr rest : ormix::strip_prefix(a, b)) {
    check(ormix::keyexpr::try_from(rest.as_str()).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view first = input.substr(0, newline);
  const std::string_view second =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const auto a = exercise_one(first);
  const auto b = exercise_one(second);
  if (a && b) {
    exercise_pair(ormix::keyexpr::from_str_unchecked(*a), ormix::keyexpr::from_str_unchecked(*b));
    exercise_pair(ormix::keyexpr::from_str_unchecked(*b), ormix::keyexpr::from_str_unchecked(*a));
  }
  // Misused on invalid text, the relations still end.
  const auto raw_a = ormix::keyexpr::from_str_unchecked(first);
  const auto raw_b = ormix::keyexpr::from_str_unchecked(second);
  (void)ormix::intersects(raw_a, raw_b);
  (void)ormix::includes(raw_a, raw_b);
  (void)ormix::strip_prefix(raw_a, raw_b);
  return 0;
}
