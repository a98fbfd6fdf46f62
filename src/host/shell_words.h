// Splitting a command line into words the way a POSIX shell does, without expansions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"

namespace ormix::host {

// Splits `line` into words separated by blanks (spaces, tabs, carriage returns, newlines).
// Single quotes keep everything up to the next single quote literally; double quotes keep
// their content, in which a backslash escapes only `"`, `\`, `$` and a backquote (before any
// other character it stays); outside quotes a backslash takes the next character literally.
// Quotes join with adjacent text into one word, and "" makes an empty word. Fails with a
// message on an unterminated quote or a backslash at the end of the line.
Result<std::vector<std::string>> split_words(std::string_view line);

// Whether `line` holds no command: it is blank, or its first non-blank character is `#`.
bool is_blank_or_comment(std::string_view line);

}  // namespace ormix::host
