// Cutting chunked answers into lines, and decoding each line as an envelope: a table of answers
// fed in pieces of several sizes.
#include "influx/decode_chunks.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "influx/decode.h"

namespace ormix::influx {
namespace {

using ::testing::ElementsAreArray;

struct NameRow {
  std::string name;
  static constexpr auto columns = std::tuple{column("v", &NameRow::name)};
};

// Feeds `answer` to a splitter `piece` bytes at a time and gives its lines.
std::vector<std::string> lines_of(const std::string& answer, std::size_t piece,
                                  std::uint64_t limit = 1 << 20, bool* too_long = nullptr) {
  ChunkLines splitter(limit);
  std::vector<Body> lines;
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    const std::size_t n = std::min(piece, answer.size() - at);
    if (splitter.feed(answer.data() + at, n, lines) == ChunkLines::Fed::TooLong) {
      if (too_long) *too_long = true;
      break;
    }
  }
  splitter.finish(lines);
  std::vector<std::string> out;
  for (const Body& line : lines) {
    EXPECT_GE(line.capacity() - line.size(), kBodyPadding);
    out.emplace_back(line.view());
  }
  return out;
}

// What the lines of an answer decode to: for each line, "name:v,v|name:v" per statement result,
// or the error.
std::vector<std::string> decoded(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    auto results = StatementResults::parse(line);
    if (!results) {
      out.push_back(fmt::format("error {}", results.error()));
      continue;
    }
    std::string text;
    while (!results->empty()) {
      auto series = results->decode_next<NameRow>();
      if (!series) {
        text += fmt::format("error {};", series.error());
        continue;
      }
      for (const auto& s : *series) {
        text += s.name + ":";
        for (const auto& row : s.rows) text += row.name + ",";
        text += "|";
      }
      text += ";";
    }
    out.push_back(text);
  }
  return out;
}

std::string chunk(int statement, const std::string& series, bool partial = false) {
  return fmt::format(R"({{"results":[{{"statement_id":{},"series":[{}]{}}}]}})", statement, series,
                     partial ? R"(,"partial":true)" : "");
}
std::string series(const std::string& name, const std::string& values, bool partial = false) {
  return fmt::format(R"({{"name":"{}","columns":["time","v"],"values":[{}]{}}})", name, values,
                     partial ? R"(,"partial":true)" : "");
}

TEST(ChunkLinesTest, CutsAnswersIntoEnvelopes) {
  const std::string cut_short = R"({"results":[{"statement_id":0,"series":[{"name":"b")";
  const struct {
    const char* name;
    std::string answer;
    std::vector<std::string> decoded;  // per line
  } cases[] = {
      {"empty answer", "", {}},
      {"blank lines only", "\n \r\n\t\n", {}},
      {"one chunk, no final newline", chunk(0, series("a", R"([1,"x"])")), {"a:x,|;"}},
      {"series cut across chunks",
       chunk(0, series("a", R"([1,"x"],[2,"y"])", true), true) + "\n" +
           chunk(0, series("a", R"([3,"z"])")) + "\n" + chunk(0, series("b", R"([1,"w"])")) + "\n",
       {"a:x,y,|;", "a:z,|;", "b:w,|;"}},
      {"several statement results, one without series",
       chunk(0, series("a", R"([1,"x"])")) + "\n" + R"({"results":[{"statement_id":1}]})" + "\n" +
           chunk(2, series("c", R"([1,"q"])")) + "\r\n",
       {"a:x,|;", ";", "c:q,|;"}},
      {"statement error in a later chunk",
       chunk(0, series("a", R"([1,"x"])")) + "\n" +
           R"({"results":[{"statement_id":0,"error":"too many points"}]})" + "\n",
       {"a:x,|;", "error InfluxDB encountered the following error: too many points;"}},
      {"top-level error in a later chunk",
       chunk(0, series("a", R"([1,"x"])")) + "\n" + R"({"error":"boom"})" + "\n",
       {"a:x,|;", "error InfluxDB encountered the following error: boom"}},
      {"truncated later chunk",
       chunk(0, series("a", R"([1,"x"])")) + "\n" + cut_short,
       {"a:x,|;", decoded({cut_short})[0]}},
      {"malformed row in a later chunk",
       chunk(0, series("a", R"([1,"x"])")) + "\n" + chunk(0, series("a", R"([2,5])")) + "\n",
       {"a:x,|;", decoded({chunk(0, series("a", R"([2,5])"))})[0]}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {} bytes", c.name, piece));
      EXPECT_THAT(decoded(lines_of(c.answer, piece)), ElementsAreArray(c.decoded));
    }
  }
}

TEST(ChunkLinesTest, LinesKeepTheirBytesAndPassNoLimit) {
  EXPECT_THAT(lines_of("ab\ncd\r\n\nef", 2), ElementsAreArray({"ab", "cd", "ef"}));
  // A line as long as the limit passes; one byte more does not, and nothing follows it
  bool too_long = false;
  EXPECT_THAT(lines_of("abcd\nefgh\n", 3, 4, &too_long), ElementsAreArray({"abcd", "efgh"}));
  EXPECT_FALSE(too_long);
  EXPECT_THAT(lines_of("abcd\nefghi\njk\n", 3, 4, &too_long), ElementsAreArray({"abcd"}));
  EXPECT_TRUE(too_long);
}

// After one line far longer than the usual, the lines that follow take no more room than
// their own, and the long line keeps no more than its bytes and the padding (rounded to pages),
// however large it grew while it came.
TEST(ChunkLinesTest, RoomShrinksBackAfterALongLine) {
  const std::size_t long_size = 24 * Body::kMappedFrom + 123;
  const std::string short_line = chunk(0, series("m", R"(["t",1])"), true);
  std::string answer(long_size, ' ');
  answer.replace(0, short_line.size(), short_line);
  answer += "\n";
  for (int i = 0; i < 50; ++i) answer += short_line + "\n";
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{65536}, answer.size()}) {
    SCOPED_TRACE(piece);
    ChunkLines splitter(std::uint64_t{1} << 30);
    std::vector<Body> lines;
    for (std::size_t at = 0; at < answer.size(); at += piece) {
      ASSERT_EQ(splitter.feed(answer.data() + at, std::min(piece, answer.size() - at), lines),
                ChunkLines::Fed::Ok);
    }
    splitter.finish(lines);
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_EQ(lines[0].size(), long_size);
    EXPECT_LE(lines[0].capacity(), long_size + kBodyPadding + 4096);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].view(), short_line) << i;
      EXPECT_LE(lines[i].capacity(), ChunkLines::kMaxHint + kBodyPadding) << "line " << i;
    }
  }
}

}  // namespace
}  // namespace ormix::influx
