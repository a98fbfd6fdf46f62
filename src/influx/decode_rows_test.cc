// The pairing of an answer's columns with a row type's, which both checks of a statement
// result take, and the class of a row after its nulls.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "influx/decode_internal.h"

namespace ormix::influx::detail {
namespace {

// The order in `columns` fixes the slot indices that the tests below count with: kind is 0, value
// 1 and flag 2. Only kind is a tag.
struct Row {
  std::string kind;
  std::string value;
  bool flag = false;
  static constexpr auto columns = std::tuple{
      tag_column("kind", &Row::kind), column("value", &Row::value), column("flag", &Row::flag)};
};

// `duplicate` is an index into the answer's columns and `missing` one into the slots, and both
// tell the first case only. In "named twice", kind repeats at answer column 2 and value at 4, so 2
// is expected.
TEST(PairColumnsTest, PairsEachAnswerColumnWithItsSlot) {
  struct {
    const char* name;
    std::vector<std::string_view> columns;
    std::vector<int> positions;
    std::optional<std::size_t> duplicate;
    std::optional<std::size_t> missing;
  } cases[] = {
      {"in order", {"kind", "value", "flag"}, {0, 1, 2}, {}, {}},
      {"other order, other columns",
       {"time", "flag", "x", "kind", "value"},
       {-1, 2, -1, 0, 1},
       {},
       {}},
      {"one missing", {"time", "kind", "flag"}, {-1, 0, 2}, {}, 1},
      {"all missing", {"time"}, {-1}, {}, 0},
      {"none", {}, {}, {}, 0},
      {"named twice", {"kind", "value", "kind", "flag", "value"}, {0, 1, 0, 2, 1}, 2, {}},
      {"named twice and one missing", {"value", "value"}, {1, 1}, 1, 0},
      {"names differ in case", {"Kind", "value", "flag"}, {-1, 1, 2}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> positions = {7};  // appended to
    const ColumnPairing pairing = pair_columns(c.columns, column_slots<Row>, positions);
    // The 7 put in beforehand must still stand ahead of the new positions.
    std::vector<int> expected = {7};
    expected.insert(expected.end(), c.positions.begin(), c.positions.end());
    EXPECT_EQ(positions, expected);
    EXPECT_EQ(pairing.duplicate, c.duplicate);
    EXPECT_EQ(pairing.missing, c.missing);
    // Columns that the row type does not name get position -1 and leave the pairing exact, as in
    // "other order, other columns".
    EXPECT_EQ(pairing.exact(), !c.duplicate && !c.missing);
  }
}

// Bit i of a mask stands for slot i, not for the answer's column i. A null tag outweighs null
// fields: 0b110 is Incomplete, but 0b111 is Foreign.
TEST(RowClassTest, NullsInATagMakeARowForeign) {
  struct {
    const char* name;
    ColumnMask null_slots;
    RowClass row_class;
  } cases[] = {
      {"no null", 0, RowClass::Complete},
      {"a field null", 0b010, RowClass::Incomplete},
      {"all fields null", 0b110, RowClass::Incomplete},
      {"the tag null", 0b001, RowClass::Foreign},
      {"everything null", 0b111, RowClass::Foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_class(c.null_slots, column_slots<Row>), c.row_class);
  }
}

}  // namespace
}  // namespace ormix::influx::detail
