// Reads of the storage's points that wait out points still being written. InfluxDB 1.x keeps
// each field of a point apart, so a read beside a write may see some fields of a point and not
// yet the others: a statement whose answer holds such a row runs again after a short pause
// (ReadRuns), going on from where the run before stopped (ResumePoint), and a row still
// incomplete after the last run is skipped with a warning, as are rows that are not the
// storage's points (no `kind` tag).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "influx/decode.h"
#include "model/keyexpr.h"
#include "model/u128.h"

namespace ormix::plugin {

// Runs of one read statement at most: the first and up to three more.
inline constexpr int kReadRuns = 4;

// Why a read failed: the request failed or the server refused to run the statement
// (`decoding` false), or the answer does not decode (`decoding` true).
struct ReadFailure {
  bool decoding = false;
  influx::InfluxDbError error;
};

// The failure of a statement result that does not read as Row: refused by the server (a
// statement error, ServerError) or not decoding.
inline ReadFailure statement_result_failure(influx::InfluxDbError error) {
  const bool refused = error.kind() == influx::InfluxDbError::Kind::ServerError;
  return ReadFailure{!refused, std::move(error)};
}

// Where a read whose statement runs again goes on from: after the last series it took whole,
// and in the series it was taking, after the last row it took from it. Series come ordered by
// name (byte by byte) and the rows of each by time, both the other way round for a read of the
// newest points first (ORDER BY time DESC). A plain value.
class ResumePoint {
 public:
  explicit ResumePoint(bool newest_first) : newest_first_(newest_first) {}

  // Whether series `name` was taken whole: it comes at or before the last series passed.
  bool passed(std::string_view name) const {
    return passed_ && !comes_after(name, std::string_view(*passed_));
  }
  // Whether the row at `time` of series `name` was taken: `name` is the series being taken and
  // the row comes at or before the last one taken from it. Whether a series was passed is
  // passed()'s to say.
  bool reached(std::string_view name, u128 time) const {
    return time_ && taking_ == name && !comes_after(time, *time_);
  }

  // The row at `time` of series `name` is taken: the point moves to it.
  void take(std::string_view name, u128 time) {
    if (taking_ != name) taking_.assign(name);
    time_ = time;
  }
  // Series `name` is taken whole: the point moves past it, and the series being taken, with
  // the time of its last row, is forgotten.
  void pass(std::string_view name) {
    passed_.emplace(name);
    taking_.clear();
    time_.reset();
  }

 private:
  // Whether `a` comes after `b` in the read's order.
  template <class T>
  bool comes_after(const T& a, const T& b) const {
    return newest_first_ ? a < b : a > b;
  }

  bool newest_first_;
  std::optional<std::string> passed_;  // the last series taken whole
  std::string taking_;                 // the series being taken, when time_ is set
  std::optional<u128> time_;           // the time of its last row taken
};

// The runs of one read statement: the first, then up to kReadRuns - 1 more while its answer
// shows points still being written, each after a pause (5, 20, then 50 ms). A plain value.
class ReadRuns {
 public:
  // The run under way: 1 for the first, kReadRuns for the last.
  int run() const { return run_; }
  // Whether the run under way is the last: points still being written are skipped then, not
  // waited for.
  bool last() const { return run_ == kReadRuns; }
  // Whether the run after this one is the last.
  bool next_is_last() const { return run_ + 1 == kReadRuns; }
  // The pause before the next run.
  std::chrono::milliseconds pause() const;

  // Waits pause() on a timer of the awaiting coroutine's executor (a cancelled wait only cuts
  // it short), then the next run is under way. Not on the last run.
  boost::asio::awaitable<void> next();
  // Notes, once the read is over, that `statement` ran run() times: a debug message when it ran
  // more than once.
  void note(const std::string& statement) const;

 private:
  int run_ = 1;
};

// Tells what a read passed over in series `name`, whose key is `key` (none when the series
// is left out anyway), after `runs` runs of its statement: a warning naming the measurement
// for rows that are not the storage's, and one naming the key for points still incomplete after
// the last run (still being written, or another writer's with the storage's tag but not all of
// its fields).
void report_skipped(std::string_view name, const std::optional<OwnedKeyExpr>& key,
                    std::size_t incomplete, std::size_t foreign, int runs);

}  // namespace ormix::plugin
