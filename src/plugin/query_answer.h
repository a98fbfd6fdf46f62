// Answering queries from the storage's database, and listing the storage's entries.
//
// query_answer.cc defines the storage's members that do so (InfluxDbStorage::on_query,
// get_all_entries, answer and list_entries, declared with the storage in storage.h): each
// builds its statement, reads it through read_settled() (point_reads.h) and hands the settled
// answer to one of the walks below, on the runtime's compute pool when the answer is large.
// The walks read the answer's rows statement result after statement result, each checked
// whole before its first row: series whose name is no key or that hold only foreign points are
// left out, and so are the rows of points still being written or foreign (with a warning).
#pragma once

#include <optional>
#include <string>

#include "model/keyexpr.h"
#include "model/plugin_api.h"
#include "model/query.h"
#include "plugin/point_model.h"
#include "plugin/point_reads.h"

namespace ormix::plugin {

// Replies the points of `answer`, the answer to `statement`, to `query`, each under its
// series' key with `strip_prefix` put back in front. A point whose payload or timestamp does
// not decode is skipped with a warning, and a reply that the querier refuses is logged as an
// error. Fails on a point of an unknown encoding, and, with the statement in the message, on
// the first statement result that does not decode or that the server refused; what was
// replied before stays replied.
Async<void> reply_rows(SettledAnswer<OrmixPoint> answer, std::string statement,
                       const std::optional<OwnedKeyExpr>& strip_prefix, Query& query);

// The entries that `answer`, the answer to `statement`, lists: one pair of key (with
// `strip_prefix` put back in front) and timestamp per point whose timestamp reads back. Fails
// as reply_rows() does, and then lists nothing.
Async<Entries> entries_of(SettledAnswer<EntryRow> answer, std::string statement,
                          const std::optional<OwnedKeyExpr>& strip_prefix);

}  // namespace ormix::plugin
