// JSON lines of the tool's output.
#include "host/output.h"

#include "model/base64.h"
#include "model/value.h"

namespace ormix::host {

bool is_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    std::uint32_t min;
    if ((b & 0xE0) == 0xC0) {
      length = 2, code = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, code = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, code = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      std::uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string json_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string reply_line(const Sample& sample) {
  Json line = Json::object();
  line["key"] = std::string(sample.key_expr.as_str());
  line["timestamp"] = sample.timestamp ? Json(sample.timestamp->to_string()) : Json(nullptr);
  line["encoding"] = Json{{"prefix", to_u8(sample.value.encoding.prefix())},
                          {"suffix", std::string(sample.value.encoding.suffix())}};
  ContiguousBytes payload = sample.value.payload.contiguous();
  if (is_utf8(payload.bytes())) {
    line["value"] = std::string(payload.as_string_view());
  } else {
    line["value_base64"] = base64_encode(payload.bytes());
  }
  return json_line(line);
}

std::string entry_line(std::string_view storage, const OwnedKeyExpr& key,
                       const Timestamp& timestamp) {
  return json_line(Json{{"storage", std::string(storage)},
                        {"key", std::string(key.as_str())},
                        {"timestamp", timestamp.to_string()}});
}

std::string outcome_name(InsertionOutcome outcome) {
  switch (outcome) {
    case InsertionOutcome::Outdated:
      return "Outdated";
    case InsertionOutcome::Inserted:
      return "Inserted";
    case InsertionOutcome::Deleted:
      return "Deleted";
  }
  return fmt::format("Unknown({})", static_cast<int>(outcome));
}

std::string outcome_line(std::string_view storage, InsertionOutcome outcome) {
  return json_line(Json{{"storage", std::string(storage)}, {"outcome", outcome_name(outcome)}});
}

std::string outcome_line(std::string_view storage, InsertionOutcome outcome,
                         std::string_view key) {
  return json_line(Json{{"storage", std::string(storage)},
                        {"key", std::string(key)},
                        {"outcome", outcome_name(outcome)}});
}

}  // namespace ormix::host
