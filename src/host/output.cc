// JSON lines of the tool's output.
#include "host/output.h"

#include "model/base64.h"
#include "model/text.h"
#include "model/value.h"

namespace ormix::host {

bool is_utf8(std::span<const std::uint8_t> bytes) {
  return ormix::is_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
    case InsertionOutcome::Outdated: return "Outdated";
    case InsertionOutcome::Inserted: return "Inserted";
    case InsertionOutcome::Deleted: return "Deleted";
  }
  return fmt::format("Unknown({})", static_cast<int>(outcome));
}

std::string outcome_line(std::string_view storage, InsertionOutcome outcome) {
  return json_line(Json{{"storage", std::string(storage)}, {"outcome", outcome_name(outcome)}});
}

std::string purged_line(std::string_view storage, const OwnedKeyExpr& key) {
  return json_line(Json{{"storage", std::string(storage)}, {"key", std::string(key.as_str())}});
}

std::string outcome_line(std::string_view storage, InsertionOutcome outcome, std::string_view key) {
  return json_line(Json{{"storage", std::string(storage)},
                        {"key", std::string(key)},
                        {"outcome", outcome_name(outcome)}});
}

}  // namespace ormix::host
