// The queue of one step of a storage's puts (put_batch.h): the jobs waiting for a request, the
// requests in flight, the split of what waits over them, and the window in which what waits
// holds back for the jobs that an answer has just let go. No I/O and no clock of its own: the
// caller passes the time of each call in, starts the requests the queue gives places for, and
// sets the wake-ups it asks for.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace ormix::plugin {

// Puts in one request of a step.
inline constexpr std::size_t kBatchPuts = 64;
// Puts in one request of a step after a slow answer (StepBounds::slow_answer), when the server
// pays for each request far more than for what it carries.
inline constexpr std::size_t kSlowBatchPuts = 512;

// How one step of the puts sends its requests.
struct StepBounds {
  // Requests of what waits in flight at once.
  std::size_t requests;
  // Requests in flight at once, with those of the jobs that go alone, one request each, in
  // places kept for them: the jobs of a refused request going again, and those that cannot
  // share a request (larger than `bytes`, or BatchJob::alone). When more than `requests`, a job
  // alone never waits on the ordinary requests; else, finding every place taken by them, it
  // goes in the next ordinary place that frees.
  std::size_t alone_requests;
  // Bytes of one request.
  std::size_t bytes;
  // How long, for each put that an answer lets go, what waits holds back for them to come
  // back (their callers may send their next puts at once), rather than the first of them
  // going alone; none for zero. A put that comes while none is expected goes at once.
  std::chrono::microseconds gather_per_job;
  // The fewest jobs of one request when the jobs in flight (waiting, sent and expected back) are
  // split evenly over several requests: they go in up to `requests` requests of at least this
  // many each, and what waits holds back (as above) for its share. Zero: a request takes
  // whatever waits, up to the bounds.
  std::size_t share = 0;
  // An ordinary request answered in this long or longer has what waits go in one request at a
  // time (up to the bounds), until one is answered faster: the server then pays for each
  // request far more than for what it carries, as for the first points of many new keys; none
  // for zero.
  std::chrono::microseconds slow_answer{0};
};

// Where a job is on its way through a step.
enum class JobState {
  Waiting,     // queued for the next request
  Sent,        // in a request in flight
  GoingAlone,  // its request left it without outcome: queued again, for a request of its own
  Done,        // has its outcome, or left the queue cancelled
};

// One put's part of a request, as the queue sees it. The queue moves it from Waiting (push) to
// Sent (take); whoever sends the request then moves it to Done or GoingAlone (put_back).
struct BatchJob {
  std::size_t bytes = 0;  // what it adds to a request, as StepBounds::bytes counts
  int group = 0;          // the jobs of one request share it
  bool alone = false;     // goes in a request of its own, in the alone lane
  JobState state = JobState::Waiting;
};

// The places of a step's requests: those of what waits (StepBounds::requests) and those kept
// for the jobs going alone (up to StepBounds::alone_requests of both together).
enum class Lane { Ordinary, Alone };

// The requests of a step in flight, or about to start, in each lane.
struct InFlight {
  std::size_t ordinary = 0;
  std::size_t alone = 0;
  std::size_t& of(Lane lane) { return lane == Lane::Ordinary ? ordinary : alone; }
};

// The jobs of one step in order of arrival: those that may share a request, and those that go
// alone (the jobs of a refused request going again at the front). Not thread-safe: the step
// calls it under its lock.
class BatchQueue {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Batch = std::vector<std::shared_ptr<BatchJob>>;

  // What the caller does after a call: starts `requests` requests in `lane` (their places are
  // taken already), each calling take until it gives no jobs; and, when `wake_at` is set, calls
  // window_ended at that time.
  struct Go {
    std::size_t requests = 0;
    std::optional<Time> wake_at;
    Lane lane = Lane::Ordinary;
  };
  // The jobs of a request (none: its place is given back), a wake-up as in Go, and whether
  // another ordinary request starts for what waits beyond this one's share (its place taken).
  struct Taken {
    Batch jobs;
    std::optional<Time> wake_at;
    bool start_another = false;
  };

  explicit BatchQueue(StepBounds bounds) : bounds_(bounds) {}

  const StepBounds& bounds() const { return bounds_; }

  // Queues `job` at the back, Waiting. A job that shares requests: one starts for it when an
  // ordinary place is free, none about to start will take it, and what waits does not hold
  // back. A job alone (BatchJob::alone, or larger than StepBounds::bytes): a request of the
  // alone lane starts for it when a place of that lane is free.
  Go push(std::shared_ptr<BatchJob> job, Time now);

  // The next jobs of a request in `lane`, marked Sent. In the alone lane, the first job alone.
  // In the ordinary lane, the first job of a refused request going again, else, unless what
  // waits holds back, the jobs that share from the front, at least one, while they share the
  // first one's group, fit the bounds and the share of the split. When none is taken, the
  // request's place is given back.
  Taken take(Lane lane, Time now);

  // After the answer to `sent` (jobs a request took): moves those going alone to the front of
  // the jobs alone, in their order, leaving the others in `sent`, and gives them the free places of
  // the alone lane, up to one each but the first, which the place of `sent` takes; returns the
  // requests to start in that lane.
  std::size_t put_back(Batch& sent);

  // Notes how long an ordinary request, sent at `sent`, took to be answered by `now`
  // (StepBounds::slow_answer).
  void answered(Time sent, Time now);

  // Expects `jobs` more jobs back within the window from `now` (StepBounds::gather_per_job);
  // those expected before, once their window has ended, are expected no more. What waits holds
  // back while jobs are expected, the window is open and what waits does not fill its share
  // of the split (a request, without one).
  void expect(std::size_t jobs, Time now);

  // The wake-up asked for: another when the window has moved on since, else what waits goes.
  Go window_ended(Time now);

  // Takes `job` out of the queue if it waits there, Done; returns it, or none.
  std::shared_ptr<BatchJob> remove(const BatchJob* job);

  // Empties the queue; returns what waited.
  Batch clear();

  const InFlight& in_flight() const { return in_flight_; }
  std::size_t waiting() const { return waiting_.size() + alone_.size(); }

  // The most jobs of the next ordinary request: batch_puts(), or with StepBounds::share, the
  // jobs in flight split evenly over as many requests (up to requests()) as give each at least
  // `share` of them.
  std::size_t share() const;

  // Jobs in one ordinary request at most: kBatchPuts, or kSlowBatchPuts after a slow answer.
  std::size_t batch_puts() const { return slow_ ? kSlowBatchPuts : kBatchPuts; }

  // Ordinary requests in flight at once: StepBounds::requests, or one after a slow answer.
  std::size_t requests() const { return slow_ ? 1 : bounds_.requests; }

 private:
  // The window for n jobs expected is that of n + kGatherSlack jobs: the first of them comes
  // back later than the next ones do after it.
  static constexpr std::size_t kGatherSlack = 4;

  // Whether what waits holds back; sets `wake_at` to the end of the window when something
  // waits and no wake-up was asked for since the last one.
  bool holds_back(Time now, std::optional<Time>& wake_at);

  // Takes an ordinary place for a request about to start, when one is free and none is about to
  // start already.
  bool start_ordinary();

  const StepBounds bounds_;
  std::deque<std::shared_ptr<BatchJob>> waiting_;  // jobs that share requests
  std::deque<std::shared_ptr<BatchJob>> alone_;    // jobs alone, those going again in front
  InFlight in_flight_;
  std::size_t sent_ = 0;   // jobs in the requests in flight
  bool starting_ = false;  // an ordinary request is about to start, and will take what waits
  std::size_t expected_ = 0;
  Time window_end_{};
  bool wake_asked_ = false;
  bool slow_ = false;  // the last ordinary request was answered slowly
};

}  // namespace ormix::plugin
