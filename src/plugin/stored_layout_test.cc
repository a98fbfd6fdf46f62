// Tests of the stored layout's rows and conditions, as the statements send them.
#include "plugin/stored_layout.h"

#include <string>

#include <gtest/gtest.h>

namespace ormix::plugin {
namespace {

// Each condition and row selection, as InfluxQL.
TEST(StoredLayoutTest, ConditionsAndRowSelections) {
  const struct {
    const char* name;
    std::string built;
    std::string expected;
  } cases[] = {
      {"own points", own_points_condition(), R"(("kind"='PUT' OR "kind"='DEL'))"},
      {"own puts", own_puts_condition(), R"("kind"='PUT')"},
      {"complete puts", complete_put_condition(),
       R"("timestamp" =~ /(?:)/ AND "encoding_prefix" >= 0 AND "encoding_suffix" =~ /(?:)/ )"
       R"(AND ("base64" = true OR "base64" = false) AND "value" =~ /(?:)/)"},
      {"points", influx::select_list<OrmixPoint>(),
       R"("kind"::tag, "timestamp"::string, "encoding_prefix"::integer, )"
       R"("encoding_suffix"::string, "base64"::boolean, "value"::string)"},
      {"entries", influx::select_list<EntryRow>(), R"("kind"::tag, "timestamp"::string)"},
      {"deletion times", influx::select_list<TimestampRow>(), R"("timestamp"::string)"},
      {"kinds", influx::select_list<KindRow>(), R"("kind"::tag)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }
}

// The names that no configured field may take are exactly the columns of a stored put, so that
// a column added to the layout is also kept from `numeric_field`.
TEST(StoredLayoutTest, OwnNamesAreTheColumnsOfAPut) {
  std::string columns;
  for (std::string_view name : kOwnNames) {
    if (!columns.empty()) columns += ", ";
    columns.append("\"").append(name).append("\"");
  }
  std::string selected = influx::select_list<OrmixPoint>();
  for (const char* type : {"::tag", "::string", "::integer", "::boolean"}) {
    for (auto at = selected.find(type); at != std::string::npos; at = selected.find(type)) {
      selected.erase(at, std::string_view(type).size());
    }
  }
  EXPECT_EQ(selected, columns);
  EXPECT_EQ(kOwnNames.front(), kKindTag);
}

}  // namespace
}  // namespace ormix::plugin
