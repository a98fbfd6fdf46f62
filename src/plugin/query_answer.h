// Answering queries from a storage's database, and listing the storage's entries.
//
// answer_query and list_entries each build their statement and read its answer in chunks as
// the server sends them (InfluxDbClient::stream_query), each chunk checked whole, then its rows
// taken, on the runtime's compute pool when the chunk is large while the next chunk is being
// received (ComputeHandOff, runtime.h). The statements select the storage's own points (its
// `kind` tag) in the measurements of its keys. Series whose name is no key, whose key the
// storage's key expression does not include, or that hold only foreign points are left out,
// and so are the rows of incomplete points (with a warning, once per series). A chunk that shows
// incomplete points runs the statement again after a pause (ReadRuns, point_reads.h), the new
// answer taken from after the last row already taken (ResumePoint), so that no row is taken
// twice; the last run of a read of the newest values leaves incomplete points out in the
// server, so that the newest complete point of each key comes instead. An answer whose last
// chunk says that more of its statement follows ("partial": true) fails as cut short, once its
// rows are taken. A query whose querier walks away (its reply channel refuses a reply) fails
// there with that refusal, logged once: the rest of the answer is not read, its connection
// closed rather than drained.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "influx/client.h"
#include "model/keyexpr.h"
#include "model/plugin_api.h"
#include "model/query.h"
#include "plugin/point_model.h"
#include "plugin/point_reads.h"

namespace ormix::plugin {

// What a storage reads: the measurements of the keys of its key expression, named relative to
// its prefix, and in them only the series whose keys the key expression includes (another
// storage may keep its keys in the same database). Views of the storage's own members, which
// must outlive every read over them.
struct ReadScope {
  const std::optional<OwnedKeyExpr>& strip_prefix;
  const OwnedKeyExpr& key_expr;
  // The key expression relative to the prefix, and the pattern of the measurements of its keys
  std::span<const keyexpr> own_exprs;
  std::string_view own_regex;
};

// The pattern of the measurements that a read of `selected` (relative to the prefix) reads:
// when `selected` includes every key of `scope`, the scope's own pattern, which leaves out the
// measurements of other storages sharing the database; otherwise the selection's, whose keys
// outside the scope are passed over as they come.
std::string own_pattern(const ReadScope& scope, std::span<const keyexpr> selected);

// Answers `query` from the database of `client`, which must outlive the answer: replies each of
// the storage's points in the selector's time range, or the newest point of each key when it
// has none; nothing when the storage's prefix is no prefix of the selector (with a warning).
// Fails as clauses_from_selector does for a selector that does not translate; with the statement
// in the message when the request fails, the server refuses the statement or the answer does not
// decode; and with the reply channel's refusal when the querier walks away. What was replied
// before stays replied.
Async<void> answer_query(Query query, const influx::InfluxDbClient& client, ReadScope scope);

// The storage's entries in the database of `client`, which must outlive the listing: the key
// and timestamp of each of its points. Fails as answer_query does.
Async<Entries> list_entries(const influx::InfluxDbClient& client, ReadScope scope);

}  // namespace ormix::plugin
