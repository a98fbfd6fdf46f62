// Small text helpers that every layer shares: the shortest decimal text of a double, the check
// of UTF-8, and the quoted debug forms of texts that log messages and diagnostics show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ormix {

// Appends the shortest decimal text of `x` that reads back as the same double, without
// exponent: a whole `x` has no fraction (3600, not 3600.0; 1e21 gives 22 digits), and an
// infinite one gives "inf" or "-inf".
void append_shortest(std::string& out, double x);

// The value of `text` when the whole text is a number in JSON's grammar (an optional "-", "0"
// or digits without a leading zero, an optional fraction of "." and digits, an optional
// exponent of "e" or "E", an optional sign and digits) whose value is finite as a double (one
// too small for a double reads as zero of its sign); none otherwise: "+1", "01", ".5", "1.",
// "NaN", "Infinity", surrounding spaces, "1e400".
std::optional<double> json_number(std::string_view text);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text);

// The length of the valid UTF-8 sequence of two or more bytes starting at `text[i]`, with its
// code point in `code`; 0 when the byte there starts none (an ASCII byte included).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t& code);

// Appends the escape of the byte `c` that a debug form writes for a control character:
// \0, \t, \r, \n, or \u{<lower-case hex>} for any other.
void append_escape(std::string& out, unsigned char c);

// `text` between double quotes with `"` and `\` escaped by a backslash and control characters
// (below 0x20, and 0x7F) written as escapes (\n, \t, \r, \0, \u{1b}); other bytes as they are.
std::string debug_quoted(std::string_view text);

// `text` as debug_quoted() gives it, but read as UTF-8: valid sequences of printable characters
// as they are, C1 control characters (U+0080 to U+009F) as \u{..}, and bytes that start no
// valid sequence as \x.. (two lower-case hex digits).
std::string debug_quoted_utf8(std::string_view text);

}  // namespace ormix
