// Known encodings and their numbers; the two forms of an Encoding.
#include "model/encoding.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace ormix {
namespace {

TEST(KnownEncodingTest, ReadsTheNumbersOfTheKnownEncodings) {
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
  for (std::uint64_t n : {std::uint64_t{21}, std::uint64_t{255}, std::uint64_t{256},
                          std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(n);
    auto e = known_encoding_from_u64(n);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), fmt::format("Unknown encoding {}", n));
  }
}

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
  EXPECT_NE(Encoding(KnownEncoding::AppJson, ""), Encoding(KnownEncoding::AppJson));
  EXPECT_NE(Encoding(KnownEncoding::AppJson, "a"), Encoding(KnownEncoding::AppJson, "b"));
}

}  // namespace
}  // namespace ormix
