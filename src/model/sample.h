// The host's sample as the storages see it: a key, a value, a kind and an optional timestamp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "model/keyexpr.h"
#include "model/timestamp.h"
#include "model/value.h"

namespace ormix {

// Where a sample came from. The storages never fill it: their replies carry an empty one.
struct SourceInfo {
  std::optional<ID> source_id;
  std::optional<std::uint64_t> source_sn;
};

// A put or a delete on one key.
struct Sample {
  KeyExpr key_expr;
  Value value;
  SampleKind kind = SampleKind::Put;
  std::optional<Timestamp> timestamp;
  SourceInfo source_info;
};

// A function that the host applies to samples on their way in or out (shared, immutable).
using Interceptor = std::shared_ptr<const std::function<Sample(Sample)>>;

}  // namespace ormix
