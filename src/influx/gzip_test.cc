// GzipInflater fed compressed bytes in pieces: whole, split anywhere, several members, corrupt,
// cut short, and bodies that would inflate past the limit.
#include "influx/gzip.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/gzip.h"

namespace ormix::influx {
namespace {

using ormix::testing::gzip;
using Kind = InfluxDbError::Kind;

// 1 GiB, far above the largest text here (about 1 MB). It must stay below the type's maximum,
// because feed computes limit - size + 1, which would wrap to 0 for an empty body.
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 30;

// A JSON answer of `rows` rows, like the server's.
std::string answer_text(std::size_t rows) {
  std::string text =
      R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","v"],)"
      R"("values":[)";
  for (std::size_t i = 0; i < rows; ++i) {
    // The row number makes each row different. Row 61, for example, gets second 01, fraction
    // 000000061 and "value 427"; the first row alone has no leading comma.
    text += fmt::format(R"({}["2024-01-01T00:00:{:02}.{:09}Z","value {}"])", i ? "," : "", i % 60,
                        i, i * 7);
  }
  return text + "]}]}]}";
}

// The outcome of inflating `pieces` one after the other, then finishing.
struct Outcome {
  std::string text;                    // what came out, also after a failure
  std::optional<InfluxDbError> error;  // the first failure
};

// The pieces are views, so the caller's strings must outlive the call. Feeding stops at the first
// failing piece, which makes `error` the original failure and not a later repeat of it.
Outcome inflate(const std::vector<std::string_view>& pieces, std::uint64_t limit = kNoLimit) {
  GzipInflater inflater(limit);
  Body body;
  Outcome out;
  for (std::string_view piece : pieces) {
    if (auto fed = inflater.feed(piece.data(), piece.size(), body); !fed) {
      out.error = fed.error();
      break;
    }
  }
  // A stream cut short shows only here: feed accepts an unfinished member, since more bytes could
  // still follow.
  if (!out.error) {
    if (auto ended = inflater.finish(); !ended) out.error = ended.error();
  }
  out.text = std::string(body.view());
  return out;
}

// Piece boundaries must not change the result, wherever they fall: in a header, the compressed
// data, a trailer or between two members.
TEST(GzipInflaterTest, InflatesWholeOrSplitAtEveryByte) {
  struct Case {
    std::string name;
    std::string text;    // what the stream inflates to
    std::string stream;  // the compressed bytes
  };
  const std::string small = answer_text(3);
  const std::string large = answer_text(20000);  // inflates in several steps of output room
  const std::vector<Case> cases = {
      {"empty member", "", gzip("")},
      {"small answer", small, gzip(small)},
      {"two members", small + "tail", gzip(small) + gzip("tail")},
      {"three members, one empty", small + small, gzip(small) + gzip("") + gzip(small)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = inflate({c.stream});
    // The message is evaluated only when the expectation fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(whole.error) << whole.error->to_string();
    EXPECT_EQ(whole.text, c.text);
    // Both ends are included, so the first and last rounds also feed an empty piece, which feed
    // must take as a no-op.
    for (std::size_t at = 0; at <= c.stream.size(); ++at) {
      const std::string_view stream = c.stream;
      auto split = inflate({stream.substr(0, at), stream.substr(at)});
      ASSERT_FALSE(split.error) << "split at " << at << ": " << split.error->to_string();
      ASSERT_EQ(split.text, c.text) << "split at " << at;
    }
    // With one byte per call, zlib's state and the in-member flag have to carry over between all
    // the calls.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.stream.size(); ++i) {
      bytes.push_back(std::string_view(c.stream).substr(i, 1));
    }
    auto one_by_one = inflate(bytes);
    EXPECT_FALSE(one_by_one.error);
    EXPECT_EQ(one_by_one.text, c.text);
  }
  // The large text is kept out of the table, where the split loop would inflate about 1 MB again
  // for every byte position of its stream.
  const std::string stream = gzip(large);
  auto whole = inflate({stream});
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.text, large);
  std::vector<std::string_view> pieces;
  // substr clamps the count, so the last piece may be shorter than 1000 bytes.
  for (std::size_t i = 0; i < stream.size(); i += 1000) {
    pieces.push_back(std::string_view(stream).substr(i, 1000));
  }
  auto in_pieces = inflate(pieces);
  EXPECT_FALSE(in_pieces.error);
  EXPECT_EQ(in_pieces.text, large);
}

// With no pieces feed is never called, no member has begun, and finish has nothing to report.
TEST(GzipInflaterTest, NoBytesAtAllIsAnEmptyBody) {
  auto out = inflate({});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.text, "");
}

TEST(GzipInflaterTest, CorruptStreamsFailWithTheReason) {
  const std::string text = answer_text(50);
  const std::string good = gzip(text);
  // XOR with a nonzero mask changes the byte whatever its value was; `good` itself stays intact
  // for the other cases.
  auto flipped = [&](std::size_t at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x55);
    return bad;
  };
  struct Case {
    std::string name;
    std::string stream;
    std::string reason;  // within the error text
  };
  // A gzip member ends in 8 bytes: a 4-byte checksum, then a 4-byte length. Hence size - 6 hits
  // the checksum and size - 2 the length, and the raw deflate case drops 10 header and 8 trailer
  // bytes. Trailing garbage is read as the header of a next member; that check needs two bytes,
  // which "xyz" supplies even when fed singly.
  const std::vector<Case> cases = {
      {"plain JSON", text, "incorrect header check"},
      {"raw deflate without the gzip wrapper", good.substr(10, good.size() - 18),
       "incorrect header check"},
      {"damaged checksum", flipped(good.size() - 6), "incorrect data check"},
      {"damaged length", flipped(good.size() - 2), "incorrect length check"},
      {"garbage after the member", good + "xyz", "incorrect header check"},
      {"damaged compressed data", flipped(good.size() / 2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same reason must come out whether the damage arrives at once or spread over calls;
    // pieces of 7 cannot hold the 8-byte trailer whole.
    for (std::size_t piece : {c.stream.size(), std::size_t{7}, std::size_t{1}}) {
      std::vector<std::string_view> pieces;
      for (std::size_t i = 0; i < c.stream.size(); i += piece) {
        pieces.push_back(std::string_view(c.stream).substr(i, piece));
      }
      auto out = inflate(pieces);
      ASSERT_TRUE(out.error) << "pieces of " << piece;
      EXPECT_EQ(out.error->kind(), Kind::ResponseDecoding);
      EXPECT_NE(out.error->detail().find("the answer's gzip-compressed body cannot be inflated: "),
                std::string::npos)
          << out.error->detail();
      EXPECT_NE(out.error->detail().find(c.reason), std::string::npos) << out.error->detail();
    }
  }
}

TEST(GzipInflaterTest, StreamsCutShortFailAtTheEnd) {
  const std::string text = answer_text(50);
  // Equal texts should compress to equal members, so half the total size is exactly where the
  // first member ends.
  const std::string two = gzip(text) + gzip(text);
  // Starts at 1 because zero bytes count as an empty body, not as a cut stream.
  for (std::size_t length = 1; length < two.size(); ++length) {
    if (length == two.size() / 2) continue;  // ends the first member: a whole stream
    const std::string_view prefix = std::string_view(two).substr(0, length);
    // Uses the inflater directly, to show that feed accepts each prefix and that finish alone
    // rejects it.
    GzipInflater inflater(kNoLimit);
    Body body;
    ASSERT_TRUE(inflater.feed(prefix.data(), prefix.size(), body)) << "length " << length;
    auto ended = inflater.finish();
    ASSERT_FALSE(ended) << "length " << length;
    EXPECT_EQ(ended.error().kind(), Kind::ResponseDecoding);
    EXPECT_NE(ended.error().detail().find("cut short"), std::string::npos);
  }
  auto first_member = inflate({std::string_view(two).substr(0, two.size() / 2)});
  EXPECT_FALSE(first_member.error);
  EXPECT_EQ(first_member.text, text);
}

TEST(GzipInflaterTest, InflatedSizeIsBounded) {
  const std::string zeros(std::size_t{8} << 20, '\0');  // 8 MiB that compress to about 8 kB
  const std::string bomb = gzip(zeros);
  // Guards the premise: unless the stream is tiny beside its output, the cases below would not
  // show a small body being stopped.
  ASSERT_LT(bomb.size(), zeros.size() / 100);
  struct Case {
    std::string name;
    std::uint64_t limit;
    bool fits;
  };
  // With the limit one byte short, the 8388608th byte still comes out and takes the size past
  // 8388607, which fails. At exactly the size, the spare byte of room stays unused and the trailer
  // is still read.
  const std::vector<Case> cases = {
      {"limit far below", 1 << 20, false},
      {"limit one byte short", zeros.size() - 1, false},
      {"limit exactly the size", zeros.size(), true},
      {"limit above", zeros.size() + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In pieces of 100 the output adds up over many calls, so the bound must hold for the whole
    // body and not for each feed.
    for (std::size_t piece : {bomb.size(), std::size_t{100}}) {
      std::vector<std::string_view> pieces;
      for (std::size_t i = 0; i < bomb.size(); i += piece) {
        pieces.push_back(std::string_view(bomb).substr(i, piece));
      }
      auto out = inflate(pieces, c.limit);
      if (c.fits) {
        EXPECT_FALSE(out.error) << out.error->to_string();
        EXPECT_EQ(out.text.size(), zeros.size());
        continue;
      }
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->kind(), Kind::ResponseDecoding);
      EXPECT_NE(out.error->detail().find(fmt::format("it inflates past {} bytes", c.limit)),
                std::string::npos)
          << out.error->detail();
      // Nothing beyond the limit and its one extra byte was kept
      EXPECT_LE(out.text.size(), c.limit + 1);
    }
  }
}

TEST(GzipInflaterTest, AFailureStays) {
  const std::string good = gzip("fine");
  GzipInflater inflater(kNoLimit);
  Body body;
  EXPECT_FALSE(inflater.feed("not gzip", 8, body));
  // These bytes would inflate on a fresh inflater, so this failure can only be the stored one,
  // which the reason below confirms.
  auto again = inflater.feed(good.data(), good.size(), body);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().detail().find("incorrect header check"), std::string::npos);
  EXPECT_FALSE(inflater.finish());
  // The bad header was refused before any output, and the second feed returned before reaching
  // zlib.
  EXPECT_EQ(body.size(), 0u);
}

}  // namespace
}  // namespace ormix::influx
