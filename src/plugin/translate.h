// Translation of a query's selector into the two variable pieces of the InfluxQL SELECT that
// answers it (a regular expression over measurement names and a WHERE clause), and of a
// measurement name back into the key it stores. Pure text builders: nothing here talks to a
// server, and all of it is safe to call from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/error.h"
#include "model/keyexpr.h"
#include "model/selector.h"
#include "model/time_range.h"

namespace ormix::plugin {

// The InfluxQL regular-expression literal, slashes included, that selects exactly the
// measurements whose names are keys of one of `exprs`: "/^" + the alternatives + "$/", the
// alternatives grouped in "(?:...|...)" when there are several. In each alternative a `*`
// chunk becomes "[^\/]+" (one chunk), `$*` "[^\/]*" (a run inside a chunk), a `**` chunk no
// chunk or any run of whole chunks (".*" alone, "(?:.+\/)?" before the next chunk, "(?:\/.+)?"
// after the last), `/` becomes "\/", a line feed "\n", and every character that RE2 reads as an
// operator (`\ . + ( ) [ ] { } | ^ $ ?`) gets a backslash; all else is copied. `exprs` must not
// be empty (the result is then "/^$/").
std::string path_exprs_to_influx_regex(std::span<const keyexpr> exprs);

// The literal that selects every measurement, "/^.*$/". Built on first use; shared.
const std::string& INFLUX_REGEX_ALL();

// The WHERE clause of the query on `selector`: "WHERE "kind"='PUT'" (own_puts_condition of
// stored_layout.h: the storage's puts only, neither its deletion markers nor other writers'
// points), when `complete_only` followed by " AND " and complete_put_condition(), then, without
// a `_time` parameter, " ORDER BY time DESC LIMIT 1" (the newest point of each measurement), or
// else one " AND time >= / > / <= / < <time>" per bound of the range. Fails with the selector's
// time-range error (a duplicated or malformed `_time`).
Result<std::string> clauses_from_selector(const Selector& selector, bool complete_only = false);

// Appends the InfluxQL form of `time` to `out`: a fixed time as RFC 3339 UTC in single quotes
// ('2023-04-01T10:20:30Z', nine fraction digits when the nanoseconds are not 0); now plus an
// offset as "now()", the offset's sign (always written; that of -0 is "-") and its magnitude,
// in seconds as the shortest decimal that reads back ("now()-3600s") when it is a whole number
// of seconds, otherwise rounded to whole nanoseconds ("now()+1500000000ns"), since InfluxQL
// durations are integers. Never fails; an offset too large for the server's durations is
// written all the same and refused by the server.
void write_timeexpr(std::string& out, const TimeExpr& time);

// The key stored in measurement `name`: the name itself without `strip_prefix`; with it, the
// prefix, "/" and the name, brought into canonical form. Fails with the key-expression
// validation error of that text.
Result<OwnedKeyExpr> keyexpr_from_serie(const std::optional<OwnedKeyExpr>& strip_prefix,
                                        std::string_view name);

}  // namespace ormix::plugin
