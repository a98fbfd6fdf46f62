// Known encodings and their numbers; the two forms of an Encoding.
#include "model/encoding.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace ormix {
namespace {

TEST(KnownEncodingTest, ReadsTheNumbersOfTheKnownEncodings) {
  // The bound 20 is ImageGif, the highest number; adding an encoding means raising it here and
  // replacing the refused 21 below.
  for (std::uint64_t n = 0; n <= 20; ++n) {
    SCOPED_TRACE(n);
    auto e = known_encoding_from_u64(n);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(to_u8(*e), n);
  }
  EXPECT_EQ(known_encoding_from_u64(0).value(), KnownEncoding::Empty);
  EXPECT_EQ(known_encoding_from_u64(1).value(), KnownEncoding::AppOctetStream);
  EXPECT_EQ(known_encoding_from_u64(20).value(), KnownEncoding::ImageGif);
}

TEST(KnownEncodingTest, RefusesOtherNumbers) {
  // 21 is the first number past the last encoding, 255 the largest that fits the enum's byte, and
  // 256 would become 0 if it were narrowed before the range check.
  for (std::uint64_t n : {std::uint64_t{21}, std::uint64_t{255}, std::uint64_t{256},
                          std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(n);
    auto e = known_encoding_from_u64(n);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), fmt::format("Unknown encoding {}", n));
  }
}

// Literal pairs catch a name sitting at the wrong index, which the round trip further down can't
// see: two swapped names would still read back as their own numbers.
TEST(KnownEncodingTest, NamesAndNumbersAgree) {
  const struct {
    std::uint8_t number;
    const char* name;
  } cases[] = {
      {1, "application/octet-stream"},
      {3, "text/plain"},
      {5, "application/json"},
      {7, "application/integer"},
      {8, "application/float"},
      {10, "application/xhtml+xml"},
      {11, "application/x-www-form-urlencoded"},
      {12, "text/json"},
      {17, "text/javascript"},
      {20, "image/gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto known = known_encoding_from_name(c.name);
    ASSERT_TRUE(known);
    EXPECT_EQ(to_u8(*known), c.number);
    EXPECT_EQ(encoding_name(*known), c.name);
  }
  // Every number's name reads back as that number; the empty encoding has no name.
  EXPECT_EQ(encoding_name(KnownEncoding::Empty), "");
  // Starts at 1 because an empty name is looked up as none, so Empty does not round-trip.
  for (std::uint64_t n = 1; n <= 20; ++n) {
    SCOPED_TRACE(n);
    KnownEncoding e = known_encoding_from_u64(n).value();
    EXPECT_EQ(known_encoding_from_name(encoding_name(e)), e);
  }
}

TEST(KnownEncodingTest, NamesCompareWithoutCase) {
  EXPECT_EQ(known_encoding_from_name("Application/JSON"), KnownEncoding::AppJson);
  // Apart from case the whole name must match: a missing type, a suffix or a trailing blank gives
  // none.
  for (const char* name : {"", "json", "text/plain;charset=utf-8", "text/plain ", "image/webp"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(known_encoding_from_name(name), std::nullopt);
  }
}

// The suffix text alone can't tell the forms apart, since a known encoding alone and one with an
// empty suffix both report an empty text; has_suffix_form() can.
TEST(EncodingTest, KeepsItsForm) {
  struct {
    const char* name;
    Encoding encoding;
    KnownEncoding prefix;
    const char* suffix;
    bool suffix_form;
  } cases[] = {
      {"default", Encoding(), KnownEncoding::Empty, "", false},
      {"known alone", Encoding(KnownEncoding::TextPlain), KnownEncoding::TextPlain, "", false},
      {"with suffix", Encoding(KnownEncoding::TextPlain, ";charset=utf-8"),
       KnownEncoding::TextPlain, ";charset=utf-8", true},
      {"with empty suffix", Encoding(KnownEncoding::AppJson, ""), KnownEncoding::AppJson, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoding.prefix(), c.prefix);
    EXPECT_EQ(c.encoding.suffix(), c.suffix);
    EXPECT_EQ(c.encoding.has_suffix_form(), c.suffix_form);
  }
  EXPECT_EQ(Encoding(KnownEncoding::AppJson), Encoding(KnownEncoding::AppJson));
  // Prefix and suffix text are equal here; the has_suffix_ flag alone makes the defaulted
  // comparison report a difference.
  EXPECT_NE(Encoding(KnownEncoding::AppJson, ""), Encoding(KnownEncoding::AppJson));
  EXPECT_NE(Encoding(KnownEncoding::AppJson, "a"), Encoding(KnownEncoding::AppJson, "b"));
}

}  // namespace
}  // namespace ormix
