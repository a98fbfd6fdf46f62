// Payload buffers and values.
#include "model/value.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ormix {
namespace {

// Checks that a payload built from slices reads as one run, whatever the number, emptiness or
// bounds of the slices. Each table case pushes its slices, then compares the total length and the
// joined text. Other tests follow buffer ownership through shared and weak pointers, and the
// pairing of a payload with an encoding. This helper turns literals into the byte vectors the
// slices need.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ZBufTest, ViewsItsSlicesAsOneRun) {
  struct {
    const char* name;
    std::vector<std::string> slices;
    const char* contiguous;
  } cases[] = {
      {"no slice", {}, ""},
      {"one empty slice", {""}, ""},
      {"one slice", {"abc"}, "abc"},
      {"two slices", {"ab", "cd"}, "abcd"},
      {"several with empty ones", {"", "a", "", "bc", "d"}, "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZBuf buf;
    for (const std::string& s : c.slices) buf.push_slice(ZSlice::from_bytes(bytes(s)));
    EXPECT_EQ(buf.len(), std::string_view(c.contiguous).size());
    // An assertion that stops the test, since the loop below indexes the slices by the expected
    // count.
    ASSERT_EQ(buf.slices().size(), c.slices.size());
    for (std::size_t i = 0; i < c.slices.size(); ++i) {
      const auto slice = buf.slices()[i].bytes();
      EXPECT_EQ(std::string(slice.begin(), slice.end()), c.slices[i]);
    }
    EXPECT_EQ(buf.contiguous().as_string_view(), c.contiguous);
  }
}

TEST(ZBufTest, BuildsOneSliceFromBytes) {
  const ZBuf empty(std::vector<std::uint8_t>{});
  EXPECT_EQ(empty.slices().size(), 1u);
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.contiguous().bytes().empty());

  // The explicit length keeps the zero byte and what follows it; a view built from the bare
  // literal would end after "a".
  const ZBuf text = ZBuf::from_string(std::string_view("a\0\xff", 3));
  ASSERT_EQ(text.slices().size(), 1u);
  EXPECT_EQ(text.contiguous().as_string_view(), std::string_view("a\0\xff", 3));
}

TEST(ZBufTest, ViewsOneSliceWithoutCopyAndOutlivesThePayload) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes("0123456789"));
  ContiguousBytes single;
  ContiguousBytes joined;
  {
    ZBuf one;
    one.push_slice(ZSlice{shared, 2, 5});
    single = one.contiguous();
    // Equal addresses show that the view points into the shared buffer at offset 2 instead of at a
    // copy.
    EXPECT_EQ(single.bytes().data(), shared->data() + 2);

    ZBuf two = one;
    two.push_slice(ZSlice{shared, 8, 10});
    // Three bytes from [2, 5) plus two from [8, 10).
    EXPECT_EQ(two.len(), 5u);
    joined = two.contiguous();
  }
  std::weak_ptr<const std::vector<std::uint8_t>> weak = shared;
  // Both payloads are gone with their scope, so after this reset only the single view can still
  // own the buffer.
  shared.reset();
  EXPECT_FALSE(weak.expired());  // the single view keeps the buffer
  EXPECT_EQ(single.as_string_view(), "234");
  EXPECT_EQ(joined.as_string_view(), "23489");
  // The joined view is still alive here, so the expiry checked next also shows that it owns
  // separate bytes and holds no reference to the original.
  single = {};
  EXPECT_TRUE(weak.expired());
}

TEST(ZBufTest, ReadsOutOfRangeSlicesAsTheirPartInside) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes("abc"));
  struct {
    const char* name;
    ZSlice slice;
    const char* seen;
  } cases[] = {
      {"end past the buffer", ZSlice{shared, 1, 100}, "bc"},
      {"start past the buffer", ZSlice{shared, 7, 9}, ""},
      {"start after end", ZSlice{shared, 2, 1}, ""},
      {"no buffer", ZSlice{nullptr, 0, 4}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZBuf buf;
    buf.push_slice(c.slice);
    // A second, valid slice forces the joining path and shows that a clamped neighbour adds
    // neither bytes nor length beyond its visible part: "bc" gives "bca" and length 3.
    buf.push_slice(ZSlice{shared, 0, 1});
    EXPECT_EQ(buf.len(), std::string_view(c.seen).size() + 1);
    EXPECT_EQ(buf.contiguous().as_string_view(), std::string(c.seen) + "a");
  }
}

TEST(ValueTest, PairsAPayloadWithItsEncoding) {
  const Value plain(ZBuf::from_string("hi"));
  EXPECT_EQ(plain.encoding, Encoding());
  EXPECT_EQ(plain.payload.contiguous().as_string_view(), "hi");

  const Value typed(ZBuf::from_string("{}"), Encoding(KnownEncoding::AppJson, ";x"));
  EXPECT_EQ(typed.encoding.prefix(), KnownEncoding::AppJson);
  EXPECT_EQ(typed.encoding.suffix(), ";x");
  EXPECT_EQ(Value().payload.len(), 0u);
  // Value initialisation gives zero, so Put must keep that value to remain the default.
  EXPECT_EQ(SampleKind{}, SampleKind::Put);
}

}  // namespace
}  // namespace ormix
