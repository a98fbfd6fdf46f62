#include "influx/body.h"

#include <string>

#include <gtest/gtest.h>

namespace ormix::influx {
namespace {

// Appending in small pieces across the heap and the mapped sizes keeps every byte, leaves
// readable room after the data, and moves hand the memory over whole.
TEST(BodyTest, GrowsFromTheHeapIntoMappedMemoryKeepingItsBytes) {
  Body body;
  EXPECT_TRUE(body.empty());
  std::string expected;
  const std::size_t total = 3 * Body::kMappedFrom + 12345;
  for (std::size_t i = 0; expected.size() < total; ++i) {
    std::string piece(1 + i % 4000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(body.append(piece.data(), piece.size()));
    expected += piece;
  }
  ASSERT_EQ(body.view(), expected);
  ASSERT_TRUE(body.reserve(body.size() + 64));
  EXPECT_GE(body.capacity(), body.size() + 64);
  for (std::size_t i = body.size(); i < body.size() + 64; ++i) EXPECT_EQ(body.data()[i], 0);

  const char* data = body.data();
  Body moved(std::move(body));
  EXPECT_EQ(moved.data(), data);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(body.data(), nullptr);
  Body assigned(std::string_view("small"));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), expected);
}

TEST(BodyTest, SmallBodiesAndEmptyOnes) {
  Body copy(std::string_view("{\"results\":[]}"));
  EXPECT_EQ(copy.view(), "{\"results\":[]}");
  EXPECT_LT(copy.capacity(), Body::kMappedFrom);
  Body empty(std::string_view(""));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.reserve(64));
  EXPECT_GE(empty.capacity(), 64u);
  EXPECT_TRUE(empty.append("", 0));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace ormix::influx
