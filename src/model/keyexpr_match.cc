// The relations between key expressions: intersects, includes and strip_prefix.
//
// Matching works on the text in place, through windows that walk an expression's tokens from
// either end: chunks with `**` as the star for whole expressions, bytes with `$*` as the star
// inside a chunk. A pattern with stars splits into a head, middle segments and a tail between
// its stars; heads and tails are compared pairwise from the two ends, and the middle segments
// are placed at their earliest fit. This gives the exact answer of a full backtracking search
// in a number of token comparisons bounded by the product of the two lengths (linear in the
// usual cases), with no recursion.
#include <utility>

#include "model/keyexpr.h"

namespace ormix {
namespace {

// A run of whole chunks, walked from either end; `**` is the star.
struct ChunkWindow {
  std::string_view text;

  bool empty() const { return text.empty(); }
  std::string_view front() const { return text.substr(0, text.find('/')); }
  void pop_front() {
    const std::size_t slash = text.find('/');
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  }
  std::string_view back() const {
    const std::size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
  }
  void pop_back() {
    const std::size_t slash = text.rfind('/');
    text = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
  }
  bool is_lone_star() const { return text == "**"; }
  static bool is_star(std::string_view token) { return token == "**"; }
};

// The bytes of one chunk, walked from either end; `$*` is the star.
struct ByteWindow {
  std::string_view text;

  bool empty() const { return text.empty(); }
  std::string_view front() const { return text.substr(0, text.starts_with("$*") ? 2 : 1); }
  void pop_front() { text.remove_prefix(front().size()); }
  std::string_view back() const {
    const std::size_t n = text.ends_with("$*") ? 2 : 1;
    return text.substr(text.size() - n);
  }
  void pop_back() { text.remove_suffix(back().size()); }
  bool is_lone_star() const { return text == "$*"; }
  static bool is_star(std::string_view token) { return token == "$*"; }
};

// Places the segments of `pattern` (star-separated runs of tokens) one after the other in
// `text`, each at its earliest fit, with `fits(pattern_token, text_token)` deciding each pair.
// Returns whether all of them fit. When `star_in_text_wins`, meeting a star in `text` answers
// true at once (the caller has found that both sides hold a star).
template <class Window, class Fits>
bool place_segments(Window pattern, Window text, Fits fits, bool star_in_text_wins) {
  while (true) {
    while (!pattern.empty() && Window::is_star(pattern.front())) pattern.pop_front();
    if (pattern.empty()) return true;
    while (true) {
      Window p = pattern;
      Window t = text;
      bool placed = true;
      while (!p.empty() && !Window::is_star(p.front())) {
        if (t.empty()) return false;  // no later start can fit either
        if (star_in_text_wins && Window::is_star(t.front())) return true;
        if (!fits(p.front(), t.front())) {
          placed = false;
          break;
        }
        p.pop_front();
        t.pop_front();
      }
      if (placed) {
        pattern = p;
        text = t;
        break;
      }
      text.pop_front();
    }
  }
}

// Whether some sequence of tokens matches both `l` and `r`, `compatible` deciding whether two
// tokens that are not stars have a common match. With a star on both sides, the two sides
// intersect exactly when their heads agree over their common length and so do their tails:
// the key made of the longer head, the middle segments of one side, those of the other and
// the longer tail matches both.
template <class Window, class Compatible>
bool windows_intersect(Window l, Window r, Compatible compatible) {
  while (!l.empty() && !r.empty()) {
    const std::string_view a = l.front();
    const std::string_view b = r.front();
    if (Window::is_star(a) || Window::is_star(b)) break;
    if (!compatible(a, b)) return false;
    l.pop_front();
    r.pop_front();
  }
  if (l.empty()) return r.empty() || r.is_lone_star();
  if (r.empty()) return l.is_lone_star();
  if (!Window::is_star(l.front())) std::swap(l, r);
  // `l` starts with a star: compare the tails.
  while (true) {
    if (r.empty()) return l.is_lone_star();
    const std::string_view a = l.back();
    const std::string_view b = r.back();
    if (Window::is_star(b)) return true;
    if (Window::is_star(a)) break;
    if (!compatible(a, b)) return false;
    l.pop_back();
    r.pop_back();
  }
  if (l.is_lone_star()) return true;
  // `l` is star, middle segments, star, and `r` has no star at either end: unless `r` holds a
  // star, the middle segments must fit in it in order.
  l.pop_front();
  l.pop_back();
  return place_segments(l, r, compatible, /*star_in_text_wins=*/true);
}

bool bytes_equal(std::string_view a, std::string_view b) { return a == b; }

// Whether some chunk matches both chunks `a` and `b`.
bool chunks_intersect(std::string_view a, std::string_view b) {
  if (a == b || a == "*" || b == "*") return true;
  if (a.find("$*") == std::string_view::npos && b.find("$*") == std::string_view::npos)
    return false;
  return windows_intersect(ByteWindow{a}, ByteWindow{b}, bytes_equal);
}

// Whether the chunk `a` covers the chunk `b`, `b` read literally: `*` covers any one chunk
// (but not `**`, which also stands for none or several), a chunk covers itself, and a chunk
// with `$*` covers the chunks that begin with its text before the first `$*`, end with its
// text after the last one, and hold the texts between them in order, none of these
// overlapping.
bool chunk_covers(std::string_view a, std::string_view b) {
  if (a == "*") return b != "**";
  if (a == b) return true;
  const std::size_t first = a.find("$*");
  if (first == std::string_view::npos) return false;
  const std::size_t last = a.rfind("$*");
  const std::string_view head = a.substr(0, first);
  const std::string_view tail = a.substr(last + 2);
  if (b.size() < head.size() + tail.size() || !b.starts_with(head) || !b.ends_with(tail))
    return false;
  std::string_view rest = b.substr(head.size(), b.size() - head.size() - tail.size());
  std::string_view middle =
      last > first ? a.substr(first + 2, last - first - 2) : std::string_view();
  while (!middle.empty()) {
    const std::size_t star = middle.find("$*");
    const std::string_view segment = middle.substr(0, star);
    const std::size_t at = rest.find(segment);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + segment.size());
    middle = star == std::string_view::npos ? std::string_view() : middle.substr(star + 2);
  }
  return true;
}

// intersects, with whether each text holds a `*` already known.
bool texts_intersect(std::string_view a, bool a_wild, std::string_view b, bool b_wild) {
  if (a == b) return true;
  if (!a_wild && !b_wild) return false;
  return windows_intersect(ChunkWindow{a}, ChunkWindow{b}, chunks_intersect);
}

bool has_star(std::string_view text) { return text.find('*') != std::string_view::npos; }

// A candidate of strip_prefix with what decides quickly that two candidates don't include
// each other: an expression without `**` only includes expressions of as many chunks.
struct Remainder {
  keyexpr expr;
  std::size_t chunks;
  bool has_double_star;
};

bool remainder_includes(const Remainder& a, const Remainder& b) {
  if (!a.has_double_star && a.chunks != b.chunks) return false;
  return includes(a.expr, b.expr);
}

// The remainders kept so far, in order. Remainders come in order of growing length, so one
// without `**` has more chunks than every kept one without `**`, and neither can include the
// other: only the kept remainders with `**` need examining then.
class FoundRemainders {
 public:
  // Examines the kept remainders from the last to the first: returns true when one of them
  // includes `r`; removes those that `r` includes, moving the last one into their place.
  bool covers_or_prunes(const Remainder& r) {
    if (!r.has_double_star && with_double_star_ == 0) return false;
    for (std::size_t j = list_.size(); j-- > 0;) {
      if (remainder_includes(list_[j], r)) return true;
      if (remainder_includes(r, list_[j])) {
        with_double_star_ -= list_[j].has_double_star;
        list_[j] = list_.back();
        list_.pop_back();
      }
    }
    return false;
  }

  void push_back(const Remainder& r) {
    with_double_star_ += r.has_double_star;
    list_.push_back(r);
  }

  std::vector<keyexpr> exprs() const {
    std::vector<keyexpr> out;
    out.reserve(list_.size());
    for (const Remainder& r : list_) out.push_back(r.expr);
    return out;
  }

 private:
  std::vector<Remainder> list_;
  std::size_t with_double_star_ = 0;
};

}  // namespace

bool intersects(keyexpr a, keyexpr b) {
  return texts_intersect(a.as_str(), has_star(a.as_str()), b.as_str(), has_star(b.as_str()));
}

bool includes(keyexpr a, keyexpr b) {
  if (a == b || a.as_str() == "**") return true;
  ChunkWindow p{a.as_str()};
  ChunkWindow t{b.as_str()};
  while (!p.empty() && !ChunkWindow::is_star(p.front())) {
    if (t.empty() || !chunk_covers(p.front(), t.front())) return false;
    p.pop_front();
    t.pop_front();
  }
  if (p.empty()) return t.empty();
  while (!ChunkWindow::is_star(p.back())) {
    if (t.empty() || !chunk_covers(p.back(), t.back())) return false;
    p.pop_back();
    t.pop_back();
  }
  if (p.is_lone_star()) return true;
  p.pop_front();
  p.pop_back();
  return place_segments(p, t, chunk_covers, /*star_in_text_wins=*/false);
}

std::vector<keyexpr> strip_prefix(keyexpr self, keyexpr prefix) {
  const std::string_view s = self.as_str();
  const std::string_view prefix_text = prefix.as_str();
  const bool prefix_wild = has_star(prefix_text);
  const std::size_t first_star = s.find('*');
  FoundRemainders found;

  // An expression ending with `**` whose whole text intersects the prefix leaves `**`.
  if (s.ends_with("**") && texts_intersect(s, true, prefix_text, prefix_wild)) {
    return {keyexpr::from_str_unchecked(s.substr(s.size() - 2))};
  }
  // The cuts at each `/`, from the last one to the first. Walking leftwards keeps count of the
  // chunks after the cut and of whether one of them is `**`.
  std::size_t chunks_after = 0;
  bool double_star_after = false;
  std::size_t chunk_end = s.size();
  for (std::size_t i = s.rfind('/'); i != std::string_view::npos;
       chunk_end = i, i = i == 0 ? std::string_view::npos : s.rfind('/', i - 1)) {
    ++chunks_after;
    double_star_after = double_star_after || s.substr(i + 1, chunk_end - i - 1) == "**";
    const std::string_view head = s.substr(0, i);
    if (!texts_intersect(head, first_star < i, prefix_text, prefix_wild)) continue;
    Remainder remainder{keyexpr::from_str_unchecked(s.substr(i + 1)), chunks_after,
                        double_star_after};
    if (head.ends_with("**")) {
      remainder = {keyexpr::from_str_unchecked(s.substr(i - 2)), chunks_after + 1, true};
    }
    if (remainder.expr.as_str().empty()) continue;
    if (remainder.expr.as_str() == "**") return {remainder.expr};
    if (found.covers_or_prunes(remainder)) continue;
    found.push_back(remainder);
  }
  return found.exprs();
}

bool keyexpr::intersects(keyexpr other) const { return ormix::intersects(*this, other); }
bool keyexpr::includes(keyexpr other) const { return ormix::includes(*this, other); }
std::vector<keyexpr> keyexpr::strip_prefix(keyexpr prefix) const {
  return ormix::strip_prefix(*this, prefix);
}

}  // namespace ormix
