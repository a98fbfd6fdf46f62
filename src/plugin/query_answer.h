// Answering queries from the storage's database, and listing the storage's entries.
//
// query_answer.cc defines the storage's members that do so (InfluxDbStorage::on_query,
// get_all_entries, answer and list_entries, declared with the storage in storage.h): each
// builds its statement and reads its answer in chunks as the server sends them
// (InfluxDbClient::stream_query), each chunk checked whole, then its rows taken, on the
// runtime's compute pool when the chunk is large while the next chunk is being received.
// The statements select the storage's own points (its `kind` tag) in the measurements of its
// keys. Series whose name is no key, whose key the storage's key expression does not include,
// or that hold only foreign points are left out, and so are the rows of incomplete points (with
// a warning, once per series). A chunk that shows incomplete points runs the statement again
// after a pause (point_reads.h), the new answer taken from after the last row already taken, so
// that no row is taken twice; the last run of a read of the newest values leaves incomplete
// points out in the server, so that the newest complete point of each key comes instead. An answer
// whose last chunk says that more of its statement follows ("partial": true) fails as cut short,
// once its rows are taken. A query whose querier walks away (its reply channel refuses a reply)
// fails there with that refusal, logged once: the rest of the answer is not read, its
// connection closed rather than drained.
#pragma once

#include "model/keyexpr.h"
#include "model/plugin_api.h"
#include "model/query.h"
#include "plugin/point_model.h"
#include "plugin/point_reads.h"
