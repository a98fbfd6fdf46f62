// The InfluxQL statements of the volume and its storages.
#include "plugin/statements.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "plugin/stored_layout.h"

namespace ormix::plugin {
namespace {

// The units of InfluxQL durations, the two-character ones before their one-character starts,
// and the nanoseconds of each.
constexpr std::array<std::string_view, 9> kUnits = {"ns", "ms", "\xC2\xB5", "u", "s",
                                                    "m",  "h",  "d",        "w"};
// Parallel to kUnits: entry i is the length of unit i, so the two arrays must change together.
// "ms" at index 1 has 1'000'000; the micro sign and "u" are the same unit and share 1'000.
constexpr std::array<std::int64_t, 9> kUnitNanos = {1,
                                                    1'000'000,
                                                    1'000,
                                                    1'000,
                                                    1'000'000'000,
                                                    60'000'000'000,
                                                    3'600'000'000'000,
                                                    86'400'000'000'000,
                                                    604'800'000'000'000};

// The size check comes first and makes the three indexes valid. The casts are needed because
// std::tolower is undefined for negative values, which a plain char can hold for bytes above 0x7F.
bool is_inf(std::string_view text) {
  return text.size() == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'i' &&
         std::tolower(static_cast<unsigned char>(text[1])) == 'n' &&
         std::tolower(static_cast<unsigned char>(text[2])) == 'f';
}

// The nanoseconds of the duration literal `text` (digits and a unit, one or more times), added
// up to at most the largest std::int64_t; none when `text` is no such literal.
std::optional<std::int64_t> literal_nanoseconds(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  // Each turn takes one run of digits and one unit off the front. For "1h30m" the first turn adds
  // 3'600'000'000'000 and the second 30 * 60'000'000'000, 5'400'000'000'000 in all.
  while (!text.empty()) {
    const std::size_t digits =
        std::ranges::find_if_not(text, [](char c) { return c >= '0' && c <= '9'; }) - text.begin();
    // Every turn must start with a digit. This refuses a sign, a space and a bare unit, and also a
    // leftover such as the "s" of "1us" once "1u" is taken.
    if (digits == 0) return std::nullopt;
    std::int64_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + digits, count);
    // from_chars leaves count at 0 when the number is out of range, so without this a huge
    // duration would add nothing.
    if (ec != std::errc()) count = kMax;  // more digits than 64 bits hold
    text.remove_prefix(digits);
    // The first entry that fits wins, so the order of kUnits matters: with "m" ahead of "ms",
    // "5ms" would be read as five minutes and a stray "s", and refused.
    auto unit =
        std::ranges::find_if(kUnits, [&](std::string_view u) { return text.starts_with(u); });
    if (unit == kUnits.end()) return std::nullopt;
    text.remove_prefix(unit->size());
    std::int64_t nanos = 0;
    // total is set anew on overflow because the add builtin stores a wrapped sum. Once at the
    // maximum it stays there: a later run adds zero or overflows again. The loop goes on all the
    // same, since a bad unit further along must still refuse the text.
    if (__builtin_mul_overflow(count, kUnitNanos[unit - kUnits.begin()], &nanos) ||
        __builtin_add_overflow(total, nanos, &total)) {
      total = kMax;
    }
  }
  return total;
}

bool is_duration_literal(std::string_view text) { return literal_nanoseconds(text).has_value(); }

// `source` (a quoted measurement or a regular expression) after the quoted policy and a dot
// when `retention_policy` is not empty.
std::string in_policy(std::string_view retention_policy, std::string source) {
  // The source is taken as finished text: callers quote a measurement themselves, while a regular
  // expression has to stay bare.
  if (retention_policy.empty()) return source;
  return quote_identifier(retention_policy) + "." + source;
}

}  // namespace

Result<InfluxqlDuration> InfluxqlDuration::parse(std::string_view text) {
  // The text is kept as written, not normalized, so "1h1h" stays "1h1h" in the statement.
  if (is_inf(text) || is_duration_literal(text)) return InfluxqlDuration(std::string(text));
  return fail(
      "'{}' is not an InfluxQL duration: digits and a unit (ns, u, \xC2\xB5, ms, s, m, h, d, w), "
      "one or more times, such as \"30d\" or \"1h30m\", or INF",
      text);
}

std::optional<std::chrono::nanoseconds> InfluxqlDuration::nanoseconds() const {
  // parse lets through only literals and INF, so no value here stands for INF.
  auto nanos = literal_nanoseconds(text_);
  if (!nanos) return std::nullopt;
  return std::chrono::nanoseconds(*nanos);
}

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";  // a raw line break ends a quoted identifier early
      continue;
    }
    // The backslash needs escaping as much as the quote: a name that ends in one would otherwise
    // escape the closing quote and swallow the rest of the statement.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string measurement_source(std::string_view retention_policy, std::string_view measurement) {
  return in_policy(retention_policy, quote_identifier(measurement));
}

std::string show_databases_statement() { return "SHOW DATABASES"; }

std::string show_users_statement() { return "SHOW USERS"; }

std::string create_database_statement(std::string_view db) {
  return "CREATE DATABASE " + quote_identifier(db);
}

std::string grant_all_statement(std::string_view db, std::string_view user) {
  return "GRANT ALL ON " + quote_identifier(db) + " TO " + quote_identifier(user);
}

std::string drop_database_statement(std::string_view db) {
  return "DROP DATABASE " + quote_identifier(db);
}

std::string drop_own_series_statement(std::string_view regex) {
  return fmt::format("DROP SERIES FROM {} WHERE {}", regex, own_points_condition());
}

std::string show_retention_policies_statement(std::string_view db) {
  return "SHOW RETENTION POLICIES ON " + quote_identifier(db);
}

std::string create_retention_policy_statement(std::string_view db, std::string_view policy,
                                              const InfluxqlDuration& duration) {
  return fmt::format("CREATE RETENTION POLICY {} ON {} DURATION {} REPLICATION 1",
                     quote_identifier(policy), quote_identifier(db), duration.text());
}

namespace {
// The newest deletion marker's timestamp field in each measurement of `source`.
std::string newest_marker_of(const std::string& source) {
  // Newest first, so LIMIT 1 keeps the newest marker. InfluxQL applies the limit to each
  // measurement separately, so a regular expression yields up to one row for each.
  return fmt::format("SELECT \"{}\" FROM {} WHERE \"{}\"='{}' ORDER BY time DESC LIMIT 1",
                     kTimestampField, source, kKindTag, kDeleteKind);
}
}  // namespace

std::string newest_markers_statement(std::string_view retention_policy, std::string_view regex) {
  return newest_marker_of(in_policy(retention_policy, std::string(regex)));
}

std::string deletion_lookup_statement(std::string_view retention_policy,
                                      std::string_view measurement) {
  return newest_marker_of(measurement_source(retention_policy, measurement));
}

std::string delete_statement_head(std::string_view measurement) {
  // The condition brings its own parentheses around its OR. Without them AND would bind tighter,
  // and the time would limit only one of the two kinds.
  return "DELETE FROM " + quote_identifier(measurement) + " WHERE " + own_points_condition() +
         " AND time < ";
}

std::string delete_before_statement(std::string_view measurement, u128 time) {
  // The comparison is strict, so a point at exactly `time` stays.
  return delete_statement_head(measurement) + to_decimal(time);
}

std::string emptiness_check_statement(std::string_view retention_policy,
                                      std::string_view measurement) {
  // Asks for puts only, so a measurement that holds nothing but deletion markers counts as empty.
  return fmt::format("SELECT \"{}\", \"{}\" FROM {} WHERE {} LIMIT 1", kKindTag, kTimestampField,
                     measurement_source(retention_policy, measurement), own_puts_condition());
}

std::string drop_markers_statement(std::string_view measurement) {
  return fmt::format("DROP SERIES FROM {} WHERE \"{}\"='{}'", quote_identifier(measurement),
                     kKindTag, kDeleteKind);
}

std::string points_query_statement(std::string_view retention_policy, std::string_view regex,
                                   std::string_view clause) {
  // `clause` brings its own WHERE keyword; no condition on the kind is added here, so a caller
  // that wants puts only has to say so in it.
  return fmt::format("SELECT {} FROM {} {}", influx::select_list<OrmixPoint>(),
                     in_policy(retention_policy, std::string(regex)), clause);
}

std::string entries_query_statement(std::string_view retention_policy, std::string_view regex) {
  return "SELECT " + influx::select_list<EntryRow>() + " FROM " +
         in_policy(retention_policy, std::string(regex)) + " WHERE " + own_points_condition();
}

}  // namespace ormix::plugin
