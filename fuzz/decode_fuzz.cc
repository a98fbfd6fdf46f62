// Fuzz entry point of the read-answer decoding: any byte string is parsed as an answer and
// each of its statement results decoded into rows. Besides never crashing, what the decoder
// accepts must be JSON that nlohmann-json accepts too, with the same server error text, the
// same number of statement results, and the same series, rows and values (rows with a null in
// a needed column counted apart, statement results with an error refused).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "influx/decode.h"

namespace {

using ormix::influx::InfluxDbError;
using ormix::influx::ResultSeries;
using ormix::influx::StatementResults;
using Json = nlohmann::json;

using ormix::fuzz::FuzzRow;

// The position of `name` in the series' columns.
std::size_t position_of(const Json& columns, const char* name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].is_string() && columns[i].get_ref<const std::string&>() == name) return i;
  }
  FUZZ_CHECK(false);
  return 0;
}

// Checks the decoded `series` against the statement result `result` as nlohmann-json reads it.
void check_series(const Json& result, const std::vector<ResultSeries<FuzzRow>>& series) {
  FUZZ_CHECK(result.is_object());
  auto found = result.find("series");
  if (found == result.end() || found->is_null()) {
    FUZZ_CHECK(series.empty());
    return;
  }
  FUZZ_CHECK(found->is_array() && found->size() == series.size());
  for (std::size_t s = 0; s < series.size(); ++s) {
    const Json& expected = (*found)[s];
    FUZZ_CHECK(expected.is_object() && expected.contains("name") && expected["name"].is_string());
    FUZZ_CHECK(expected["name"].get_ref<const std::string&>() == series[s].name);
    const Json& columns = expected.at("columns");
    FUZZ_CHECK(columns.is_array());
    auto values = expected.find("values");
    if (values == expected.end() || values->is_null()) {
      FUZZ_CHECK(series[s].rows.empty());
      continue;
    }
    FUZZ_CHECK(series[s].foreign == 0);
    FUZZ_CHECK(values->is_array() &&
               values->size() == series[s].rows.size() + series[s].incomplete);
    if (values->empty()) continue;
    std::size_t a = position_of(columns, "a"), b = position_of(columns, "b"),
                c = position_of(columns, "c");
    std::size_t r = 0, incomplete = 0;
    for (const Json& row : *values) {
      FUZZ_CHECK(row.is_array() && row.size() == columns.size());
      if (row[a].is_null() || row[b].is_null() || row[c].is_null()) {
        ++incomplete;
        continue;
      }
      FUZZ_CHECK(r < series[s].rows.size());
      const FuzzRow& got = series[s].rows[r++];
      FUZZ_CHECK(row[a].is_string() && row[a].get_ref<const std::string&>() == got.a);
      FUZZ_CHECK(row[b].is_boolean() && row[b].get<bool>() == got.b);
      FUZZ_CHECK(row[c].is_number_unsigned() && row[c].get<std::uint64_t>() == got.c);
    }
    FUZZ_CHECK(r == series[s].rows.size() && incomplete == series[s].incomplete);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  Json reference = Json::parse(body, nullptr, /*allow_exceptions=*/false);

  auto results = StatementResults::parse(body);
  if (!results) {
    const InfluxDbError& error = results.error();
    if (error.kind() == InfluxDbError::Kind::ServerError) {
      FUZZ_CHECK(!reference.is_discarded() && reference.is_object());
      FUZZ_CHECK(reference["error"].is_string());
      FUZZ_CHECK(reference["error"].get_ref<const std::string&>() == error.detail());
    } else {
      FUZZ_CHECK(error.kind() == InfluxDbError::Kind::ResponseDecoding);
      FUZZ_CHECK(error.detail().starts_with("simdjson: "));
    }
    return 0;
  }

  FUZZ_CHECK(!reference.is_discarded() && reference.is_object());
  const Json& expected = reference["results"];
  FUZZ_CHECK(expected.is_array() && expected.size() == results->size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(results->size() == expected.size() - i);
    auto series = results->decode_next<FuzzRow>();
    if (series) {
      check_series(expected[i], *series);
    } else if (series.error().kind() == InfluxDbError::Kind::ServerError) {
      FUZZ_CHECK(expected[i].is_object() && expected[i].contains("error"));
    } else {
      FUZZ_CHECK(series.error().kind() == InfluxDbError::Kind::ResponseDecoding);
      FUZZ_CHECK(series.error().detail().starts_with("could not deserialize: "));
    }
  }
  FUZZ_CHECK(results->empty());
  FUZZ_CHECK(!results->decode_next<FuzzRow>().has_value());
  return 0;
}
