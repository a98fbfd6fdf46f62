// Small text helpers that every layer shares.
#include "model/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

#include <fmt/format.h>
#include <simdjson.h>

namespace ormix {

namespace {

// Appends the escape of the ASCII byte `c` when a debug form writes one (true), else nothing.
bool append_ascii_escape(std::string& out, unsigned char c) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return true;
  }
  if (c < 0x20 || c == 0x7f) {
    append_escape(out, c);
    return true;
  }
  return false;
}

}  // namespace

void append_shortest(std::string& out, double x) {
  // The longest fixed form of a double is 309 integer digits, or 17 significant digits after
  // "0." and 323 zeros.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  if (ec == std::errc{}) out.append(buffer, end);
}

std::optional<double> json_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t int_start = i;
  const std::size_t int_digits = digits();
  if (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')) return std::nullopt;
  // About the power of ten of the value (the exponent, plus the integer digits or less the
  // zeros after the point): only its sign is needed, to tell a value too large for a double
  // from one too small when the conversion finds it out of range.
  std::ptrdiff_t order = text[int_start] == '0' ? 0 : static_cast<std::ptrdiff_t>(int_digits);
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t fraction_start = i;
    if (digits() == 0) return std::nullopt;
    if (order == 0) {
      std::size_t zero = fraction_start;
      while (zero < i && text[zero] == '0') ++zero;
      order = -static_cast<std::ptrdiff_t>(zero - fraction_start);
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::ptrdiff_t exponent = 0;
    const std::size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exponent = std::min<std::ptrdiff_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    if (i == start) return std::nullopt;
    order += negative ? -exponent : exponent;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (order > 0) return std::nullopt;  // too large
    return text.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool is_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
      (code >= 0xd800 && code <= 0xdfff)) {
    return 0;
  }
  return length;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\0': out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    default: out += fmt::format("\\u{{{:x}}}", c); return;
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (!append_ascii_escape(out, static_cast<unsigned char>(c))) out += c;
  }
  out += '"';
  return out;
}

std::string debug_quoted_utf8(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x80) {
      if (!append_ascii_escape(out, byte)) out += text[i];
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t length = utf8_sequence(text, i, code);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", byte);
      ++i;
    } else if (code <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", code);  // C1 control characters
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace ormix
