// Tests of the read-answer decoding: the envelope (StatementResults::parse) and the typed
// series of each statement result, whole (decode_next) and row by row (read_next).
#include "influx/decode.h"
#include "testing/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace ormix::influx {
namespace {

using Kind = InfluxDbError::Kind;

using testing::NameRow;

// A plain row type, with no tag column, so rows are matched to it purely by column names. The
// order of the columns in an answer may differ from the order here, and columns that are not
// listed are skipped. A null in a listed column makes the row incomplete, not foreign; TaggedRow
// below is the counterpart with a tag.
struct PointRow {
  std::string kind;
  std::uint64_t encoding_prefix = 0;
  bool base64 = false;
  // The initializer of a static member sees only what the class has declared so far, so this tuple
  // has to stay below the members whose addresses it takes. The texts must equal the column names
  // in the JSON bodies of the tests.
  static constexpr auto columns = std::tuple{column("kind", &PointRow::kind),
                                             column("encoding_prefix", &PointRow::encoding_prefix),
                                             column("base64", &PointRow::base64)};
};

// One series rendered as "name: row; row" with rows as "kind/prefix/base64".
std::string render(const std::vector<ResultSeries<PointRow>>& series) {
  std::string out;
  for (const auto& s : series) {
    // `out` is empty only before the first series, because each one adds at least its ":". A
    // series without rows therefore still shows, as "m:", and differs from an answer without any
    // series, which gives "".
    if (!out.empty()) out += " | ";
    out += s.name + ":";
    for (const auto& r : s.rows) {
      // fmt writes a bool as true or false, so a row with the kind PUT, the prefix 7 and base64
      // set becomes " PUT/7/true". read_first() has to use the same format, as both results are
      // compared with one expected text.
      out += fmt::format(" {}/{}/{}", r.kind, r.encoding_prefix, r.base64);
    }
  }
  return out;
}

// The first statement result of `body` read row by row into one reused row, rendered as
// render() does: what decode_next gives, as SeriesReader shows it.
InfluxResult<std::string> read_first(std::string body) {
  auto results = StatementResults::parse(std::move(body));
  if (!results) return std::unexpected(results.error());
  // `results` stays in scope until the last row is read, since the reader works on the statement
  // result that it was taken from.
  auto reader = results->read_next<PointRow>();
  if (!reader) return std::unexpected(reader.error());
  std::string out;
  // Declared outside both loops on purpose: a member that next_row failed to overwrite would still
  // hold the value of the row before and show up in the rendered text.
  PointRow row;
  std::size_t series = 0;
  while (reader->next_series()) {
    ++series;
    if (!out.empty()) out += " | ";
    out += reader->name() + ":";
    std::size_t rows = 0;
    for (;;) {
      // The answer has three outcomes: an error, a false value at the end of the series, and a
      // true value when `row` was filled. The error has to be looked at first, because `*more` may
      // only be read when there is a value.
      auto more = reader->next_row(row);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      ++rows;
      out += fmt::format(" {}/{}/{}", row.kind, row.encoding_prefix, row.base64);
    }
    // Rows read and rows counted agree only when no row is incomplete or foreign, as next_row
    // leaves those out while rows() counts them. Bodies with nulls in needed columns go through
    // render_tagged() instead. EXPECT is used here because gtest's ASSERT macros return void and
    // do not compile in a function that returns a value.
    EXPECT_EQ(rows, reader->rows()) << reader->name();
  }
  EXPECT_EQ(series, reader->size());
  // The loop above ended on a false next_series(); asking once more must give false again and not
  // start over.
  EXPECT_FALSE(reader->next_series());
  return out;
}

// Parses `body` and decodes its first statement result into PointRow series.
InfluxResult<std::vector<ResultSeries<PointRow>>> decode_first(std::string body) {
  auto results = StatementResults::parse(std::move(body));
  if (!results) return std::unexpected(results.error());
  // The local `results` ends with this return, so the series handed out have to own their names
  // and texts.
  return results->decode_next<PointRow>();
}

// Shows what parse() accepts as an envelope: an object with one "results" array, whatever other
// members stand beside it. A top-level "error" counts as the server's refusal only when it is a
// single text; a number or a repeated member is passed over, and the results are still given.
TEST(StatementResultsTest, ParsesEnvelope) {
  struct {
    const char* name;
    std::string body;
    std::size_t results;
  } cases[] = {
      {"one result", R"({"results":[{"statement_id":0}]})", 1},
      {"no result", R"({"results":[]})", 0},
      {"other members ignored", R"({"a":[1,{"b":null}],"results":[{},{},{}],"z":"x"})", 3},
      {"error that is not text", R"({"error":5,"results":[{}]})", 1},
      {"repeated error is no server error", R"({"error":"a","error":"b","results":[]})", 0},
      {"whitespace around", " \n{ \"results\" : [ {} , {} ] }\n ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = StatementResults::parse(c.body);
    ASSERT_TRUE(results.has_value()) << results.error().to_string();
    // The size is the number of results not yet consumed, which right after parse() is the number
    // in the body. An empty "results" array is a valid answer with the size 0, not an error.
    EXPECT_EQ(results->size(), c.results);
    EXPECT_EQ(results->empty(), c.results == 0);
  }
}

// A statement result names the statement that it answers by its "statement_id": a
// non-negative integer, the first such member; anything else names none.
TEST(StatementResultsTest, StatementIdsNameTheResults) {
  // Eight results in all. The sixth repeats its id, 7 and then 8, and the first one counts; the
  // seventh carries an error text, which does not make parse() fail, since only decoding that
  // result would report it.
  auto results = StatementResults::parse(
      R"({"results":[{"series":[],"statement_id":2},{},{"statement_id":"1"},)"
      R"({"statement_id":-1},{"statement_id":1.5},{"statement_id":7,"statement_id":8},)"
      R"({"statement_id":null,"error":"x"},{"statement_id":0}]})");
  ASSERT_TRUE(results.has_value()) << results.error().to_string();
  // One entry per result, by position. The text "1", the numbers -1 and 1.5 and null all give no
  // id, just as the empty object does, while 0 in the last place is a real id and must not be
  // taken for none.
  const std::vector<std::optional<std::uint64_t>> expected = {
      2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7, std::nullopt, 0};
  ASSERT_EQ(results->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(results->statement_id(i), expected[i]) << i;
  }
  // An index one past the last result is allowed and gives no id.
  EXPECT_EQ(results->statement_id(expected.size()), std::nullopt);
  // Counted from the first result not yet consumed
  ASSERT_TRUE(results->decode_next<PointRow>());
  // Without an argument the call asks for the next result to be consumed. The first one, with id
  // 2, is gone, so this is the empty object.
  EXPECT_EQ(results->statement_id(), std::nullopt);
  // Index 4 now means the sixth result of the body, one further than before the decode, hence the
  // 7.
  EXPECT_EQ(results->statement_id(4), 7u);
}

TEST(StatementResultsTest, ReportsServerErrorText) {
  struct {
    const char* name;
    std::string body;
    std::string detail;
  } cases[] = {
      {"alone", R"({"error":"database not found: x"})", "database not found: x"},
      {"with results", R"({"results":[],"error":"e"})", "e"},
      {"escapes unescaped", R"({"error":"say \"hi\" \u00e9\\"})", "say \"hi\" \xC3\xA9\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = StatementResults::parse(c.body);
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().kind(), Kind::ServerError);
    EXPECT_EQ(results.error().detail(), c.detail);
  }
}

// `depth` arrays, one within the other, the innermost one holding a number.
std::string nested(std::size_t depth) {
  // nested(2) gives "[[1]]". The number inside adds no level, so `depth` is exactly the count of
  // containers.
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}
// `depth` objects, one within the other.
std::string nested_objects(std::size_t depth) {
  // nested_objects(2) gives {"a":{"a":1}}, which adds as many levels as nested(2) does but with
  // objects.
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
  return out + "1" + std::string(depth, '}');
}

// parse() checks the whole body at once, also the members it ignores and the statement results
// that nobody has decoded yet. Callers can therefore rely on later decode errors being about the
// form of a series and not about broken JSON.
TEST(StatementResultsTest, RefusesBodiesThatAreNotAnEnvelope) {
  // The top-level object and 500 arrays make 501 levels, well within the limit, so depth alone
  // does not refuse an ignored member.
  std::string deep_ok =
      R"({"x":)" + std::string(500, '[') + std::string(500, ']') + R"(,"results":[]})";
  std::string too_deep =
      R"({"results":[],"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // The limit cases count the containers around the nested value. A plain member has one, so
  // nested(1022) reaches depth 1023 and passes, and nested(1023) reaches 1024 and fails. In a
  // statement result there are three (top object, results array, result object), so 1020 is the
  // most. In a row cell there are seven, so 1016 passes and 1017 fails. The NUL case passes its
  // length, 15, because a string built from the literal alone would stop before the NUL and be a
  // valid body of 14 characters.
  struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"nesting within limits", deep_ok, true},
      {"html page", "<html><body>404 page not found</body></html>", false},
      {"empty", "", false},
      {"array", "[1]", false},
      {"no results", R"({"x":[]})", false},
      {"results not an array", R"({"results":{}})", false},
      {"results twice", R"({"results":[],"results":[]})", false},
      {"truncated", R"({"results":[{"series":[)", false},
      {"trailing text", R"({"results":[]} x)", false},
      {"trailing brace", R"({"results":[]}})", false},
      {"invalid utf-8", "{\"results\":[\"\xFF\"]}", false},
      {"bad literal in an ignored member", R"({"results":[],"x":[tru]})", false},
      {"bad number in a result", R"({"results":[{"a":01}]})", false},
      {"bad escape in a result", R"({"results":[{"a":"\x"}]})", false},
      {"missing comma", R"({"results":[{} {}]})", false},
      {"too deep", too_deep, false},
      // The parser's own limit: containers below depth 1024, the top-level object at depth 1.
      {"deepest member", R"({"results":[],"x":)" + nested(1022) + "}", true},
      {"member one deeper", R"({"results":[],"x":)" + nested(1023) + "}", false},
      {"deepest in a statement result", R"({"results":[{"x":)" + nested(1020) + "}]}", true},
      {"statement result one deeper", R"({"results":[{"x":)" + nested(1021) + "}]}", false},
      {"statement result far deeper", R"({"results":[{"x":)" + nested(1022) + "}]}", false},
      {"objects in a statement result", R"({"results":[{"x":)" + nested_objects(1021) + "}]}",
       false},
      {"deepest in a row cell",
       R"({"results":[{"series":[{"name":"m","columns":["x"],"values":[[)" + nested(1016) +
           "]]}]}]}",
       true},
      {"row cell one deeper",
       R"({"results":[{"series":[{"name":"m","columns":["x"],"values":[[)" + nested(1017) +
           "]]}]}]}",
       false},
      {"nul byte", std::string("{\"results\":[]}\0", 15), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = StatementResults::parse(c.body);
    ASSERT_EQ(results.has_value(), c.ok);
    // An accepted body has no error to look at; calling error() on a result that holds a value is
    // undefined.
    if (c.ok) continue;
    EXPECT_EQ(results.error().kind(), Kind::ResponseDecoding);
    // The whole message is checked only up to the parser's name, as the text after it depends on
    // what simdjson reports for each body.
    EXPECT_TRUE(results.error().to_string().starts_with("http protocol error: simdjson: "))
        << results.error().to_string();
  }
}

// simdjson needs some readable bytes behind the end of its input. A string whose capacity equals
// its length has no such room, so parse() has to provide it instead of counting on the caller's
// buffer.
TEST(StatementResultsTest, ParsesBodyWithoutSpareCapacity) {
  std::string body =
      R"({"results":[{"series":[{"name":"databases","columns":["name"],"values":[["a"]]}]}]})";
  // A request that the library may decline, but where it is followed the buffer ends right after
  // the closing brace.
  body.shrink_to_fit();
  // Moved, so that parse() is handed this tight buffer and not a new one with another capacity.
  auto results = StatementResults::parse(std::move(body));
  ASSERT_TRUE(results.has_value());
  auto series = results->decode_next<NameRow>();
  ASSERT_TRUE(series.has_value()) << series.error().to_string();
  ASSERT_EQ(series->size(), 1u);
  EXPECT_EQ((*series)[0].name, "databases");
  ASSERT_EQ((*series)[0].rows.size(), 1u);
  EXPECT_EQ((*series)[0].rows[0].name, "a");
}

// Each body is decoded twice, whole and row by row, and both ways have to give the same text. This
// keeps the two paths from drifting apart: a case added here covers both.
TEST(DecodeNextTest, DecodesSeriesIntoRows) {
  // In the case with skipped columns, the names time, base64, encoding_prefix, x, kind put the
  // cells true, 7 and "PUT" into the row, giving "PUT/7/true"; the object and the null under x do
  // no harm, as no member asks for x. The two cases without rows show that needed columns are
  // looked for only when there are rows to fill: ["time"] alone is accepted with empty values.
  // 18446744073709551615 is the largest std::uint64_t, and the expected text appends its NUL as a
  // character, since a literal would end there.
  struct {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"series absent", R"({"results":[{"statement_id":0}]})", ""},
      {"series null", R"({"results":[{"series":null}]})", ""},
      {"error that is not text ignored", R"({"results":[{"statement_id":0,"error":7}]})", ""},
      {"values absent", R"({"results":[{"series":[{"name":"m","columns":["kind"]}]}]})", "m:"},
      {"values empty", R"({"results":[{"series":[{"name":"m","columns":["time"],"values":[]}]}]})",
       "m:"},
      {"columns by position, others skipped",
       R"({"results":[{"series":[{"name":"a/b","columns":["time","base64","encoding_prefix","x","kind"],
           "values":[["2024-01-01T00:00:00Z",true,7,{"n":[1,2]},"PUT"],[1,false,0,null,"DEL"]]}]}]})",
       "a/b: PUT/7/true DEL/0/false"},
      {"partial flag of a series split by the server",
       R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["kind","encoding_prefix","base64"],
           "values":[["PUT",0,false]],"partial":true}]}]})",
       "m: PUT/0/false"},
      {"members in any order",
       R"({"results":[{"series":[{"columns":["kind","encoding_prefix","base64"],"name":"m",
           "values":[["P",1,true]]}]}]})",
       "m: P/1/true"},
      {"name after values",
       R"({"results":[{"series":[{"columns":["kind","encoding_prefix","base64"],
           "values":[["P",1,true]],"name":"late"}]}]})",
       "late: P/1/true"},
      {"several series in order",
       R"({"results":[{"series":[{"name":"s1","columns":["kind","encoding_prefix","base64"],"values":[["a",1,false]]},
           {"name":"s2","columns":["base64","kind","encoding_prefix"],"values":[[true,"b",2],[false,"c",3]]}]}]})",
       "s1: a/1/false | s2: b/2/true c/3/false"},
      {"escaped texts and the largest unsigned",
       R"({"results":[{"series":[{"name":"q\"\\\u00e9","columns":["kind","encoding_prefix","base64"],
           "values":[["\n\t\u0000",18446744073709551615,false]]}]}]})",
       std::string("q\"\\\xC3\xA9: \n\t") + '\0' + "/18446744073709551615/false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto series = decode_first(c.body);
    ASSERT_TRUE(series.has_value()) << series.error().to_string();
    EXPECT_EQ(render(*series), c.expected);
    // Parsed anew from the same body, as decode_first() has used up its own results.
    auto read = read_first(c.body);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, c.expected);
  }
}

// An error inside one statement result leaves parse() successful and shows only when that result
// is decoded. It wins over everything else in the result, even a "series" that would be refused as
// malformed. Among repeated members the first text counts, so 1, "two", "three" gives "two"; this
// differs from the top level, where a repeated "error" is ignored.
TEST(DecodeNextTest, StatementErrorIsTheServerRefusingTheStatement) {
  struct {
    const char* name;
    std::string body;
    std::string detail;
  } cases[] = {
      {"alone", R"({"results":[{"statement_id":0,"error":"database not found: x"}]})",
       "database not found: x"},
      {"escaped", R"({"results":[{"error":"a \"b\" \u00e9"}]})", "a \"b\" \xC3\xA9"},
      {"beside series", R"({"results":[{"series":[],"error":"e"}]})", "e"},
      {"in an unusual result", R"({"results":[{"error":"e","series":5}]})", "e"},
      {"the first text of two", R"({"results":[{"error":1,"error":"two","error":"three"}]})",
       "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto series = decode_first(c.body);
    ASSERT_FALSE(series.has_value());
    EXPECT_EQ(series.error().kind(), Kind::ServerError);
    EXPECT_EQ(series.error().detail(), c.detail);
    // The row-by-row way must refuse already in read_next, before there is a reader, and with the
    // same message. It needs fresh results, because the first decode consumed the only one.
    auto results = StatementResults::parse(c.body);
    ASSERT_TRUE(results.has_value());
    auto reader = results->read_next<PointRow>();
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().to_string(), series.error().to_string());
  }
  // Only the statement that the server refused fails.
  auto results = StatementResults::parse(
      R"({"results":[{"error":"first"},{"series":[{"name":"m","columns":["name"],"values":[["v"]]}]}]})");
  ASSERT_TRUE(results.has_value());
  // A refused result is consumed like a good one. If it stayed in place, the next call would
  // report "first" again and the second statement could not be reached.
  EXPECT_FALSE(results->decode_next<NameRow>().has_value());
  auto second = results->decode_next<NameRow>();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].rows.at(0).name, "v");
}

// A point as the storage reads it: `kind` is the tag of every point of its own.
struct TaggedRow {
  std::string kind;
  std::uint64_t encoding_prefix = 0;
  bool base64 = false;
  // The tag decides first: a null `kind` makes a row foreign whatever else it holds, and only with
  // a `kind` does a null in one of the other two columns make it incomplete. Neither sort of row
  // is handed out; both are only counted.
  static constexpr auto columns = std::tuple{tag_column("kind", &TaggedRow::kind),
                                             column("encoding_prefix", &TaggedRow::encoding_prefix),
                                             column("base64", &TaggedRow::base64)};
};

// The first statement result of `body` as decode_next gives it, rendered "name: kind/prefix
// rows [i incomplete] [f foreign]" per series; checks that reading it row by row gives the
// same.
InfluxResult<std::string> render_tagged(const std::string& body) {
  auto results = StatementResults::parse(body);
  if (!results) return std::unexpected(results.error());
  auto series = results->decode_next<TaggedRow>();
  if (!series) return std::unexpected(series.error());
  std::string out;
  // Summed over all series, because the reader gives this number for the whole statement result
  // while each decoded series has its own.
  std::size_t incomplete = 0;
  for (const auto& s : *series) {
    if (!out.empty()) out += " | ";
    out += s.name + ":";
    for (const auto& r : s.rows) out += fmt::format(" {}/{}", r.kind, r.encoding_prefix);
    // The notes appear only for counts above zero, so the expected text of a series with complete
    // rows stays free of them.
    if (s.incomplete > 0) out += fmt::format(" [{} incomplete]", s.incomplete);
    if (s.foreign > 0) out += fmt::format(" [{} foreign]", s.foreign);
    incomplete += s.incomplete;
  }
  // Not checked for an error, since the same body was parsed successfully at the top of this
  // function.
  auto again = StatementResults::parse(body);
  auto reader = again->read_next<TaggedRow>();
  EXPECT_TRUE(reader.has_value());
  // A failed EXPECT does not leave the function, so this return keeps the code below from using a
  // reader that is not there.
  if (!reader) return out;
  // Asked before the first next_series(): the total is known once read_next returns and does not
  // depend on how far the rows are read.
  EXPECT_EQ(reader->incomplete(), incomplete);
  std::string read;
  TaggedRow row;
  while (reader->next_series()) {
    if (!read.empty()) read += " | ";
    read += reader->name() + ":";
    std::size_t complete = 0;
    // value_or(false) treats a failed row like the end of the series. Such a failure does not go
    // unnoticed, as the sum of the counts below would then fall short of rows().
    while (reader->next_row(row).value_or(false)) {
      read += fmt::format(" {}/{}", row.kind, row.encoding_prefix);
      ++complete;
    }
    if (reader->incomplete_rows() > 0)
      read += fmt::format(" [{} incomplete]", reader->incomplete_rows());
    if (reader->foreign_rows() > 0) read += fmt::format(" [{} foreign]", reader->foreign_rows());
    // Each row falls into exactly one of three groups: handed out, incomplete or foreign. rows()
    // counts them all, so it can be larger than the number of rows that next_row gives.
    EXPECT_EQ(complete + reader->incomplete_rows() + reader->foreign_rows(), reader->rows());
  }
  EXPECT_EQ(read, out);
  return out;
}

// Covers the sorting of rows that hold nulls. Only nulls in columns that TaggedRow names matter;
// `host` may be null or not without any effect.
TEST(DecodeNextTest, RowsWithNullsAreIncompleteOrForeign) {
  // Series "m" with the columns of SELECT * on the storage's points (and a foreign tag `host`)
  // and the given rows: time, base64, encoding_prefix, host, kind.
  auto rows = [](std::string values, std::string time_column = "time") {
    return R"({"results":[{"series":[{"name":"m","columns":[")" + time_column +
           R"(","base64","encoding_prefix","host","kind"],"values":)" + values + "}]}]}";
  };
  // In the last case, rows 2 and 3 lack one field each and are incomplete, row 4 has no kind and
  // is foreign, and rows 1 and 5 are given, although their host is null. The case before it holds
  // "text" where a boolean belongs and -1.5 where an unsigned belongs; that is no error, because
  // without a kind the row is foreign and its values are not checked against the types.
  struct {
    const char* name;
    std::string values;
    std::string expected;
  } cases[] = {
      {"complete rows, nulls in other columns", R"([[1,true,1,null,"PUT"],[2,false,2,null,"PUT"]])",
       "m: PUT/1 PUT/2"},
      {"a field not written yet",
       R"([[1,true,1,null,"PUT"],[2,null,2,null,"PUT"],[3,true,3,"h","PUT"]])",
       "m: PUT/1 PUT/3 [1 incomplete]"},
      {"only one field written yet", R"([[1,null,null,null,"PUT"],[2,true,2,null,"PUT"]])",
       "m: PUT/2 [1 incomplete]"},
      {"no kind: foreign, whatever it holds",
       R"([[1,true,1,"a",null],[2,null,null,"b",null],[3,false,3,null,"PUT"]])",
       "m: PUT/3 [2 foreign]"},
      {"foreign value of another kind", R"([[1,"text",-1.5,"a",null],[2,true,2,null,"PUT"]])",
       "m: PUT/2 [1 foreign]"},
      {"every kind of row",
       R"([[1,true,1,null,"PUT"],[2,null,2,null,"PUT"],[3,true,null,null,"PUT"],[4,null,null,"x",null],[5,false,5,null,"DEL"]])",
       "m: PUT/1 DEL/5 [2 incomplete] [1 foreign]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the shape that parse() noted, and from the rows themselves (a column name with an
    // escape makes the check read the rows).
    for (const char* time_column : {"time", "ti\\u006de"}) {
      SCOPED_TRACE(time_column);
      auto got = render_tagged(rows(c.values, time_column));
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.expected);
    }
  }

  // Whole series of foreign points, as SELECT * gives another writer's measurement.
  auto two = render_tagged(
      R"({"results":[{"series":[{"name":"foreign","columns":["time","base64","encoding_prefix","kind","value"],)"
      R"("values":[[1,null,null,null,1.5],[2,null,null,null,2]]},)"
      R"({"name":"own","columns":["time","base64","encoding_prefix","kind","value"],"values":[[1,true,7,"PUT","v"]]}]}]})");
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  // A series made up of foreign rows alone is still given, with its name and no rows, and does not
  // keep the next series from being read.
  EXPECT_EQ(*two, "foreign: [2 foreign] | own: PUT/7");

  // Without a tag column, a null is an incomplete row.
  auto names = StatementResults::parse(
      R"({"results":[{"series":[{"name":"d","columns":["name"],"values":[["a"],[null],["b"]]}]}]})");
  ASSERT_TRUE(names.has_value());
  auto series = names->decode_next<NameRow>();
  ASSERT_TRUE(series.has_value()) << series.error().to_string();
  ASSERT_EQ(series->size(), 1u);
  // The row with the null is left out, and the rows around it are kept: three rows in, two out,
  // one counted as incomplete.
  EXPECT_EQ((*series)[0].rows.size(), 2u);
  EXPECT_EQ((*series)[0].incomplete, 1u);
  EXPECT_EQ((*series)[0].foreign, 0u);
}

TEST(DecodeNextTest, CountsRowsWithNullsBeyondWhatTheShapeNotes) {
  // Many distinct sets of null columns, and columns far to the right, as a shared database
  // with many measurements gives SELECT *: the same counts as with few.
  std::string columns = R"("time","base64","encoding_prefix")";
  // The 80 extra columns stand between the needed ones and push `kind` to index 83, so noting
  // nulls for just the first few columns would not be enough to find the foreign rows.
  for (int i = 0; i < 80; ++i) columns += fmt::format(R"(,"c{}")", i);
  columns += R"(,"kind")";
  std::string values;
  std::size_t incomplete = 0, foreign = 0, complete = 0;
  for (int r = 0; r < 200; ++r) {
    std::string row = fmt::format("{},{},{}", r, r % 5 == 1 ? "null" : "true", r);
    // Row r has its null in the column c(r % 80), which no member uses. It changes no count but
    // makes the set of null columns differ from row to row.
    for (int i = 0; i < 80; ++i) row += i == r % 80 ? ",null" : ",0";
    const bool no_kind = r % 7 == 3;
    row += no_kind ? ",null" : R"(,"PUT")";
    // The same precedence as in the decoder: the tag comes before the fields. Row 31 lacks both,
    // as 31 % 7 is 3 and 31 % 5 is 1, and counts as foreign only. Of the 200 rows 29 are foreign,
    // 35 incomplete and 136 complete.
    if (no_kind) {
      ++foreign;
    } else if (r % 5 == 1) {
      ++incomplete;
    } else {
      ++complete;
    }
    // The first row also opens the array of values; the matching bracket is added where the body
    // is put together.
    values += (values.empty() ? "[" : ",[") + row + "]";
  }
  auto got = render_tagged(R"({"results":[{"series":[{"name":"m","columns":[)" + columns +
                           R"(],"values":[)" + values + "]}]}]}");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_THAT(
      *got, ::testing::EndsWith(fmt::format(" [{} incomplete] [{} foreign]", incomplete, foreign)));
  // render_tagged() writes one slash for each row given, and neither the series name nor the notes
  // at the end contain one, so the slashes count the complete rows.
  EXPECT_EQ(std::count(got->begin(), got->end(), '/'), static_cast<long>(complete));
}

// These bodies are valid JSON with a valid envelope, so parse() accepts them, and the fault shows
// only when the series are read. The details are compared word for word where possible, as callers
// see these texts.
TEST(DecodeNextTest, RefusesMalformedSeries) {
  // Columns kind, encoding_prefix, base64 followed by the given rows.
  auto rows = [](std::string values) {
    // The column "time" comes first and is not part of PointRow, so each row starts with a cell
    // that is skipped. The row ["t","PUT",1] thus ends one cell early, at `base64`, which is the
    // column the error names.
    return R"({"results":[{"series":[{"name":"m","columns":["time","kind","encoding_prefix","base64"],"values":)" +
           values + "}]}]}";
  };
  // Columns have to come before values, since without them a cell cannot be given to a member.
  // Numbers are not converted: 2.0 is refused for an unsigned although it is whole, and
  // 18446744073709551616 is one more than fits into 64 bits. A null does not excuse the rest of
  // its row when the row type has no tag: with a null kind, -2 in `encoding_prefix` is still an
  // error. A needed column that is absent is also reported when the only row holds a null.
  struct {
    const char* name;
    std::string body;
    std::string detail;  // the full detail, or its start when it ends with "*"
  } cases[] = {
      {"tags member",
       R"({"results":[{"series":[{"name":"m","tags":{"k":"v"},"columns":["kind"],"values":[]}]}]})",
       "could not deserialize: unknown field `tags`*"},
      {"values before columns",
       R"({"results":[{"series":[{"name":"m","values":[["a",1,true]],"columns":["kind","encoding_prefix","base64"]}]}]})",
       "could not deserialize: series values encountered before columns"},
      {"values without columns", R"({"results":[{"series":[{"name":"m","values":[]}]}]})",
       "could not deserialize: series values encountered before columns"},
      {"repeated name",
       R"({"results":[{"series":[{"name":"m","name":"n","columns":["kind","encoding_prefix","base64"]}]}]})",
       "could not deserialize: duplicate field `name`"},
      {"repeated columns", R"({"results":[{"series":[{"name":"m","columns":[],"columns":[]}]}]})",
       "could not deserialize: duplicate field `columns`"},
      {"repeated series", R"({"results":[{"series":[],"series":[]}]})",
       "could not deserialize: duplicate field `series`"},
      {"name missing", R"({"results":[{"series":[{"columns":["kind"]}]}]})",
       "could not deserialize: missing field `name`"},
      {"columns missing", R"({"results":[{"series":[{"name":"m"}]}]})",
       "could not deserialize: missing field `columns`"},
      {"name not text", R"({"results":[{"series":[{"name":1,"columns":[]}]}]})",
       "could not deserialize: invalid type: number `1`*"},
      {"column name not text", R"({"results":[{"series":[{"name":"m","columns":[null]}]}]})",
       "could not deserialize: invalid type: null*"},
      {"series not an array", R"({"results":[{"series":{}}]})",
       "could not deserialize: invalid type: object*"},
      {"series element not an object", R"({"results":[{"series":[[]]}]})",
       "could not deserialize: invalid type: array*"},
      {"result not an object", R"({"results":[5]})",
       "could not deserialize: invalid type: number*"},
      {"row not an array", rows(R"([{"a":1}])"), "could not deserialize: invalid type: object*"},
      {"row too short", rows(R"([["t","PUT",1]])"),
       "could not deserialize: no value left for column `base64`"},
      {"row too long", rows(R"([["t","PUT",1,true,5]])"),
       "could not deserialize: row has more values*"},
      {"needed column missing",
       R"({"results":[{"series":[{"name":"m","columns":["kind","base64"],"values":[["a",true]]}]}]})",
       "could not deserialize: missing field `encoding_prefix`"},
      {"needed column twice",
       R"({"results":[{"series":[{"name":"m","columns":["kind","kind","encoding_prefix","base64"],"values":[["a","b",1,true]]}]}]})",
       "could not deserialize: duplicate field `kind`"},
      {"number as text", rows(R"([["t",5,1,true]])"),
       "could not deserialize: invalid type: number `5`, expected a string for column `kind`"},
      {"text as boolean", rows(R"([["t","a",1,"true"]])"),
       "could not deserialize: invalid type: string, expected a boolean for column `base64`"},
      {"negative unsigned", rows(R"([["t","a",-1,true]])"),
       "could not deserialize: invalid type: number `-1`, expected an unsigned integer for column "
       "`encoding_prefix`"},
      {"float unsigned", rows(R"([["t","a",1.5,true]])"),
       "could not deserialize: invalid type: number `1.5`*"},
      {"integral float unsigned", rows(R"([["t","a",2.0,true]])"),
       "could not deserialize: invalid type: number `2.0`*"},
      {"unsigned overflow", rows(R"([["t","a",18446744073709551616,true]])"),
       "could not deserialize: invalid type: number `18446744073709551616`*"},
      {"bad row after good rows", rows(R"([["t","a",1,true],["t","b",2,"x"]])"),
       "could not deserialize: invalid type: string, expected a boolean for column `base64`"},
      {"bad value in a row with nulls", rows(R"([["t",null,-2,true]])"),
       "could not deserialize: invalid type: number `-2`, expected an unsigned integer for "
       "column `encoding_prefix`"},
      {"needed column missing, rows with nulls",
       R"({"results":[{"series":[{"name":"m","columns":["kind","base64"],"values":[["a",null]]}]}]})",
       "could not deserialize: missing field `encoding_prefix`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto series = decode_first(c.body);
    ASSERT_FALSE(series.has_value()) << render(*series);
    EXPECT_EQ(series.error().kind(), Kind::ResponseDecoding);
    // The star is a mark for the comparison and not part of the message, so it is cut off before
    // the start of the detail is compared.
    if (c.detail.ends_with('*')) {
      EXPECT_TRUE(series.error().detail().starts_with(c.detail.substr(0, c.detail.size() - 1)))
          << series.error().detail();
    } else {
      EXPECT_EQ(series.error().detail(), c.detail);
    }
    // Reading row by row fails the same way, before any row is given.
    auto results = StatementResults::parse(c.body);
    ASSERT_TRUE(results.has_value());
    // read_next goes over all rows before it returns a reader. The case with a bad second row
    // shows it: the first row is good, yet no reader is given, so a caller does not act on part of
    // a malformed answer.
    auto reader = results->read_next<PointRow>();
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind(), Kind::ResponseDecoding);
    EXPECT_EQ(reader.error().detail(), series.error().detail());
    // A result that could not be decoded is consumed as well. Each body here has just one, so
    // nothing is left.
    EXPECT_TRUE(results->empty());
  }
}

// Each call takes the next result, whether it has series or not, so the calls have to follow the
// order of the statements.
TEST(DecodeNextTest, ConsumesResultsInOrderAndFailsWhenNoneIsLeft) {
  auto parsed = StatementResults::parse(
      R"({"results":[{"series":[{"name":"one","columns":["name"],"values":[["a"],["b"]]}]},)"
      R"({"statement_id":1},)"
      R"({"series":[{"name":"three","columns":["name"],"values":[["c"]]}]}]})");
  ASSERT_TRUE(parsed.has_value());
  // A moved results value keeps its place.
  StatementResults results = std::move(*parsed);
  EXPECT_EQ(results.size(), 3u);

  auto first = results.decode_next<NameRow>();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].name, "one");
  ASSERT_EQ((*first)[0].rows.size(), 2u);
  EXPECT_EQ((*first)[0].rows[1].name, "b");

  auto second = results.decode_next<NameRow>();
  ASSERT_TRUE(second.has_value());
  // A statement without series is a success with an empty list. That is different from the call
  // below that finds no result at all, which is an error.
  EXPECT_TRUE(second->empty());

  auto third = results.decode_next<NameRow>();
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0].rows.at(0).name, "c");
  EXPECT_TRUE(results.empty());

  // Asking for more results than the server sent counts as an answer that could not be decoded,
  // with the kind ResponseDecoding; it is not a refusal by the server.
  auto none = results.decode_next<NameRow>();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Kind::ResponseDecoding);
  EXPECT_TRUE(none.error().detail().starts_with("could not deserialize: "))
      << none.error().detail();

  auto empty = StatementResults::parse(R"({"results":[]})");
  ASSERT_TRUE(empty.has_value());
  // The same holds when there was no result from the start: parse() succeeds, and the first decode
  // fails.
  EXPECT_FALSE(empty->decode_next<NameRow>().has_value());
}

// Three results of 5000 rows each, to show that place and memory are kept right from one result to
// the next in a body far larger than those of the other tests.
TEST(DecodeNextTest, DecodesLargeAnswerWithSeveralResults) {
  std::string body = R"({"results":[)";
  for (int statement = 0; statement < 3; ++statement) {
    if (statement > 0) body += ',';
    body += R"({"series":[{"name":"m)" + std::to_string(statement) +
            R"(","columns":["time","kind","encoding_prefix","base64"],"values":[)";
    for (int i = 0; i < 5000; ++i) {
      if (i > 0) body += ',';
      // The prefix depends on the row and on the statement, so a row taken from the wrong result
      // is noticed: row 3 of statement 2 is [3,"k3",23,false], as 3 * 7 + 2 is 23.
      body += fmt::format(R"([{},"k{}",{},{}])", i, i, i * 7 + statement, i % 2 == 0);
    }
    body += "]}]}";
  }
  body += "]}";
  auto results = StatementResults::parse(std::move(body));
  ASSERT_TRUE(results.has_value());
  for (int statement = 0; statement < 3; ++statement) {
    SCOPED_TRACE(statement);
    auto series = results->decode_next<PointRow>();
    ASSERT_TRUE(series.has_value()) << series.error().to_string();
    ASSERT_EQ(series->size(), 1u);
    const auto& rows = (*series)[0].rows;
    EXPECT_EQ((*series)[0].name, "m" + std::to_string(statement));
    ASSERT_EQ(rows.size(), 5000u);
    // The first two rows, one in the middle and the last stand for all 5000; the size was checked
    // above, so index 4999 exists.
    for (int i : {0, 1, 2500, 4999}) {
      EXPECT_EQ(rows[i].kind, "k" + std::to_string(i));
      EXPECT_EQ(rows[i].encoding_prefix, static_cast<std::uint64_t>(i * 7 + statement));
      EXPECT_EQ(rows[i].base64, i % 2 == 0);
    }
  }
  EXPECT_TRUE(results->empty());
}

// Two series of three rows each, kind texts "s<series>r<row>" (the second series' first text
// longer than every later one), as the server sends them.
constexpr const char* kTwoSeries =
    R"({"results":[{"series":[)"
    R"({"name":"one","columns":["time","kind","encoding_prefix","base64"],)"
    R"("values":[[1,"s1r1",11,true],[2,"s1r2",12,false],[3,"s1r3",13,true]]},)"
    R"({"name":"two","columns":["base64","kind","encoding_prefix"],)"
    R"("values":[[false,"s2r1 is the longest text of all",21],[true,"s2r2",22],[false,"s2r3",23]]})"
    R"(]},{"series":[{"name":"next","columns":["kind","encoding_prefix","base64"],"values":[["n",1,true]]}]}]})";

TEST(SeriesReaderTest, CountsRowsBeforeReadingThem) {
  auto results = StatementResults::parse(kTwoSeries);
  ASSERT_TRUE(results.has_value());
  auto reader = results->read_next<PointRow>();
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // read_next consumes its result at once and not when the rows have been read, so of the two
  // results one is left although no row was asked for.
  EXPECT_EQ(results->size(), 1u);
  EXPECT_EQ(reader->size(), 2u);
  ASSERT_TRUE(reader->next_series());
  EXPECT_EQ(reader->name(), "one");
  // The count is there before the first next_row, so a caller can reserve space for the rows. It
  // belongs to the series that next_series() moved to last.
  EXPECT_EQ(reader->rows(), 3u);
  ASSERT_TRUE(reader->next_series());
  EXPECT_EQ(reader->name(), "two");
  EXPECT_EQ(reader->rows(), 3u);
  EXPECT_FALSE(reader->next_series());
}

// A caller may leave a series at any point. next_series() then passes over the unread rows, and
// the next series starts with its own columns, which in "two" are in another order than in "one".
TEST(SeriesReaderTest, ReadsAnyPartOfEachSeries) {
  struct {
    const char* name;
    std::size_t read_first;   // rows read from series "one" before moving on
    std::size_t read_second;  // rows read from series "two"
    std::string expected;
  } cases[] = {
      {"every row", 3, 3,
       "one: s1r1/11/true s1r2/12/false s1r3/13/true | two: s2r1 is the longest "
       "text of all/21/false s2r2/22/true s2r3/23/false"},
      {"first series skipped", 0, 3,
       "one: | two: s2r1 is the longest text of all/21/false s2r2/22/true s2r3/23/false"},
      {"first series left after one row", 1, 2,
       "one: s1r1/11/true | two: s2r1 is the longest text of all/21/false s2r2/22/true"},
      {"nothing read", 0, 0, "one: | two:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = StatementResults::parse(kTwoSeries);
    ASSERT_TRUE(results.has_value());
    auto reader = results->read_next<PointRow>();
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    std::string out;
    PointRow row;
    for (std::size_t wanted : {c.read_first, c.read_second}) {
      ASSERT_TRUE(reader->next_series());
      out += (out.empty() ? "" : " | ") + reader->name() + ":";
      for (std::size_t i = 0; i < wanted; ++i) {
        auto more = reader->next_row(row);
        ASSERT_TRUE(more.has_value()) << more.error().to_string();
        // No case asks for more than the three rows that each series has, so each call here has to
        // fill the row.
        ASSERT_TRUE(*more);
        out += fmt::format(" {}/{}/{}", row.kind, row.encoding_prefix, row.base64);
      }
    }
    EXPECT_EQ(out, c.expected);
    // Once the rows are all read, there are none left.
    if (c.read_second == 3) {
      auto more = reader->next_row(row);
      ASSERT_TRUE(more.has_value());
      EXPECT_FALSE(*more);
    }
    // There is no third series, and rows left unread in the second one do not change that.
    EXPECT_FALSE(reader->next_series());
  }
}

TEST(SeriesReaderTest, ReusedRowKeepsTheStorageOfItsTexts) {
  auto results = StatementResults::parse(kTwoSeries);
  ASSERT_TRUE(results.has_value());
  auto reader = results->read_next<PointRow>();
  ASSERT_TRUE(reader.has_value());
  // Moves past the first series unread. Its texts are short, while the second one begins with a
  // text of 31 characters, more than common std::string implementations keep inside the object, so
  // the address taken below is that of a separate buffer.
  ASSERT_TRUE(reader->next_series());
  ASSERT_TRUE(reader->next_series());
  PointRow row;
  ASSERT_TRUE(reader->next_row(row).value_or(false));
  const char* storage = row.kind.data();
  for (const char* kind : {"s2r2", "s2r3"}) {
    ASSERT_TRUE(reader->next_row(row).value_or(false));
    EXPECT_EQ(row.kind, kind);
    // An unchanged address means that the shorter text was written into the buffer already there.
    // Assigning a newly built string to the member would usually change it, and reading many rows
    // would then cost an allocation for each long text.
    EXPECT_EQ(row.kind.data(), storage);
  }
}

TEST(SeriesReaderTest, FollowsItsResultsWhenMovedAndEndsWithTheNextStatementResult) {
  auto parsed = StatementResults::parse(kTwoSeries);
  ASSERT_TRUE(parsed.has_value());
  auto reader = parsed->read_next<PointRow>();
  ASSERT_TRUE(reader.has_value());
  // The move happens while the reader is in use. The reader must go on with the results in their
  // new place and not refer to the `parsed` value that was moved from.
  StatementResults results = std::move(*parsed);
  PointRow row;
  ASSERT_TRUE(reader->next_series());
  ASSERT_TRUE(reader->next_row(row).value_or(false));
  EXPECT_EQ(row.kind, "s1r1");

  // Taking the next statement result ends the reader of the one before, although it still had two
  // rows and a whole series to give. One set of results therefore serves one reader at a time.
  auto next = results.read_next<PointRow>();
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_TRUE(results.empty());
  // The earlier reader reads nothing more, and the new one starts at its own first series.
  auto more = reader->next_row(row);
  // An ended reader acts like one that has come to its end: false and no error. A caller that
  // mixes up two readers sees fewer rows and gets no message.
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(*more);
  EXPECT_FALSE(reader->next_series());
  ASSERT_TRUE(next->next_series());
  EXPECT_EQ(next->name(), "next");
  ASSERT_TRUE(next->next_row(row).value_or(false));
  EXPECT_EQ(fmt::format("{}/{}/{}", row.kind, row.encoding_prefix, row.base64), "n/1/true");

  // A failed read ends the reader before it too.
  auto none = results.read_next<PointRow>();
  // Both results are consumed by now, so this read fails, and still it ends `next`, which was at
  // its only series.
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(next->next_series());
}

TEST(SeriesReaderTest, ReadsLargeSeriesWithEscapedTexts) {
  // Rows whose texts need unescaping, long and short, in one series of many rows.
  std::string body =
      R"({"results":[{"series":[{"name":"big","columns":["kind","encoding_prefix","base64"],"values":[)";
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) body += ',';
    // The length runs from 0 to 149 and then starts again, and the letter changes with each row. A
    // short text thus follows a long one in the reused row, and anything left over from the longer
    // text would make the comparison fail: row 149 has 149 characters, row 150 none.
    std::string text(static_cast<std::size_t>(i % 150), 'a' + static_cast<char>(i % 26));
    if (i % 3 == 0) {
      body += fmt::format(R"(["{}\"\\\u00e9\n",{},{}])", text, i, i % 2 == 0);
      expected.push_back(text + "\"\\\xC3\xA9\n");
    } else {
      body += fmt::format(R"(["{}",{},{}])", text, i, i % 2 == 0);
      expected.push_back(text);
    }
  }
  body += "]}]}]}";
  auto results = StatementResults::parse(std::move(body));
  ASSERT_TRUE(results.has_value()) << results.error().to_string();
  auto reader = results->read_next<PointRow>();
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  ASSERT_TRUE(reader->next_series());
  // Compared before the loop, which takes its bound from `expected` and needs as many rows in the
  // series.
  ASSERT_EQ(reader->rows(), expected.size());
  PointRow row;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto more = reader->next_row(row);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    ASSERT_TRUE(*more);
    // ASSERT stops at the first wrong row; with 20000 rows, EXPECT could bury it under thousands
    // of messages that follow from it.
    ASSERT_EQ(row.kind, expected[i]) << i;
    ASSERT_EQ(row.encoding_prefix, i) << i;
    ASSERT_EQ(row.base64, i % 2 == 0) << i;
  }
  // value_or(true) makes an error fail the check as an extra row would; only a regular end of the
  // series gives false.
  EXPECT_FALSE(reader->next_row(row).value_or(true));
}

}  // namespace
}  // namespace ormix::influx
