// Fuzzes json_number against simdjson's reading of the same text as a JSON document: a text
// with blanks around it is never a number; a text that simdjson reads as a finite number is
// one, of the same value; an integer too long for 64 bits (which simdjson refuses) is one when
// strtod finds it finite, of strtod's value; any other text is none.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "fuzz_support.h"
#include "model/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<double> number = ormix::json_number(text);

  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (!text.empty() && (blank(text.front()) || blank(text.back()))) {
    FUZZ_CHECK(!number);
    return 0;
  }
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  auto read = parser.parse(padded);
  // An integer that may be beyond 64 bits (19 digits and more: -9999999999999999999 is below
  // the least 64-bit integer): an optional minus, then digits without a leading zero
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  const bool long_integer = digits.size() >= 19 && digits.front() != '0' &&
                            digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (read.error() != simdjson::SUCCESS && long_integer) {
    const std::string copy(text);
    const double value = std::strtod(copy.c_str(), nullptr);
    FUZZ_CHECK(std::isfinite(value) ? number && *number == value : !number);
    return 0;
  }
  if (read.error() != simdjson::SUCCESS || !read.value_unsafe().is_number()) {
    FUZZ_CHECK(!number);
    return 0;
  }
  const double value = read.value_unsafe().get_double().value_unsafe();
  FUZZ_CHECK(std::isfinite(value) ? number && *number == value : !number);
  return 0;
}
