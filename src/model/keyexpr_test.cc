// Key-expression validation, canonical form, the owned forms and the text forms.
#include "model/keyexpr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ormix {
namespace {

// Checks key expression text in three ways: validation must accept it or refuse it with an exact
// message, canonize must rewrite it in place, and the owning types must share one buffer and print
// in fixed forms. Most tests walk a table of cases, with SCOPED_TRACE naming the failing row. The
// constants below are the tails of the refusal messages and are compared verbatim, so any
// rewording in the validator has to be repeated here.
constexpr const char* kEmptyChunk =
    "empty chunks are forbidden, as well as leading and trailing slashes";
constexpr const char* kLoneDollarStar = "lone `$*`s must be replaced by `*` to reach canon-form";
constexpr const char* kDoubleStarTwice = "`**/**` must be replaced by `**` to reach canon-form";
constexpr const char* kStarAfterDoubleStar =
    "`**/*` must be replaced by `*/**` to reach canon-form";
constexpr const char* kStarInChunk = "`*` and `**` may only be preceded an followed by `/`";
constexpr const char* kForbidden = "`#` and `?` are forbidden characters";
constexpr const char* kLoneDollar = "`$` is only allowed in `$*`";
constexpr const char* kDollarAfter = "`$` is not allowed after `$*`";

// Validation works on bytes, not on characters: invalid UTF-8, blanks and an embedded NUL all
// pass. Several `$*` may share a chunk as long as other text separates them, as in `a$*b$*c`.
TEST(KeyExprValidationTest, AcceptsValidExpressions) {
  // The elements are std::string because the last case holds a NUL; its explicit length of 3 keeps
  // the bytes after the NUL, where a plain literal would end at "a".
  const std::string cases[] = {"a",
                               "a/b/c",
                               "*",
                               "**",
                               "a/**",
                               "**/a",
                               "*/**",
                               "a/*/b",
                               "**/a/**",
                               "a$*b",
                               "$*a",
                               "a$*",
                               "a$*b$*c",
                               "a/$*b/**/c$*",
                               "\xc3\xa9/\xe2\x82\xac",
                               "\xff\xfe/\x80",
                               "a b/-_.~",
                               std::string("a\0b", 3)};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto k = keyexpr::try_from(text);
    ASSERT_TRUE(k.has_value()) << k.error().to_string();
    EXPECT_EQ(k->as_str().data(), text.data());  // a view, not a copy
    EXPECT_EQ(k->as_str(), text);
  }
}

// Many rows break several rules at once, so the table fixes which one is reported. `a$$*` gives
// the lone `$` reason although a valid `$*` ends it, because the first `$` is followed by another
// `$`. `$**` counts as a misplaced star, since the chunk is not exactly `$*`.
TEST(KeyExprValidationTest, RefusesWithTheFirstBrokenRule) {
  struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", kEmptyChunk},
      {"a/b/", kEmptyChunk},
      {"/a", kEmptyChunk},
      {"a//b", kEmptyChunk},
      {"/", kEmptyChunk},
      {"a/$*", kLoneDollarStar},
      {"$*", kLoneDollarStar},
      {"**/$*", kLoneDollarStar},  // the lone `$*` rule comes before the `**/*` one
      {"a/**/**", kDoubleStarTwice},
      {"**/**", kDoubleStarTwice},
      {"**/*", kStarAfterDoubleStar},
      {"a/**/*/b", kStarAfterDoubleStar},
      {"a*b", kStarInChunk},
      {"$**", kStarInChunk},
      {"***", kStarInChunk},
      {"*a", kStarInChunk},
      {"a*", kStarInChunk},
      {"a#b", kForbidden},
      {"a?", kForbidden},
      {"a$b", kLoneDollar},
      {"a$", kLoneDollar},
      {"a$$*", kLoneDollar},
      {"a$*$*", kDollarAfter},
      {"a$*$b", kDollarAfter},
      // Chunks are checked in order, all before the characters.
      {"a*b/c//d", kStarInChunk},
      {"a#/b*", kStarInChunk},
      {"a#/b/", kEmptyChunk},
      {"a$b/**/**", kDoubleStarTwice},
      // The characters are scanned from the left.
      {"a$#", kLoneDollar},
      {"a#$", kForbidden},
      {"a$*$#", kDollarAfter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = keyexpr::try_from(c.text);
    // Must stop the test here: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message(), fmt::format("Invalid Key Expr `{}`: {}", c.text, c.reason));
    EXPECT_EQ(k.error().file(), "src/model/keyexpr.cc");
  }
}

// The inputs are about 30,000 bytes long, one made of 10,001 chunks and the other of a single
// chunk, so a validator that recursed per chunk or per wildcard would go that deep.
TEST(KeyExprValidationTest, HandlesHugeInputs) {
  std::string many_double_stars = "**";
  for (int i = 0; i < 10'000; ++i) many_double_stars += "/**";
  // The message repeats the whole refused text, without truncation.
  EXPECT_EQ(keyexpr::try_from(many_double_stars).error().message(),
            fmt::format("Invalid Key Expr `{}`: {}", many_double_stars, kDoubleStarTwice));

  // Each `$*` is followed by an `a` or by the end of the text, so no `$*$*` arises and the chunk
  // stays valid.
  std::string long_chunk;
  for (int i = 0; i < 10'000; ++i) long_chunk += "a$*";
  EXPECT_TRUE(keyexpr::try_from(long_chunk).has_value());
}

TEST(CanonizeTest, RewritesIntoCanonicalForm) {
  struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"a/**/**/b", "a/**/b"},
      {"a/**/*/b", "a/*/**/b"},
      {"**/**", "**"},
      {"a/b", "a/b"},
      {"a/**/*", "a/*/**"},
      {"**", "**"},
      {"x/**/**", "x/**"},
      {"**/$*", "*/**"},
      {"**/*/**/*/a", "*/*/**/a"},
      {"**/**/**/*/$*/**", "*/*/**"},
      {"a$*$*b", "a$*b"},
      {"a/$*$*$*/b", "a/$*/b"},  // a lone `$*` that does not follow `**` stays
      {"$*$*a$*$*", "$*a$*"},
      {"**/$*$*", "*/**"},
      {"a$$*$**", "a$$**"},
      // Empty chunks stay where they are, so the text stays invalid.
      {"", ""},
      {"a//b", "a//b"},
      {"a/", "a/"},
      {"/**/**", "/**"},
      {"**//a", "/**/a"},
      {"**/*//", "*///**"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    canonize(text);
    EXPECT_EQ(text, c.canonical);
    // The second pass must find nothing left to do, which catches a rewrite whose own output still
    // holds a reducible sequence.
    canonize(text);
    EXPECT_EQ(text, c.canonical) << "canonize is not idempotent";
  }
}

TEST(CanonizeTest, LeavesValidExpressionsUnchanged) {
  // The loop variable is a std::string by value because canonize modifies its argument.
  for (std::string text : {"a/*/**/b", "**/a$*/*/**", "$*a/b$*c", "*"}) {
    SCOPED_TRACE(text);
    // Guards the table itself: a case that was not already valid could legitimately be changed by
    // canonize.
    ASSERT_TRUE(keyexpr::try_from(text).has_value());
    const std::string before = text;
    canonize(text);
    EXPECT_EQ(text, before);
  }
}

// Sharing is shown by comparing data() pointers, as equal text alone would also be true of
// separate copies.
TEST(OwnedKeyExprTest, CopiesShareTheText) {
  auto owned = OwnedKeyExpr::try_from("demo/**");
  ASSERT_TRUE(owned.has_value());
  // Held in an optional so that this handle can be destroyed in the middle of the test.
  std::optional<OwnedKeyExpr> original = *owned;
  OwnedKeyExpr copy = *original;
  const KeyExpr key(copy);
  // A borrowed view owns nothing; it stays usable below only because `copy` and `key` still hold
  // the text.
  const keyexpr borrowed = *original;
  EXPECT_EQ(copy.as_str().data(), original->as_str().data());
  EXPECT_EQ(key.as_str().data(), original->as_str().data());
  EXPECT_EQ(key.owned().as_str().data(), original->as_str().data());
  original.reset();
  // `owned` was the first holder of the text, so it has to let go as well as `original`; otherwise
  // it would keep the buffer alive and the next check would prove nothing about the copies.
  owned = OwnedKeyExpr::try_from("x");
  EXPECT_EQ(borrowed.as_str(), "demo/**");  // the copies keep the text alive
  // The right-hand side is built separately, so equality has to compare the text and not the
  // buffer.
  EXPECT_EQ(copy, OwnedKeyExpr::from_str_unchecked("demo/**"));
  EXPECT_EQ(key, KeyExpr::try_from("demo/**").value());
  EXPECT_FALSE(copy == OwnedKeyExpr::from_str_unchecked("demo/*"));
}

// Both owning types must report the same message as the borrowed form, so callers see one wording
// whichever type they build.
TEST(OwnedKeyExprTest, RefusesInvalidTextWithTheValidationMessage) {
  struct {
    const char* text;
    const char* reason;
  } cases[] = {{"a/", kEmptyChunk}, {"**/**", kDoubleStarTwice}, {"a?b", kForbidden}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string expected = fmt::format("Invalid Key Expr `{}`: {}", c.text, c.reason);
    auto owned = OwnedKeyExpr::try_from(c.text);
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error().message(), expected);
    auto key = KeyExpr::try_from(c.text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), expected);
  }
}

// The plain form is the bare text for all three types, while the debug form of the borrowed and
// KeyExpr types wraps it in ke`...`. OwnedKeyExpr has a different debug form, tested below.
TEST(KeyExprFormTest, DisplaysTheTextAndDebugForms) {
  const OwnedKeyExpr owned = OwnedKeyExpr::from_str_unchecked("a/*/b");
  const KeyExpr key(owned);
  EXPECT_EQ(fmt::format("{}|{}|{}", owned.borrow(), owned, key), "a/*/b|a/*/b|a/*/b");
  EXPECT_EQ(debug_string(owned.borrow()), "ke`a/*/b`");
  EXPECT_EQ(debug_string(key), "ke`a/*/b`");

  const std::vector<keyexpr> list = {keyexpr::from_str_unchecked("**"),
                                     keyexpr::from_str_unchecked("a/b")};
  EXPECT_EQ(debug_string(list), "[ke`**`, ke`a/b`]");
  // An empty list still prints its brackets.
  EXPECT_EQ(debug_string(std::span<const keyexpr>()), "[]");
}

TEST(KeyExprFormTest, QuotesOwnedExpressionsWithEscapes) {
  struct {
    const char* name;
    // A std::string, since the "controls" case contains a NUL and needs its length of 10 stated.
    std::string text;
    const char* debug;
  } cases[] = {
      {"plain", "demo/example", R"("demo/example")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"controls", std::string("t\tr\rn\n\0e\x1b\x7f", 10), R"("t\tr\rn\n\0e\u{1b}\u{7f}")"},
      {"UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u{85}")"},
      {"not UTF-8", "\xff\xc3(\xe2\x82\xed\xa0\x80", R"("\xff\xc3(\xe2\x82\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_string(OwnedKeyExpr::from_str_unchecked(c.text)), c.debug);
  }
}

}  // namespace
}  // namespace ormix
