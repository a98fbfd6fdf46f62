// The relations between key expressions: intersects, includes and strip_prefix.
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "model/keyexpr.h"

namespace ormix {
namespace {

// The result views the caller's text, so a temporary string passed here must not be used beyond
// the full expression that contains the call. A literal or a named string has no such limit.
keyexpr ke(std::string_view text) { return keyexpr::try_from(text).value(); }

TEST(IntersectsTest, DecidesWhetherSomeKeyMatchesBoth) {
  struct {
    const char* a;
    const char* b;
    bool expected;
  } cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a", "a/b", false},
      {"a/*", "a/b", true},
      {"a/*", "a", false},
      {"a/*", "a/b/c", false},
      {"*", "a/b", false},
      {"*", "**", true},
      {"*/*", "**", true},
      // `**` matches zero or more chunks, at either end and in the middle.
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"**", "a/b/c", true},
      {"**/a", "b/**", true},
      {"**/a", "**/b", false},
      {"a/**", "b/**", false},
      {"a/**/b", "**/c", false},
      {"a/**/b", "**/b", true},
      {"a/*/**", "a", false},
      {"**/a/**", "b/c", false},
      {"**/a/**", "b/a/c", true},
      {"**/a/**/b/**", "x/b/y/a/z", false},
      {"**/a/**/b/**", "x/a/y/b", true},
      {"**/a/*/b/**", "a/x/a/y/b", true},
      {"**/a/*/b", "a/a/b/c", false},
      // `$*` matches any run of characters within one chunk.
      {"a$*b", "ab", true},
      {"a$*b", "axyzb", true},
      {"a$*b", "a$*", true},
      {"a$*b", "ax", false},
      {"a$*b$*c", "abc", true},
      {"a$*b$*c", "acb", false},
      {"$*a", "a$*", true},
      {"x$*", "$*y", true},
      {"a$*", "b$*", false},
      {"$*a", "$*b", false},
      {"a$*b", "a$*c", false},
      {"a$*b", "ab$*", true},
      {"*", "a$*", true},
      {"a/$*b/c", "a/xb/*", true},
      {"**/x$*", "a/b/xy", true},
      {"**/x$*", "a/b/yx", false},
      {"**/$*a$*/b", "c/xay/b", true},
      {"**/$*a$*/b", "c/xy/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ~ {}", c.a, c.b));
    EXPECT_EQ(intersects(ke(c.a), ke(c.b)), c.expected);
    // The swapped call uses the member form. The relation is symmetric, so each pair is listed
    // once, while the matcher still gets the star on either side.
    EXPECT_EQ(ke(c.b).intersects(ke(c.a)), c.expected);
  }
}

TEST(IncludesTest, DecidesWhetherTheFirstCoversTheSecond) {
  struct {
    const char* a;
    const char* b;
    bool expected;
  } cases[] = {
      {"a/b", "a/b", true},
      {"**", "a/b", true},
      {"**", "**", true},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"a/**", "b", false},
      {"a", "a/**", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"a/b", "a/*", false},
      {"**/b", "a/b", true},
      {"**/b", "a/c", false},
      {"**/x", "*/x", true},
      {"**/a/**", "x/a/y", true},
      {"**/a/**", "x/y", false},
      {"**/a/**/b", "x/b/a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a", false},
      {"a/**/b/**/c", "a/x/b/y/c", true},
      {"a/**/b/**/c", "a/c/b", false},
      {"a/**/b/**/c", "a/b/c", true},
      // `*` covers any one chunk, but not `**`, which also stands for none or several.
      {"a/*", "a/**", false},
      {"*/x", "**/x", false},
      {"a/*/**", "a/*/**", true},
      {"a/*/**", "a/b/**", true},
      {"a$*", "ab", true},
      {"a$*", "a$*b", true},
      {"a$*", "b$*", false},
      {"a$*b", "ab", true},
      {"a$*a", "a", false},  // the text before and after `$*` may not overlap
      {"a$*b$*c", "abc", true},
      {"a$*b$*c", "axbxc", true},
      {"a$*b$*c", "acb", false},
      {"a$*b$*b", "ab", false},
      {"$*b$*b$*", "xbyb", true},
      {"$*b$*b$*", "xby", false},
      {"a/$*x/**", "a/yx/z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} > {}", c.a, c.b));
    EXPECT_EQ(includes(ke(c.a), ke(c.b)), c.expected);
    EXPECT_EQ(ke(c.a).includes(ke(c.b)), c.expected);
  }
}

TEST(StripPrefixTest, ListsTheExpressionsAfterThePrefix) {
  struct {
    const char* self;
    const char* prefix;
    // Order matters here. Cuts are tried from the last `/` to the first, so shorter remainders
    // come first: `a/b/c` stripped of `**` gives `c`, then `b/c`.
    std::vector<std::string> expected;
  } cases[] = {
      {"demo/example/**", "demo/example", {"**"}},
      {"demo/example/a/*", "demo/example", {"a/*"}},
      {"demo/*/a", "demo/example", {"a"}},
      {"**/x", "demo/example", {"**/x"}},
      {"demo/example", "demo/example", {}},
      {"other/**", "demo/example", {}},
      {"**", "demo/example", {"**"}},
      {"**", "**", {"**"}},
      {"demo/example/a/b", "demo/*", {"a/b"}},
      {"demo/**/b", "demo/example", {"**/b"}},
      {"demo/a$*/c", "demo/ab", {"c"}},
      {"*/*/c", "a/b", {"c"}},
      {"a/b/c", "**", {"c", "b/c"}},
      // Remainders covered by one found before are left out.
      {"a/**/x/**/c", "a/x", {"**/c"}},
      {"a/**/x/**/c", "a", {"**/x/**/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} - {}", c.self, c.prefix));
    // Kept in a variable because the entries must point into this very text, which the pointer
    // checks below compare against.
    const keyexpr self = ke(c.self);
    const std::vector<keyexpr> stripped = self.strip_prefix(ke(c.prefix));
    std::vector<std::string> texts;
    for (keyexpr k : stripped) {
      texts.emplace_back(k.as_str());
      // Views into self.
      EXPECT_GE(k.as_str().data(), self.as_str().data());
      EXPECT_LE(k.as_str().data() + k.as_str().size(), self.as_str().data() + self.as_str().size());
    }
    EXPECT_EQ(texts, c.expected);
  }
}

// The relations as a plain backtracking search over chunk lists: slow, but a direct reading
// of the rules, against which the in-place matching is checked.
namespace reference {

// Splits at each `/` and keeps empty pieces, so an empty text gives one empty chunk rather than an
// empty list.
std::vector<std::string_view> chunks(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// At a `$*`, first tries it as an empty run by recursion, then lets it swallow one unit of the
// other side and loops. For `a$*b` and `ab`, the `a` bytes pair off, the empty run leaves `b`
// against `b`, and the answer is true.
bool sub_chunks_intersect(std::string_view x, std::string_view y) {
  while (!x.empty() && !y.empty()) {
    const bool xs = x.starts_with("$*");
    const bool ys = y.starts_with("$*");
    if (xs && ys) {
      if (x == "$*" || y == "$*" || sub_chunks_intersect(x.substr(2), y)) return true;
      // The star of `x` stays and swallows the star of `y` whole. Removing a single byte would
      // leave a stray `*` to be compared as a character.
      y.remove_prefix(2);
    } else if (xs) {
      if (x == "$*" || sub_chunks_intersect(x.substr(2), y)) return true;
      y.remove_prefix(1);
    } else if (ys) {
      if (y == "$*" || sub_chunks_intersect(x, y.substr(2))) return true;
      x.remove_prefix(1);
    } else {
      if (x[0] != y[0]) return false;
      x.remove_prefix(1);
      y.remove_prefix(1);
    }
  }
  // Once one side runs out, the other may only have a single `$*` left, which then stands for
  // nothing.
  return (x.empty() && y.empty()) || x == "$*" || y == "$*";
}

using Chunks = std::span<const std::string_view>;

bool chunk_lists_intersect(Chunks l, Chunks r, bool dollar) {
  while (!l.empty() && !r.empty()) {
    if (l[0] == "**") {
      if (l.size() == 1 || chunk_lists_intersect(l.subspan(1), r, dollar)) return true;
      r = r.subspan(1);
    } else if (r[0] == "**") {
      if (r.size() == 1 || chunk_lists_intersect(l, r.subspan(1), dollar)) return true;
      l = l.subspan(1);
    } else {
      const bool match = l[0] == r[0] || l[0] == "*" || r[0] == "*" ||
                         (dollar && sub_chunks_intersect(l[0], r[0]));
      if (!match) return false;
      l = l.subspan(1);
      r = r.subspan(1);
    }
  }
  return (l.empty() && r.empty()) || (l.size() == 1 && l[0] == "**") ||
         (r.size() == 1 && r[0] == "**");
}

bool intersects(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const bool dollar = a.find('$') != a.npos || b.find('$') != b.npos;
  if (!dollar && a.find('*') == a.npos && b.find('*') == b.npos) return false;
  // The lists are named because the search works on spans over them, which must stay valid through
  // the recursion.
  const auto l = chunks(a);
  const auto r = chunks(b);
  return chunk_lists_intersect(l, r, dollar);
}

// Whether `pattern`, with `$*` standing for any run of bytes, matches the literal `text`.
bool literal_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.starts_with("$*")) {
    // The bound is inclusive so that the star can take the whole rest, leaving an empty text. For
    // `a$*a` against `a`, the first `a` is used up and only the empty skip is left, which cannot
    // supply the second `a`.
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (literal_match(pattern.substr(2), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern[0] == text[0] && literal_match(pattern.substr(1), text.substr(1));
}

// `b` is read literally, its own `$*` being two plain characters: `a$*` covers `a$*b` because the
// run takes in `$*b`.
bool chunk_covers(std::string_view a, std::string_view b) {
  return (a == "*" && b != "**") || a == b || (a.find("$*") != a.npos && literal_match(a, b));
}

std::string join(Chunks list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "/" : "") + std::string(list[i]);
  return out;
}

// Declared ahead because it and chunk_lists_include call each other.
bool includes(std::string_view a, std::string_view b);

bool chunk_lists_include(Chunks a, Chunks b) {
  while (!a.empty()) {
    if (a[0] == "**") {
      // The star is first tried as zero chunks. The rest is joined back into text because includes
      // takes text and splits it again.
      if (a.size() == 1 || (!b.empty() && includes(join(a.subspan(1)), join(b)))) return true;
      // In canonical form the chunk after this `**` is not another `**`, so it needs at least one
      // chunk of `b`; dropping the last one cannot succeed.
      if (b.size() <= 1) return false;
      b = b.subspan(1);
      continue;
    }
    if (b.empty() || !chunk_covers(a[0], b[0])) return false;
    a = a.subspan(1);
    b = b.subspan(1);
  }
  return b.empty();
}

bool includes(std::string_view a, std::string_view b) {
  if (a == b || a == "**") return true;
  const auto l = chunks(a);
  const auto r = chunks(b);
  return chunk_lists_include(l, r);
}

std::vector<std::string_view> strip_prefix(std::string_view self, std::string_view prefix) {
  std::vector<std::size_t> cuts;
  // The cut at the very end takes the whole text as head. Since that head ends with `**`, the
  // remainder starts two bytes before the cut and never past the end.
  if (self.ends_with("**")) cuts.push_back(self.size());
  for (std::size_t i = self.size(); i-- > 0;) {
    if (self[i] == '/') cuts.push_back(i);
  }
  std::vector<std::string_view> result;
  for (std::size_t i : cuts) {
    const std::string_view head = self.substr(0, i);
    if (!intersects(head, prefix)) continue;
    const std::string_view remainder =
        head.ends_with("**") ? self.substr(i - 2) : self.substr(i + 1);
    if (remainder.empty()) continue;
    // `**` includes whatever else could be found, so it replaces the whole list.
    if (remainder == "**") return {remainder};
    bool dropped = false;
    for (std::size_t j = result.size(); j-- > 0;) {
      if (includes(result[j], remainder)) {
        dropped = true;
        break;
      }
      if (includes(remainder, result[j])) {
        // Walking backwards makes this swap sound: the entry moved into the gap was already
        // examined. It also settles the order of the result, which must equal that of the matcher,
        // because the lists are compared in order.
        result[j] = result.back();
        result.pop_back();
      }
    }
    if (!dropped) result.push_back(remainder);
  }
  return result;
}

}  // namespace reference

// Random valid expressions of up to five chunks over a few letters and wildcards.
std::vector<std::string> random_expressions(std::size_t count) {
  static constexpr std::string_view kChunks[] = {"a",   "b",   "ab",   "*",     "**",
                                                 "a$*", "$*b", "a$*b", "$*a$*", "b$*a"};
  // A fixed seed with plain `%` gives the same expressions on each platform; the standard fixes
  // the output of mt19937 but not that of its distributions.
  std::mt19937 random(20240607);
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string text;
    const int n = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < n; ++i) {
      if (i) text += '/';
      text += kChunks[random() % std::size(kChunks)];
    }
    canonize(text);
    if (keyexpr::try_from(text)) out.push_back(text);
  }
  return out;
}

TEST(KeyExprRelationsTest, AgreeWithABacktrackingSearch) {
  // Makes 90,000 ordered pairs, each expression also meeting itself. The views made by ke below
  // point into this vector.
  const std::vector<std::string> expressions = random_expressions(300);
  for (const std::string& a : expressions) {
    for (const std::string& b : expressions) {
      SCOPED_TRACE(fmt::format("{} , {}", a, b));
      const bool intersect = intersects(ke(a), ke(b));
      const bool include = includes(ke(a), ke(b));
      ASSERT_EQ(intersect, reference::intersects(a, b));
      ASSERT_EQ(include, reference::includes(a, b));
      std::vector<std::string_view> stripped;
      for (keyexpr k : strip_prefix(ke(a), ke(b))) {
        // strip_prefix builds its entries without checking them, so their validity is checked
        // here.
        ASSERT_TRUE(keyexpr::try_from(k.as_str()).has_value()) << k.as_str();
        stripped.push_back(k.as_str());
      }
      ASSERT_EQ(stripped, reference::strip_prefix(a, b));
    }
  }
}

// Inputs on which a plain backtracking search takes exponential time: these finish at once.
TEST(KeyExprRelationsTest, StayFastOnLongExpressions) {
  std::string alternating;   // **/a/**/a/.../**/b
  std::string literal;       // a/a/.../a (1,000 chunks)
  std::string stars;         // */*/.../* (1,000 chunks)
  std::string dollar_chunk;  // a$*a$*...a$*b
  for (int i = 0; i < 1000; ++i) {
    alternating += "**/a/";
    literal += i ? "/a" : "a";
    stars += i ? "/*" : "*";
    dollar_chunk += "a$*";
  }
  // Each round leaves a trailing `/`, which this last piece completes.
  alternating += "**/b";
  dollar_chunk += "b";
  const std::string long_a(5000, 'a');

  EXPECT_FALSE(intersects(ke(alternating), ke(literal)));
  // The added `b` lets the tails agree, so the 1,000 `a` segments really have to be placed, and
  // the text has exactly 1,000 `a` chunks for them.
  EXPECT_TRUE(intersects(ke(alternating), ke(literal + "/b")));
  EXPECT_FALSE(includes(ke(alternating), ke(literal)));
  EXPECT_FALSE(intersects(ke(dollar_chunk), ke(long_a)));
  EXPECT_TRUE(intersects(ke(dollar_chunk), ke(long_a + "b")));
  EXPECT_FALSE(includes(ke(dollar_chunk), ke(long_a)));
  EXPECT_TRUE(includes(ke("**/" + dollar_chunk), ke("x/" + long_a + "b")));

  EXPECT_EQ(strip_prefix(ke(alternating), ke("a/b")).size(), 1u);
  // Each of the 999 cuts yields a remainder. Their chunk counts differ and none holds `**`, so no
  // remainder includes another.
  EXPECT_EQ(strip_prefix(ke(stars), ke("**")).size(), 999u);
  // Only the cut after the second chunk leaves a head equal to the prefix.
  EXPECT_EQ(strip_prefix(ke(literal), ke("a/a")).size(), 1u);
}

}  // namespace
}  // namespace ormix
