// A small POSIX-style word splitter for the tool's shell mode.
#include "host/shell_words.h"

namespace ormix::host {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Works in one pass from left to right: each round consumes one piece (a blank, a quoted run, an
// escape or a plain character) and moves `i` past it. Only a blank or the end of the line finishes
// a word, so x'y'"z"w gathers four pieces into `xyzw`.
Result<std::vector<std::string>> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (possibly empty, as with "")
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is emptied before the next word.
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\'') {
      auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return fail("Unterminated single quote at column {}", i + 1);
      }
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (;;) {
        if (j >= line.size()) return fail("Unterminated double quote at column {}", i + 1);
        char d = line[j];
        if (d == '"') break;
        // A backslash that ends the line is kept as text here, and the next round then reports the
        // unterminated quote.
        if (d == '\\' && j + 1 < line.size()) {
          char next = line[j + 1];
          if (next == '"' || next == '\\' || next == '$' || next == '`') {
            word.push_back(next);
            j += 2;
            continue;
          }
        }
        word.push_back(d);
        ++j;
      }
      // Set even when nothing was appended, so that "" still yields a word.
      in_word = true;
      i = j + 1;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return fail("Lone backslash at the end of the line");
      word.push_back(line[i + 1]);
      in_word = true;
      i += 2;
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  // The last word may have no blank after it to finish it.
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool is_blank_or_comment(std::string_view line) {
  for (char c : line) {
    if (!is_blank(c)) return c == '#';
  }
  return true;
}

}  // namespace ormix::host
