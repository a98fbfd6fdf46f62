// Encodings of sample values: the 21 known encodings, numbered as on the wire and in the
// database, and the Encoding, a known encoding optionally followed by a suffix text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/error.h"

namespace ormix {

// The predefined encodings. The number of each is its identity on the wire and in storage.
enum class KnownEncoding : std::uint8_t {
  Empty = 0,
  AppOctetStream = 1,
  AppCustom = 2,
  TextPlain = 3,
  AppProperties = 4,
  AppJson = 5,
  AppSql = 6,
  AppInteger = 7,
  AppFloat = 8,
  AppXml = 9,
  AppXhtmlXml = 10,
  AppXWwwFormUrlencoded = 11,
  TextJson = 12,
  TextHtml = 13,
  TextXml = 14,
  TextCss = 15,
  TextCsv = 16,
  TextJavascript = 17,
  ImageJpeg = 18,
  ImagePng = 19,
  ImageGif = 20,
};

// The known encoding numbered `n`; fails with "Unknown encoding {n}" for 21 and above.
Result<KnownEncoding> known_encoding_from_u64(std::uint64_t n);

// The number of `e`.
inline std::uint8_t to_u8(KnownEncoding e) { return static_cast<std::uint8_t>(e); }

// The name of `e`, its MIME type as the router's protocol writes it ("text/plain",
// "application/json", ...); empty for KnownEncoding::Empty.
std::string_view encoding_name(KnownEncoding e);

// The known encoding named `name` (compared without regard to ASCII case); none for a name
// that no known encoding has, the empty text included.
std::optional<KnownEncoding> known_encoding_from_name(std::string_view name);

// An encoding in one of two forms: a known encoding alone, or a known encoding with a suffix
// text (which may be empty). The two forms stay distinct: a known encoding with an empty
// suffix is not equal to the same known encoding alone.
class Encoding {
 public:
  // The known encoding Empty alone.
  Encoding() = default;
  // `prefix` alone.
  Encoding(KnownEncoding prefix) : prefix_(prefix) {}
  // `prefix` with `suffix`.
  Encoding(KnownEncoding prefix, std::string suffix)
      : prefix_(prefix), suffix_(std::move(suffix)), has_suffix_(true) {}

  KnownEncoding prefix() const { return prefix_; }
  // The suffix text; empty for the form without suffix.
  std::string_view suffix() const { return suffix_; }
  // Whether this encoding has the form with a suffix.
  bool has_suffix_form() const { return has_suffix_; }

  friend bool operator==(const Encoding&, const Encoding&) = default;

 private:
  KnownEncoding prefix_ = KnownEncoding::Empty;
  std::string suffix_;
  bool has_suffix_ = false;
};

}  // namespace ormix
