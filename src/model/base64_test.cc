/*
 * Checks both directions of the conversion against fixed pairs and checks that malformed text is
 * refused, with decoded() folding an error into the compared string.
 */
#include "model/base64.h"

#include <gtest/gtest.h>

namespace ormix {
namespace {

std::string decoded(std::string_view text) {
  auto r = base64_decode(text);
  if (!r) return "error: " + r.error().message();
  return std::string(r->begin(), r->end());
}

TEST(Base64Test, RoundTripsRfcVectorsAndBinary) {
  struct {
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xFF\xFE", "//4="},
               {std::string("\0\x01", 2), "AAE="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(decoded(c.text), c.bytes);
  }
}

TEST(Base64Test, RefusesMalformedText) {
  // The first two fail on length. The others have whole groups and fail on a symbol, on misplaced
  // padding or on left-over bits (`Zh==`, `Zm9=`).
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zh==", "Zm9=", "=Zm9", "Zg==Zg=="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text).has_value());
  }
}

}  // namespace
}  // namespace ormix
