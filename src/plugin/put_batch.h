// The coalescing of a storage's puts: the deletion lookups of the puts in flight at once go to
// the server as one /query request (one statement per put, separated by ";"), and the points
// that are written as one /write request (one line per point), while each put still gets the
// outcome and the error text that it would have had alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "influx/client.h"
#include "influx/line_protocol.h"
#include "model/plugin_api.h"
#include "model/timestamp.h"
#include "plugin/batch_queue.h"

namespace ormix::plugin {

// The bounds of one request of a step, besides kBatchPuts (batch_queue.h). A put larger than a
// byte bound goes alone.
// Bytes of the `q` parameter of one lookup request as it goes into the URL, percent-encoded:
// below the 8 KiB of request line that common proxies take.
inline constexpr std::size_t kLookupBatchBytes = 6 * 1024;
// Bytes of the lines of one write request.
inline constexpr std::size_t kWriteBatchBytes = std::size_t{1} << 20;

// Lookups: more than one request in flight, as InfluxDB runs the statements of one request one
// after the other on one core: with 32 puts in flight, 8 requests gave 1.7 times the puts per
// second of 2 requests, and 2 to 3 times those of 1 (the figures went no higher with 16). So
// too one slow answer (up to the client's time limit) does not hold up every put of the
// storage.
inline constexpr StepBounds kLookupBounds{8, 8, kLookupBatchBytes, std::chrono::microseconds(0)};
// Writes: the puts in flight split evenly over up to four requests (of at least 4 puts each),
// each gathering for its share: the server syncs its log once per request, and its own limit
// for C puts in flight is two writes of C/2 points up to 32 and four of C/4 at 64. More
// requests than the server's best split also cover the time between an answer and the next
// puts of its callers: with the server on cores of its own, four gave 1.3 times the puts per
// second of two at 64 in flight, and as many or more at 1 to 32: docs/benchmarks.md ("Puts at
// the server's limit"). An answer of 5 ms or more has them go as one request at a time, of up
// to kSlowBatchPuts: the first points of many new keys in a shard cost the server milliseconds
// per request whatever it carries (docs/scaling.md), where a request in the steady state is
// answered in about 1 ms.
inline constexpr StepBounds kWriteBounds{
    4, 8, kWriteBatchBytes, std::chrono::microseconds(20), 4, std::chrono::milliseconds(5)};
// Writes when every put looks up its key first: they come as their lookups are answered, in up
// to 8 requests, not all at once, and a second request in flight lets one go while another is
// out. Measured: puts per second at 1, 8 and 32 in flight over those of the baseline client,
// 1 request 0.89, 0.71, 0.86; 2 requests 0.89, 0.84, 0.84; 8 requests, not gathering, 0.85,
// 0.88, 0.79 at 1.1 to 1.3 times the processor time per put.
inline constexpr StepBounds kWriteBoundsAfterLookups{2, 8, kWriteBatchBytes,
                                                     std::chrono::microseconds(20)};

// The bounds of both steps, and whether every put looks up its deletion time first, so that a
// put's caller sends a lookup, not a write, next.
struct PutBounds {
  StepBounds lookups = kLookupBounds;
  StepBounds writes = kWriteBounds;
  bool looks_up_every_put = false;
};
// The bounds of both steps when every put looks up its key first.
inline constexpr PutBounds kPutBoundsLookingUpEveryPut{kLookupBounds, kWriteBoundsAfterLookups,
                                                       true};

class CoalescingStep;

// How long the puts of a key go alone after the server refused one of them alone (a field that
// another writer typed differently, say), so that its points no longer make the server refuse
// the requests that they would share with the points of other keys, each of which would then go
// again alone. The keys held at most; a key refused while the table is full is not held.
inline constexpr std::chrono::seconds kAloneAfterRefusal{10};
inline constexpr std::size_t kRefusedKeysHeld = 1024;

// The keys (measurements) whose puts go alone for now (kAloneAfterRefusal). Thread-safe.
class RefusedKeys {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a put of `key` goes alone at `now`.
  bool contains(const std::string& key, Clock::time_point now) const;
  // The server refused a put of `key` alone at `now`: its puts go alone until kAloneAfterRefusal
  // after it.
  void note(const std::string& key, Clock::time_point now);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> until_;  // guarded by mutex_
};

// The two steps of the puts of one storage, each with its bounds (StepBounds). A request
// carries whatever waits when one of the step's requests returns (bounded as above), so a put
// that finds a request place free and no puts expected back is sent at once; what waits never
// waits for a batch to fill, only, for a window of a few microseconds per put, for the puts
// that an answer has just let go to come back.
//
// Each lookup takes the statement result that names its statement ("statement_id"), in
// whatever order they come. A batch that fails without an answer (the connection failed, the
// request timed out), or whose answer passes its bound (lookup answers are small), gives each
// of its puts that failure, which each would have had alone. A batch that the server answers
// with a failure (a partial write, a refused statement, a 413, an answer that does not
// decode), and the lookups that its answer leaves without a result of their own (or with a
// refused one, or several), go again one put per request, side by side in places kept for them,
// ahead of the puts that wait, so that each put gets its own outcome: a point written by the
// batch is written again with the same values, which changes nothing. A put that cannot share
// a request (larger than the step's byte bound, or of a key in RefusedKeys) goes alone in
// those places too, never in front of the puts that share requests. The requests of a step never
// wait on anything but the server, so holding a measurement's gate across them cannot
// deadlock. A put cancelled while it waits for its step leaves it with "request cancelled";
// once its request has gone, it waits for the answer, and the others of its request never
// notice.
//
// Thread-safe. The requests in flight share the ownership of their step and client, so they
// may outlive this object.
class PutBatches {
 public:
  // Sends with `client`; gathers on `executor`.
  PutBatches(boost::asio::any_io_executor executor, influx::InfluxDbClient client,
             PutBounds bounds = {});
  ~PutBatches();
  PutBatches(const PutBatches&) = delete;
  PutBatches& operator=(const PutBatches&) = delete;

  // The deletion time of the key stored in `measurement`: the timestamp of its newest deletion
  // marker, or none; the errors of InfluxDbStorage::get_deletion_timestamp. While the answer
  // to its statement holds a point still being written, the lookup pauses and goes again (in a
  // later request), up to kReadRuns runs (point_reads.h).
  Async<std::optional<Timestamp>> deletion_time(std::string measurement) const;

  // Writes `point`, with the outcome of InfluxDbClient::write_point.
  boost::asio::awaitable<influx::InfluxResult<std::string>> write(
      const influx::WritePoint& point) const;

 private:
  influx::InfluxDbClient client_;
  std::shared_ptr<CoalescingStep> lookups_;
  std::shared_ptr<RefusedKeys> refused_;
  std::shared_ptr<CoalescingStep> writes_;
};

}  // namespace ormix::plugin
