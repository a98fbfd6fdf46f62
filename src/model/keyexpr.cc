// Key-expression validation, canonical form, the owned forms and the debug forms.
#include "model/keyexpr.h"

#include <cstdint>

#include "model/text.h"

namespace ormix {
namespace {

// Checks one chunk of `text` in order of precedence; `after_double_star` tells whether the
// previous chunk was `**` and is updated for the next chunk.
Result<void> check_chunk(std::string_view chunk, std::string_view text, bool& after_double_star) {
  if (chunk.empty()) {
    return fail("Invalid Key Expr `{}`: empty chunks are forbidden, as well as leading and "
                "trailing slashes",
                text);
  }
  if (chunk == "$*") {
    return fail("Invalid Key Expr `{}`: lone `$*`s must be replaced by `*` to reach canon-form",
                text);
  }
  if (chunk == "**") {
    if (after_double_star) {
      return fail("Invalid Key Expr `{}`: `**/**` must be replaced by `**` to reach canon-form",
                  text);
    }
    after_double_star = true;
    return {};
  }
  if (chunk == "*") {
    if (after_double_star) {
      return fail("Invalid Key Expr `{}`: `**/*` must be replaced by `*/**` to reach canon-form",
                  text);
    }
    return {};
  }
  // Inside a longer chunk, a `*` is only allowed as the second half of `$*`.
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (chunk[i] == '*' && (i == 0 || chunk[i - 1] != '$')) {
      return fail("Invalid Key Expr `{}`: `*` and `**` may only be preceded an followed by `/`",
                  text);
    }
  }
  after_double_star = false;
  return {};
}

// Scans the whole text for the characters that are forbidden or only allowed in `$*`.
Result<void> check_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#' || c == '?') {
      return fail("Invalid Key Expr `{}`: `#` and `?` are forbidden characters", text);
    }
    if (c == '$') {
      if (i + 1 >= text.size() || text[i + 1] != '*') {
        return fail("Invalid Key Expr `{}`: `$` is only allowed in `$*`", text);
      }
      if (i + 2 < text.size() && text[i + 2] == '$') {
        return fail("Invalid Key Expr `{}`: `$` is not allowed after `$*`", text);
      }
    }
  }
  return {};
}

}  // namespace

Result<keyexpr> keyexpr::try_from(std::string_view text) {
  bool after_double_star = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (auto checked = check_chunk(text.substr(start, end - start), text, after_double_star);
        !checked) {
      return forward_error(checked);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (auto checked = check_characters(text); !checked) {
    return forward_error(checked);
  }
  return keyexpr(text);
}

void canonize(std::string& text) {
  // Runs of `$*` become a single `$*`. The write position never passes the read position.
  std::size_t w = 0;
  for (std::size_t r = 0; r < text.size();) {
    if (text.compare(r, 2, "$*") == 0) {
      text[w++] = '$';
      text[w++] = '*';
      r += 2;
      while (text.compare(r, 2, "$*") == 0) r += 2;
    } else {
      text[w++] = text[r++];
    }
  }
  text.resize(w);

  // Rewrites the chunks with `**` moved after the `*` that follow it and doubled `**` merged.
  // Every `**` read and not yet written occupies at least three bytes ("**/") of the text
  // already read, so writing it back never overtakes the reading.
  w = 0;
  bool written = false;  // whether a chunk was written already (the next one needs a `/`)
  bool pending = false;  // whether a `**` was read and not yet written
  const auto put = [&](std::string_view chunk) {
    if (written) text[w++] = '/';
    for (char c : chunk) text[w++] = c;
    written = true;
  };
  std::size_t r = 0;
  while (true) {
    const std::size_t slash = text.find('/', r);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    // Chunks only move towards the front, byte by byte, so copying them in place is safe.
    const std::string_view chunk(text.data() + r, end - r);
    if (chunk == "**") {
      pending = true;
    } else if (pending && (chunk == "*" || chunk == "$*")) {
      put("*");
    } else if (pending && !chunk.empty()) {
      put("**");
      put(chunk);
      pending = false;
    } else {
      put(chunk);
    }
    if (slash == std::string::npos) break;
    r = slash + 1;
  }
  if (pending) put("**");
  text.resize(w);
}

std::string debug_string(keyexpr k) { return fmt::format("ke`{}`", k.as_str()); }

std::string debug_string(std::span<const keyexpr> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(list[i]);
  }
  out += ']';
  return out;
}

Result<OwnedKeyExpr> OwnedKeyExpr::try_from(std::string text) {
  if (auto checked = keyexpr::try_from(text); !checked) {
    return forward_error(checked);
  }
  return OwnedKeyExpr(std::move(text));
}

OwnedKeyExpr OwnedKeyExpr::from_str_unchecked(std::string text) {
  return OwnedKeyExpr(std::move(text));
}

std::string debug_string(const OwnedKeyExpr& k) { return debug_quoted_utf8(k.as_str()); }

Result<KeyExpr> KeyExpr::try_from(std::string text) {
  auto owned = OwnedKeyExpr::try_from(std::move(text));
  if (!owned) return forward_error(owned);
  return KeyExpr(std::move(*owned));
}

}  // namespace ormix
