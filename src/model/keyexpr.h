// Key expressions: `/`-separated chunks in which `*` (one chunk), `**` (any number of chunks)
// and `$*` (any run of characters inside a chunk) may stand. Holds the borrowed form
// (keyexpr), the owned form (OwnedKeyExpr), the host's form (KeyExpr), their validation and
// canonical form, and the relations between expressions (intersects, includes, strip_prefix).
//
// Every operation works on the bytes of the text, so any byte that is not ASCII is an ordinary
// character; nothing here throws, and no input makes an operation crash or run away. All three
// types are immutable values, safe to share between threads.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "model/error.h"

namespace ormix {

// A validated key expression borrowed from text that someone else owns. The caller keeps that
// text alive for as long as the keyexpr (or any keyexpr derived from it) is used.
class keyexpr {
 public:
  // Checks that `text` is a valid key expression and returns a view on it; fails with an
  // "Invalid Key Expr `<text>`: ..." error naming the first rule that `text` breaks.
  static Result<keyexpr> try_from(std::string_view text);

  // Views `text` without checking it. Only for text known to be valid: text validated before,
  // or a run of whole chunks taken from a valid expression.
  static keyexpr from_str_unchecked(std::string_view text) { return keyexpr(text); }

  std::string_view as_str() const { return text_; }

  // True when at least one key matches both expressions.
  bool intersects(keyexpr other) const;
  // True when every key that `other` matches is matched by this expression too.
  bool includes(keyexpr other) const;
  // The expressions that, appended after `prefix` and a `/`, select what this one selects;
  // empty when `prefix` cannot be stripped. Each entry views this expression's text.
  std::vector<keyexpr> strip_prefix(keyexpr prefix) const;

  friend bool operator==(keyexpr a, keyexpr b) { return a.text_ == b.text_; }

 private:
  explicit keyexpr(std::string_view text) : text_(text) {}

  std::string_view text_;
};

// The relations of keyexpr, as free functions.
bool intersects(keyexpr a, keyexpr b);
bool includes(keyexpr a, keyexpr b);
std::vector<keyexpr> strip_prefix(keyexpr self, keyexpr prefix);

// Rewrites `text` in place into canonical form: runs of `$*` become one `$*`, `**/**` becomes
// `**`, and `**/*` (or `**/$*`) becomes `*/**`. Never lengthens the text and never fails; the
// result may still be invalid (empty chunks stay) and is validated separately.
void canonize(std::string& text);

// The debug form of a keyexpr: ke`<text>`.
std::string debug_string(keyexpr k);
// The debug form of a list: [ke`a`, ke`b`] ("[]" when empty).
std::string debug_string(std::span<const keyexpr> list);

// A validated key expression that owns its text. The text lives in an immutable buffer shared
// by reference counting: copies share it, and keyexprs borrowed from any copy stay valid while
// one copy lives.
class OwnedKeyExpr {
 public:
  // Validates `text` (see keyexpr::try_from) and takes it over; does not canonise it.
  static Result<OwnedKeyExpr> try_from(std::string text);
  // Takes over `text` without checking it (text known to be valid).
  static OwnedKeyExpr from_str_unchecked(std::string text);

  std::string_view as_str() const { return *text_; }
  keyexpr borrow() const { return keyexpr::from_str_unchecked(*text_); }
  operator keyexpr() const { return borrow(); }

  friend bool operator==(const OwnedKeyExpr& a, const OwnedKeyExpr& b) {
    return a.as_str() == b.as_str();
  }

 private:
  explicit OwnedKeyExpr(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}

  std::shared_ptr<const std::string> text_;  // never null
};

// The debug form of an OwnedKeyExpr: its text in double quotes, with `"` and `\` escaped by a
// backslash, \t \r \n \0 for those characters, \u{..} for other control characters and \x..
// for bytes that are not UTF-8.
std::string debug_string(const OwnedKeyExpr& k);

// The host's key-expression value, carried by samples and selectors. Shares its text with the
// OwnedKeyExpr it was made from.
class KeyExpr {
 public:
  KeyExpr(OwnedKeyExpr owned) : owned_(std::move(owned)) {}
  // Validates `text` (see keyexpr::try_from) and takes it over.
  static Result<KeyExpr> try_from(std::string text);

  std::string_view as_str() const { return owned_.as_str(); }
  keyexpr borrow() const { return owned_.borrow(); }
  operator keyexpr() const { return borrow(); }
  // The owned expression holding this key's text (shared, not copied).
  const OwnedKeyExpr& owned() const { return owned_; }

  friend bool operator==(const KeyExpr& a, const KeyExpr& b) { return a.owned_ == b.owned_; }

 private:
  OwnedKeyExpr owned_;
};

}  // namespace ormix

// The display form of all three types is the text itself.
template <>
struct fmt::formatter<ormix::keyexpr> : fmt::formatter<std::string_view> {
  auto format(ormix::keyexpr k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.as_str(), ctx);
  }
};

template <>
struct fmt::formatter<ormix::OwnedKeyExpr> : fmt::formatter<std::string_view> {
  auto format(const ormix::OwnedKeyExpr& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.as_str(), ctx);
  }
};

template <>
struct fmt::formatter<ormix::KeyExpr> : fmt::formatter<std::string_view> {
  auto format(const ormix::KeyExpr& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.as_str(), ctx);
  }
};
