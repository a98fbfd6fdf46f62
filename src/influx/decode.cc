// Reads read answers with simdjson's On-Demand parser: parse() checks the whole body once and
// notes the byte range of each statement result; decode_next() parses one range again and
// reads its series in document order into the caller's rows.
#include "influx/decode.h"

#include <simdjson.h>

#include <fmt/format.h>

namespace ormix::influx {

namespace od = simdjson::ondemand;

namespace detail {

// The parser, kept for the life of the results so that decoding reuses its buffers.
struct Decoder {
  od::parser parser;
};

}  // namespace detail

namespace {

static_assert(StatementResults::kPadding >= simdjson::SIMDJSON_PADDING);

// Deepest nesting of arrays and objects that parse() accepts.
constexpr std::size_t kMaxDepth = 1024;
// Longest piece of the answer quoted in a message.
constexpr std::size_t kShownBytes = 100;

// A decoding failure's message.
using Step = std::expected<void, std::string>;

std::string reader_message(simdjson::error_code code) { return simdjson::error_message(code); }

// `text`, cut after kShownBytes bytes (at a character boundary) with "..." appended.
std::string_view shown(std::string_view text, std::string& storage) {
  if (text.size() <= kShownBytes) return text;
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  storage.assign(text.substr(0, cut)).append("...");
  return storage;
}

std::string_view type_name(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "boolean";
    case od::json_type::null: return "null";
  }
  return "value";
}

// The kind of `value` and, for numbers and booleans, its text: "number `-1`".
std::string describe(od::value& value, od::json_type type) {
  if (type != od::json_type::number && type != od::json_type::boolean) {
    return std::string(type_name(type));
  }
  std::string_view token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  std::string storage;
  return fmt::format("{} `{}`", type_name(type), shown(token, storage));
}

std::string quoted_name(std::string_view name) {
  std::string storage;
  return fmt::format("`{}`", shown(name, storage));
}

// Reads `value` completely, checking that it is well-formed JSON (strings with valid escapes,
// numbers in range, nesting at most kMaxDepth deep).
simdjson::error_code check_value(od::value value, std::size_t depth) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::object object;
      if (auto e = value.get_object().get(object)) return e;
      for (auto field : object) {
        if (auto e = field.error()) return e;
        std::string_view key;
        if (auto e = field.value_unsafe().unescaped_key().get(key)) return e;
        if (auto e = check_value(field.value_unsafe().value(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto element : array) {
        if (auto e = element.error()) return e;
        if (auto e = check_value(element.value_unsafe(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case od::json_type::number: {
      double number;
      return value.get_double().get(number);
    }
    case od::json_type::boolean: {
      bool flag;
      return value.get_bool().get(flag);
    }
    case od::json_type::null: {
      bool null = false;
      if (auto e = value.is_null().get(null)) return e;
      return null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// What the top-level object of an answer holds.
struct Envelope {
  int error_members = 0;
  bool error_is_text = false;
  std::string error_text;  // the first "error" member's text
  int results_members = 0;
  std::string results_type;  // the kind of a "results" member that is not an array
  std::vector<std::pair<const char*, const char*>> results;  // each element's bytes
};

// Reads the answer `doc` (the whole body) into `envelope`, checking all of it.
std::expected<void, std::string> read_envelope(od::document& doc, Envelope& envelope) {
  od::json_type type;
  if (auto e = doc.type().get(type)) return std::unexpected(reader_message(e));
  if (type != od::json_type::object) {
    return std::unexpected(fmt::format("invalid type: {}, expected an object", type_name(type)));
  }
  od::object object;
  if (auto e = doc.get_object().get(object)) return std::unexpected(reader_message(e));
  for (auto member : object) {
    if (auto e = member.error()) return std::unexpected(reader_message(e));
    od::field& field = member.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return std::unexpected(reader_message(e));
    od::value value = field.value();
    od::json_type member_type;
    if (auto e = value.type().get(member_type)) return std::unexpected(reader_message(e));
    if (key == "error" && ++envelope.error_members == 1 && member_type == od::json_type::string) {
      std::string_view text;
      if (auto e = value.get_string().get(text)) return std::unexpected(reader_message(e));
      envelope.error_is_text = true;
      envelope.error_text.assign(text);
      continue;
    }
    if (key == "results" && member_type == od::json_type::array) {
      ++envelope.results_members;
      od::array array;
      if (auto e = value.get_array().get(array)) return std::unexpected(reader_message(e));
      for (auto element : array) {
        if (auto e = element.error()) return std::unexpected(reader_message(e));
        od::value& result = element.value_unsafe();
        const char* begin = result.raw_json_token().data();
        if (auto e = check_value(result, 1)) return std::unexpected(reader_message(e));
        const char* end = nullptr;
        if (auto e = doc.current_location().get(end)) return std::unexpected(reader_message(e));
        envelope.results.emplace_back(begin, end);
      }
      continue;
    }
    if (key == "results") {
      ++envelope.results_members;
      envelope.results_type = type_name(member_type);
    }
    if (auto e = check_value(value, 1)) return std::unexpected(reader_message(e));
  }
  // Anything after the top-level object is an error.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return std::unexpected(reader_message(simdjson::TRAILING_CONTENT));
  }
  return {};
}

// Decodes the answer columns `value` (an array of texts) against the row's `slots`: for each
// answer column, the index of its slot or -1. A needed column missing from the answer or
// named twice there leaves its message in `problem` (reported with the first row).
Step read_columns(od::value value, std::span<const detail::ColumnSlot> slots,
                  std::vector<std::string_view>& names, std::vector<int>& positions,
                  std::string& problem) {
  od::json_type type;
  if (auto e = value.type().get(type)) return std::unexpected(reader_message(e));
  if (type != od::json_type::array) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected an array of column names", describe(value, type)));
  }
  od::array array;
  if (auto e = value.get_array().get(array)) return std::unexpected(reader_message(e));
  std::vector<bool> seen(slots.size(), false);
  for (auto element : array) {
    if (auto e = element.error()) return std::unexpected(reader_message(e));
    od::value& column = element.value_unsafe();
    if (auto e = column.type().get(type)) return std::unexpected(reader_message(e));
    if (type != od::json_type::string) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a column name", describe(column, type)));
    }
    std::string_view name;
    if (auto e = column.get_string().get(name)) return std::unexpected(reader_message(e));
    int position = -1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].name != name) continue;
      if (seen[i] && problem.empty()) problem = fmt::format("duplicate field {}", quoted_name(name));
      seen[i] = true;
      position = static_cast<int>(i);
      break;
    }
    names.push_back(name);
    positions.push_back(position);
  }
  for (std::size_t i = 0; i < slots.size() && problem.empty(); ++i) {
    if (!seen[i]) problem = fmt::format("missing field {}", quoted_name(slots[i].name));
  }
  return {};
}

// Reads the value of a needed column into `row`.
Step read_cell(od::value& value, const detail::ColumnSlot& slot, void* row) {
  od::json_type type;
  if (auto e = value.type().get(type)) return std::unexpected(reader_message(e));
  detail::Cell cell;
  simdjson::error_code code = simdjson::INCORRECT_TYPE;
  std::string_view expected;
  switch (slot.kind) {
    case ColumnKind::Text:
      expected = "a string";
      if (type == od::json_type::string) code = value.get_string().get(cell.text);
      break;
    case ColumnKind::Boolean:
      expected = "a boolean";
      if (type == od::json_type::boolean) code = value.get_bool().get(cell.boolean);
      break;
    case ColumnKind::Unsigned:
      expected = "an unsigned integer";
      if (type == od::json_type::number) code = value.get_uint64().get(cell.number);
      break;
  }
  if (code == simdjson::SUCCESS) {
    slot.store(row, cell);
    return {};
  }
  if (code == simdjson::INCORRECT_TYPE || code == simdjson::NUMBER_OUT_OF_RANGE ||
      code == simdjson::NUMBER_ERROR) {
    return std::unexpected(fmt::format("invalid type: {}, expected {} for column {}",
                                       describe(value, type), expected, quoted_name(slot.name)));
  }
  return std::unexpected(reader_message(code));
}

// Decodes the series rows `value` (an array of arrays, or null for none).
Step read_rows(od::value value, std::span<const detail::ColumnSlot> slots,
               const std::vector<std::string_view>& names, const std::vector<int>& positions,
               const std::string& problem, detail::SeriesBuilder& builder) {
  od::json_type type;
  if (auto e = value.type().get(type)) return std::unexpected(reader_message(e));
  if (type == od::json_type::null) return {};
  if (type != od::json_type::array) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected an array of rows", describe(value, type)));
  }
  od::array rows;
  if (auto e = value.get_array().get(rows)) return std::unexpected(reader_message(e));
  for (auto element : rows) {
    if (auto e = element.error()) return std::unexpected(reader_message(e));
    od::value& row_value = element.value_unsafe();
    if (auto e = row_value.type().get(type)) return std::unexpected(reader_message(e));
    if (type != od::json_type::array) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a row array", describe(row_value, type)));
    }
    if (!problem.empty()) return std::unexpected(problem);
    od::array cells;
    if (auto e = row_value.get_array().get(cells)) return std::unexpected(reader_message(e));
    void* row = builder.add_row();
    std::size_t position = 0;
    for (auto cell : cells) {
      if (auto e = cell.error()) return std::unexpected(reader_message(e));
      if (position == positions.size()) {
        return std::unexpected(
            fmt::format("row has more values than the {} columns", positions.size()));
      }
      if (int slot = positions[position]; slot >= 0) {
        if (auto read = read_cell(cell.value_unsafe(), slots[static_cast<std::size_t>(slot)], row);
            !read) {
          return read;
        }
      }
      ++position;
    }
    if (position < positions.size()) {
      return std::unexpected(
          fmt::format("no value left for column {}", quoted_name(names[position])));
    }
  }
  return {};
}

// Decodes one series object into a new series of `builder`.
Step read_series(od::value value, std::span<const detail::ColumnSlot> slots,
                 detail::SeriesBuilder& builder) {
  od::json_type type;
  if (auto e = value.type().get(type)) return std::unexpected(reader_message(e));
  if (type != od::json_type::object) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a series object", describe(value, type)));
  }
  od::object object;
  if (auto e = value.get_object().get(object)) return std::unexpected(reader_message(e));
  builder.add_series();
  bool seen_name = false, seen_columns = false, seen_values = false;
  std::vector<std::string_view> names;
  std::vector<int> positions;
  std::string problem;
  for (auto member : object) {
    if (auto e = member.error()) return std::unexpected(reader_message(e));
    od::field& field = member.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return std::unexpected(reader_message(e));
    // InfluxDB 1.x flags a series that it split at its 10,000-row chunk size as "partial",
    // even in an unchunked answer that holds all of its rows: the flag carries nothing here.
    if (key == "partial") continue;
    bool* seen = key == "name"      ? &seen_name
                 : key == "columns" ? &seen_columns
                 : key == "values"  ? &seen_values
                                    : nullptr;
    if (seen == nullptr) {
      return std::unexpected(fmt::format(
          "unknown field {}, expected one of `name`, `columns`, `values`", quoted_name(key)));
    }
    if (*seen) return std::unexpected(fmt::format("duplicate field {}", quoted_name(key)));
    *seen = true;
    od::value member_value = field.value();
    if (seen == &seen_name) {
      if (auto e = member_value.type().get(type)) return std::unexpected(reader_message(e));
      std::string_view name;
      if (type != od::json_type::string) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string for `name`",
                                           describe(member_value, type)));
      }
      if (auto e = member_value.get_string().get(name)) return std::unexpected(reader_message(e));
      builder.set_name(name);
    } else if (seen == &seen_columns) {
      if (auto read = read_columns(member_value, slots, names, positions, problem); !read) {
        return read;
      }
    } else {
      if (!seen_columns) return std::unexpected("series values encountered before columns");
      if (auto read = read_rows(member_value, slots, names, positions, problem, builder); !read) {
        return read;
      }
    }
  }
  if (!seen_name) return std::unexpected("missing field `name`");
  if (!seen_columns) return std::unexpected("missing field `columns`");
  return {};
}

// Decodes one statement result `doc` into `builder`.
Step read_statement(od::document& doc, std::span<const detail::ColumnSlot> slots,
                    detail::SeriesBuilder& builder) {
  od::json_type type;
  if (auto e = doc.type().get(type)) return std::unexpected(reader_message(e));
  if (type != od::json_type::object) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a statement result object", type_name(type)));
  }
  od::object object;
  if (auto e = doc.get_object().get(object)) return std::unexpected(reader_message(e));
  bool seen_series = false;
  for (auto member : object) {
    if (auto e = member.error()) return std::unexpected(reader_message(e));
    od::field& field = member.value_unsafe();
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return std::unexpected(reader_message(e));
    if (key != "series") continue;
    if (seen_series) return std::unexpected("duplicate field `series`");
    seen_series = true;
    od::value series = field.value();
    if (auto e = series.type().get(type)) return std::unexpected(reader_message(e));
    if (type == od::json_type::null) continue;
    if (type != od::json_type::array) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected an array of series", describe(series, type)));
    }
    od::array array;
    if (auto e = series.get_array().get(array)) return std::unexpected(reader_message(e));
    for (auto element : array) {
      if (auto e = element.error()) return std::unexpected(reader_message(e));
      if (auto read = read_series(element.value_unsafe(), slots, builder); !read) return read;
    }
  }
  return {};
}

}  // namespace

StatementResults::StatementResults(std::string body, std::vector<Range> ranges,
                                   std::unique_ptr<detail::Decoder> decoder)
    : body_(std::move(body)), ranges_(std::move(ranges)), decoder_(std::move(decoder)) {}

StatementResults::StatementResults(StatementResults&& other) noexcept
    : body_(std::move(other.body_)),
      ranges_(std::exchange(other.ranges_, {})),
      next_(std::exchange(other.next_, 0)),
      decoder_(std::move(other.decoder_)) {}

StatementResults& StatementResults::operator=(StatementResults&& other) noexcept {
  body_ = std::move(other.body_);
  ranges_ = std::exchange(other.ranges_, {});
  next_ = std::exchange(other.next_, 0);
  decoder_ = std::move(other.decoder_);
  return *this;
}

StatementResults::~StatementResults() = default;

InfluxResult<StatementResults> StatementResults::parse(std::string body) {
  auto envelope_error = [](std::string message) {
    return std::unexpected(InfluxDbError::response_decoding("simdjson: " + message));
  };
  if (body.capacity() - body.size() < kPadding) body.reserve(body.size() + kPadding);
  auto decoder = std::make_unique<detail::Decoder>();
  od::document doc;
  if (auto e = decoder->parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) {
    return envelope_error(reader_message(e));
  }
  Envelope envelope;
  if (auto read = read_envelope(doc, envelope); !read) return envelope_error(read.error());
  if (envelope.error_members == 1 && envelope.error_is_text) {
    return std::unexpected(InfluxDbError::server_error(std::move(envelope.error_text)));
  }
  if (envelope.results_members == 0) return envelope_error("missing field `results`");
  if (envelope.results_members > 1) return envelope_error("duplicate field `results`");
  if (!envelope.results_type.empty()) {
    return envelope_error(
        fmt::format("invalid type: {}, expected an array for `results`", envelope.results_type));
  }
  std::vector<Range> ranges;
  ranges.reserve(envelope.results.size());
  for (auto [begin, end] : envelope.results) {
    ranges.push_back({static_cast<std::size_t>(begin - body.data()),
                      static_cast<std::size_t>(end - body.data())});
  }
  return StatementResults(std::move(body), std::move(ranges), std::move(decoder));
}

InfluxResult<void> StatementResults::decode_front(std::span<const detail::ColumnSlot> columns,
                                                  detail::SeriesBuilder& builder) {
  auto failure = [](std::string_view message) {
    return std::unexpected(
        InfluxDbError::response_decoding(fmt::format("could not deserialize: {}", message)));
  };
  if (empty()) return failure("no statement result left");
  Range range = ranges_[next_++];
  od::document doc;
  // The body keeps kPadding spare bytes after its end, so each range is padded too.
  if (auto e = decoder_->parser
                   .iterate(body_.data() + range.begin, range.end - range.begin,
                            body_.capacity() - range.begin)
                   .get(doc)) {
    return failure(reader_message(e));
  }
  if (auto read = read_statement(doc, columns, builder); !read) return failure(read.error());
  return {};
}

}  // namespace ormix::influx
