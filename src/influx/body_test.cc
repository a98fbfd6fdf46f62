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

// A body grown large by doubling gives the room beyond its bytes and the spare ones back,
// keeping its bytes in place; a small one, on the heap, keeps its room.
TEST(BodyTest, ShrinkGivesBackTheRoomOfALargeBody) {
  Body body;
  const std::string piece(Body::kMappedFrom + 1, 'x');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(body.append(piece.data(), piece.size()));
  const std::size_t size = body.size();
  ASSERT_GT(body.capacity(), size + size / 4);
  const char* data = body.data();
  body.shrink(64);
  EXPECT_EQ(body.data(), data);
  EXPECT_GE(body.capacity(), size + 64);
  EXPECT_LE(body.capacity(), size + 64 + 4096);
  for (std::size_t i = 0; i < size; i += 4096) ASSERT_EQ(body.data()[i], 'x');
  ASSERT_TRUE(body.append("y", 1));
  EXPECT_EQ(body.view().back(), 'y');

  Body small(std::string_view("small"));
  ASSERT_TRUE(small.reserve(1000));
  small.shrink(0);
  EXPECT_GE(small.capacity(), 1000u);
  EXPECT_EQ(small.view(), "small");
}

}  // namespace
}  // namespace ormix::influx
