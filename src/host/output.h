// The tool's output: one JSON object per line for replies, entries, outcomes and status.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/config.h"
#include "model/error.h"
#include "model/keyexpr.h"
#include "model/plugin_api.h"
#include "model/sample.h"
#include "model/timestamp.h"

namespace ormix::host {

// Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF).
bool is_utf8(std::span<const std::uint8_t> bytes);

// The compact text of `value` on one line. Bytes of strings that are not UTF-8 are replaced by
// U+FFFD; never fails.
std::string json_line(const Json& value);

// The line of one query reply: {"encoding": {"prefix": N, "suffix": S}, "key": K,
// "timestamp": T, "value": V}, with "value_base64" (RFC 4648, padded) in place of "value" when
// the payload is not UTF-8, and "timestamp" null when the sample carries none.
std::string reply_line(const Sample& sample);

// The point of one line that reply_line wrote (export's lines): its key, its timestamp, its
// encoding and its payload, from "value" (UTF-8 text) or "value_base64". The timestamp is
// TIME/ID, or a TIME alone or nanoseconds in decimal digits (as --timestamp takes them), which
// get `clock_id`. Other members are ignored. Fails, saying why, on text that is not one JSON
// object (nested at most 8 levels deep), on a member that is missing or of the wrong type, on a
// key that is no valid key expression or holds wildcards, on an encoding number above 20, on
// base64 that does not decode, and when "value" and "value_base64" both or neither stand.
Result<Sample> read_point_line(std::string_view line, const ID& clock_id);

// The line of one stored entry: {"key": K, "storage": NAME, "timestamp": T}.
std::string entry_line(std::string_view storage, const OwnedKeyExpr& key,
                       const Timestamp& timestamp);

// The line of a key whose deletion markers were purged: {"key": K, "storage": NAME}.
std::string purged_line(std::string_view storage, const OwnedKeyExpr& key);

// The name of `outcome`: "Outdated", "Inserted", "Deleted", or "Unknown(<code>)".
std::string outcome_name(InsertionOutcome outcome);

// The line of one stored sample's outcome: {"outcome": NAME, "storage": STORAGE}.
std::string outcome_line(std::string_view storage, InsertionOutcome outcome);

// The same with the key it was stored on: {"key": K, "outcome": NAME, "storage": STORAGE}.
std::string outcome_line(std::string_view storage, InsertionOutcome outcome, std::string_view key);

}  // namespace ormix::host
