// The coalescing steps of the puts: the requests, timer and waits around each step's queue
// (batch_queue.h), and the reading of each put's own part of the answer.
#include "plugin/put_batch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "influx/client.h"
#include "model/log.h"
#include "plugin/point_model.h"
#include "plugin/point_reads.h"
#include "plugin/statements.h"
#include "plugin/stored_layout.h"

namespace ormix::plugin {

namespace net = boost::asio;

// The completion of a job's wait for its step, with the executor it completes on.
struct JobCompletion {
  net::any_completion_handler<void(bool)> handler;
  net::any_io_executor executor;
};

// One put's part of a step's request. Its request gives it its outcome (Done) or sends it
// again alone (JobState); the put reads the outcome once its wait has completed true.
struct StepJob : BatchJob {
  // Set while it waits for its step; set and taken by construction only, as the move
  // assignment of Boost 1.81's any_completion_handler calls itself without end.
  std::optional<JobCompletion> completion;
  virtual ~StepJob() = default;
  // Gives the job the outcome `error`.
  virtual void fail(const influx::InfluxDbError& error) = 0;
  // The step job that `job` is: every job of a step is one.
  static StepJob& of(BatchJob& job) { return static_cast<StepJob&>(job); }
};

// One step of the puts: the requests that its queue (BatchQueue) gives places for, the timer
// of its gathering window, and the completion of each job's wait. Thread-safe.
class CoalescingStep : public std::enable_shared_from_this<CoalescingStep> {
 public:
  using Batch = BatchQueue::Batch;
  // Sends one request for `batch`, and gives each of its jobs its outcome, or marks it to go
  // again in a request of its own. Never waits on anything but the server.
  using Send = std::function<net::awaitable<void>(Batch batch)>;

  // The gathering timer runs on `executor`.
  CoalescingStep(net::any_io_executor executor, StepBounds bounds, Send send)
      : queue_(bounds), send_(std::move(send)), gather_timer_(std::move(executor)) {}

  // The waits of the jobs left in the queue end with it (their coroutines are destroyed).
  ~CoalescingStep() {
    for (auto& job : queue_.clear()) StepJob::of(*job).completion.reset();
  }

  // The step that the jobs of this one go on to once answered, and which expects them: the
  // writes after the lookups; after the writes, the lookups when every put looks up its key,
  // else the writes themselves, as a put's caller may send its next put as soon as this one is
  // answered.
  void set_next(const std::shared_ptr<CoalescingStep>& next) { next_ = next; }

  // Expects `jobs` more jobs within the gathering window from now (BatchQueue::expect).
  void expect(std::size_t jobs) {
    if (queue_.bounds().gather_per_job.count() <= 0 || jobs == 0) return;
    std::lock_guard lock(mutex_);
    queue_.expect(jobs, Clock::now());
  }

  // Gets `job` through the step: in the next request, which goes at once when a place is free
  // and no jobs are expected, else when one of them returns, the jobs expected have come or
  // the gathering window ends (or in a later one, when the jobs before it fill the next).
  // Completes true once the job has its outcome, false when the awaiting coroutine was
  // cancelled before the job was taken into a request.
  net::awaitable<bool> run(std::shared_ptr<StepJob> job) {
    const bool answered = co_await net::async_initiate<const net::use_awaitable_t<>&, void(bool)>(
        [](auto handler, std::shared_ptr<CoalescingStep> self, std::shared_ptr<StepJob> job) {
          net::any_io_executor executor = net::get_associated_executor(handler);
          self->wait(std::move(job), JobCompletion{std::move(handler), std::move(executor)});
        },
        net::use_awaitable, shared_from_this(), std::move(job));
    co_return answered;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Installed in the cancellation slot of a waiting job; harmless once the job was taken.
  class CancelWait {
   public:
    CancelWait(std::shared_ptr<CoalescingStep> step, StepJob* job)
        : step_(std::move(step)), job_(job) {}
    void operator()(net::cancellation_type type) {
      constexpr auto kHonoured = net::cancellation_type::terminal |
                                 net::cancellation_type::partial | net::cancellation_type::total;
      if ((type & kHonoured) != net::cancellation_type::none) step_->cancel(job_);
    }

   private:
    std::shared_ptr<CoalescingStep> step_;
    const StepJob* job_;  // compared only, never followed
  };

  // Queues `job`, and starts the request that the queue gives a place for. The request starts
  // on a task posted to the job's executor: it goes after the completions that are already
  // queued there, so that the puts that one answer lets go (each resumed by one of those
  // completions) all join the next request of the following step, rather than the first of
  // them going alone in front of the others.
  void wait(std::shared_ptr<StepJob> job, JobCompletion handler) {
    net::any_io_executor executor = handler.executor;
    BatchQueue::Go go;
    {
      std::lock_guard lock(mutex_);
      auto slot = handler.handler.get_cancellation_slot();
      if (slot.is_connected()) slot.template emplace<CancelWait>(shared_from_this(), job.get());
      job->completion.emplace(std::move(handler));
      go = queue_.push(std::move(job), Clock::now());
      wake_at(go.wake_at);
    }
    start(executor, go.lane, go.requests);
  }

  // Sets the gathering timer for `time`, if any. Locked.
  void wake_at(std::optional<Clock::time_point> time) {
    if (!time) return;
    gather_timer_.expires_at(*time);
    gather_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->window_ended();
    });
  }

  // The gathering timer went off.
  void window_ended() {
    BatchQueue::Go go;
    {
      std::lock_guard lock(mutex_);
      go = queue_.window_ended(Clock::now());
      wake_at(go.wake_at);
    }
    start(gather_timer_.get_executor(), Lane::Ordinary, go.requests);
  }

  // Starts `requests` requests in `lane` on `executor`.
  void start(const net::any_io_executor& executor, Lane lane, std::size_t requests) {
    for (std::size_t i = 0; i < requests; ++i) {
      net::co_spawn(executor, serve(shared_from_this(), lane), [](std::exception_ptr) {});
    }
  }

  // Sends the requests of one place in `lane`, one after the other, while the queue has jobs
  // for it; starts the ordinary place that the queue gives what waits beyond a request's share,
  // and the places of the alone lane that a refused request's jobs are given.
  static net::awaitable<void> serve(std::shared_ptr<CoalescingStep> self, Lane lane) {
    for (;;) {
      Batch batch;
      bool another = false;
      {
        std::lock_guard lock(self->mutex_);
        auto taken = self->queue_.take(lane, Clock::now());
        self->wake_at(taken.wake_at);
        batch = std::move(taken.jobs);
        another = taken.start_another;
      }
      if (another) self->start(co_await net::this_coro::executor, Lane::Ordinary, 1);
      if (batch.empty()) co_return;
      const auto sent = Clock::now();
      co_await self->send(batch);
      std::size_t alone = 0;
      {
        std::lock_guard lock(self->mutex_);
        if (lane == Lane::Ordinary) self->queue_.answered(sent, Clock::now());
        alone = self->queue_.put_back(batch);
      }
      self->start(co_await net::this_coro::executor, Lane::Alone, alone);
      if (auto next = self->next_.lock()) next->expect(batch.size());
      for (const auto& job : batch) complete(std::move(*StepJob::of(*job).completion), true);
    }
  }

  // Sends one request for `batch`; a failure that escapes it (memory ran out) falls to the jobs
  // it left without an outcome.
  net::awaitable<void> send(Batch batch) {
    std::optional<influx::InfluxDbError> failure;
    try {
      co_await send_(batch);
      co_return;
    } catch (const std::exception& e) {
      failure = influx::connection_failed_from(e);
    }
    for (const auto& job : batch) {
      if (job->state == JobState::Done) continue;
      StepJob::of(*job).fail(*failure);
      job->state = JobState::Done;
    }
  }

  // Ends the wait of `job` with false if it still waits in the queue. The waiter's cancellation
  // slot stays as it was while it goes again alone: a put cancelled then leaves the queue too.
  void cancel(const StepJob* job) {
    std::shared_ptr<BatchJob> removed;
    {
      std::lock_guard lock(mutex_);
      removed = queue_.remove(job);
    }
    if (removed) complete(std::move(*StepJob::of(*removed).completion), false);
  }

  // Completes `handler` on its own executor, never inside the caller.
  static void complete(JobCompletion handler, bool answered) {
    net::post(handler.executor, [handler = std::move(handler.handler), answered]() mutable {
      // On the job's own executor, where its cancellation is emitted.
      handler.get_cancellation_slot().clear();
      std::move(handler)(answered);
    });
  }

  std::mutex mutex_;
  BatchQueue queue_;  // guarded by mutex_
  const Send send_;
  std::weak_ptr<CoalescingStep> next_;  // the steps of one storage refer to each other
  net::steady_timer gather_timer_;
};

bool RefusedKeys::contains(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = until_.find(key);
  return it != until_.end() && now < it->second;
}

void RefusedKeys::note(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (until_.size() >= kRefusedKeysHeld && !until_.contains(key)) {
    std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
    if (until_.size() >= kRefusedKeysHeld) return;
  }
  until_[key] = now + kAloneAfterRefusal;
}

namespace {

using influx::InfluxDbError;

// The bytes that `text` takes in a URL's query string: letters, digits and "-._~" as they are,
// every other byte percent-encoded (build_request_url).
std::size_t url_encoded_size(std::string_view text) {
  std::size_t size = 0;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    size += plain ? 1 : 3;
  }
  return size;
}

// Whether a failed request of several jobs failed in a way that each of them alone would: the
// same failure then falls to each of them. So it is when the server gave no answer, and when
// its answer passed the bound set for it (it would for a job alone too, or the bound is too
// small for the request, and a server sending such answers is not asked again).
bool fails_each_alone(const InfluxDbError& error) {
  return error.kind() == InfluxDbError::Kind::ConnectionFailed ||
         error.kind() == InfluxDbError::Kind::UrlBuild ||
         error.kind() == InfluxDbError::Kind::AnswerTooLarge;
}

// The bytes that the answer to a lookup request of `statements` statements may take. One
// statement's result holds one row at most: the newest marker's time and "timestamp" text
// (InfluxDB keeps texts of up to 64 KiB) under the measurement's name, which the request's
// bound on its URL holds to a few KiB, and its escapes in JSON to six times as many.
std::uint64_t lookup_answer_limit(std::size_t statements) {
  constexpr std::uint64_t kPerStatement = std::uint64_t{128} << 10;
  return std::max<std::uint64_t>(influx::InfluxDbClient::kSmallAnswerLimit,
                                 statements * kPerStatement);
}

// Marks the jobs of `batch` that have no outcome to go again alone.
void go_again_alone(const BatchQueue::Batch& batch) {
  for (const auto& job : batch) {
    if (job->state != JobState::Done) job->state = JobState::GoingAlone;
  }
}

InfluxDbError cancelled_while_waiting() {
  return InfluxDbError::connection_failed("request cancelled");
}

std::unexpected<OError> lookup_failed(const std::string& measurement, const InfluxDbError& e) {
  return fail("Failed to get latest timestamp for deletion of measurement {} : {}", measurement, e);
}

// One put's deletion lookup: its statement, the run it is, and once Done its outcome, the
// deletion time or the failure, unless it pauses to run again.
struct LookupJob final : StepJob {
  std::string measurement;
  std::string statement;
  ReadRuns runs;
  bool pauses = false;
  Result<std::optional<Timestamp>> outcome;

  void settle(Result<std::optional<Timestamp>> result) {
    outcome = std::move(result);
    state = JobState::Done;
  }
  // Its statement result holds a point still being written: it pauses and runs again.
  void pause() {
    pauses = true;
    state = JobState::Done;
  }
  void fail(const InfluxDbError& error) override { outcome = lookup_failed(measurement, error); }
};

// One point's write: its line and, once Done, the answer.
struct WriteJob final : StepJob {
  std::string measurement;
  std::string line;
  influx::TimePrecision precision = influx::TimePrecision::Nanoseconds;
  influx::InfluxResult<std::string> outcome;

  void settle(influx::InfluxResult<std::string> result) {
    outcome = std::move(result);
    state = JobState::Done;
  }
  void fail(const InfluxDbError& error) override { outcome = std::unexpected(error); }
};

// Settles `job` from its statement result, `reader` (or the failure of that result): none while
// that result holds a point still being written and runs are left; else the deletion time that
// the first complete row of its first series gives.
void settle_lookup(LookupJob& job,
                   influx::InfluxResult<influx::SeriesReader<TimestampRow>> reader) {
  // A refused statement fails the lookup too: it never passes for a key without marker.
  if (!reader) {
    job.settle(
        lookup_failed(job.measurement, statement_result_failure(std::move(reader.error())).error));
    return;
  }
  if (reader->incomplete() > 0 && !job.runs.last()) {
    job.pause();
    return;
  }
  job.runs.note(job.statement);
  // The first complete row of the first series counts
  influx::SeriesReader<TimestampRow>& series = *reader;
  if (!series.next_series()) {
    job.settle(std::optional<Timestamp>());
    return;
  }
  report_skipped(job.measurement, std::nullopt, series.incomplete_rows(), series.foreign_rows(),
                 job.runs.run());
  TimestampRow row;
  auto found = series.next_row(row);
  if (!found) {
    job.settle(lookup_failed(job.measurement, found.error()));
    return;
  }
  if (!*found) {
    job.settle(std::optional<Timestamp>());
    return;
  }
  auto ts = Timestamp::parse(row.timestamp);
  if (!ts) {
    job.settle(fail("Failed to parse the latest timestamp for deletion of measurement {} : {}",
                    job.measurement, ts.error().cause));
    return;
  }
  job.settle(std::optional<Timestamp>(*ts));
}

// One lookup in a request of its own.
net::awaitable<void> look_up_alone(const influx::InfluxDbClient& client, LookupJob& job) {
  auto results = co_await client.read_query(job.statement, lookup_answer_limit(1));
  if (!results) {
    job.settle(lookup_failed(job.measurement, results.error()));
    co_return;
  }
  settle_lookup(job, results->read_next<TimestampRow>());
}

// The lookups of `batch` in one request, one statement each, each settled from the statement
// result that names its statement (by "statement_id", whatever the order of the results);
// those that the answer does not settle as they would be alone go again alone.
net::awaitable<void> look_up(influx::InfluxDbClient client, CoalescingStep::Batch batch) {
  auto job_at = [&](std::size_t i) -> LookupJob& { return static_cast<LookupJob&>(*batch[i]); };
  if (batch.size() == 1) {
    co_await look_up_alone(client, job_at(0));
    co_return;
  }
  std::string statements;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) statements += ';';
    statements += job_at(i).statement;
  }
  auto results =
      co_await client.read_query(std::move(statements), lookup_answer_limit(batch.size()));
  if (!results) {
    if (!fails_each_alone(results.error())) {
      go_again_alone(batch);
      co_return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      job_at(i).settle(lookup_failed(job_at(i).measurement, results.error()));
    }
    co_return;
  }
  // The results naming each statement; a lookup whose statement none names, or several (a
  // proxy that mixed answers up), is not settled by this answer.
  std::vector<std::optional<std::uint64_t>> ids(results->size());
  std::vector<std::size_t> naming(batch.size(), 0);
  for (std::size_t r = 0; r < ids.size(); ++r) {
    ids[r] = results->statement_id(r);
    if (ids[r] && *ids[r] < batch.size()) ++naming[*ids[r]];
  }
  for (const auto& id : ids) {
    auto reader = results->read_next<TimestampRow>();
    if (!id || *id >= batch.size() || naming[*id] != 1) continue;
    // After a statement that the server refuses, InfluxDB 1.x runs none of the others and
    // answers "not executed" (for the refused one too, at times), or leaves them out.
    if (!reader && reader.error().kind() == InfluxDbError::Kind::ServerError) continue;
    settle_lookup(job_at(*id), std::move(reader));
  }
  go_again_alone(batch);
}

// The writes of `batch` in one request, one line each; when the server refuses it, they all go
// again, one request per point. A point that the server refuses alone puts its key in `refused`.
net::awaitable<void> write_lines(influx::InfluxDbClient client,
                                 std::shared_ptr<RefusedKeys> refused,
                                 CoalescingStep::Batch batch) {
  auto job_at = [&](std::size_t i) -> WriteJob& { return static_cast<WriteJob&>(*batch[i]); };
  const influx::TimePrecision precision = job_at(0).precision;
  if (batch.size() == 1) {
    WriteJob& job = job_at(0);
    job.settle(co_await client.write_lines(std::move(job.line), precision));
    if (!job.outcome && job.outcome.error().kind() == InfluxDbError::Kind::ServerError) {
      refused->note(job.measurement, RefusedKeys::Clock::now());
    }
    co_return;
  }
  std::string lines;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += job_at(i).line;
  }
  auto written = co_await client.write_lines(std::move(lines), precision);
  if (!written && !fails_each_alone(written.error())) {
    go_again_alone(batch);
    co_return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) job_at(i).settle(written);
}

}  // namespace

PutBatches::PutBatches(net::any_io_executor executor, influx::InfluxDbClient client,
                       PutBounds bounds)
    : client_(std::move(client)),
      lookups_(std::make_shared<CoalescingStep>(executor, bounds.lookups,
                                                [client = client_](CoalescingStep::Batch batch) {
                                                  return look_up(client, std::move(batch));
                                                })),
      refused_(std::make_shared<RefusedKeys>()),
      writes_(std::make_shared<CoalescingStep>(
          executor, bounds.writes,
          [client = client_, refused = refused_](CoalescingStep::Batch batch) {
            return write_lines(client, refused, std::move(batch));
          })) {
  lookups_->set_next(writes_);
  writes_->set_next(bounds.looks_up_every_put ? lookups_ : writes_);
}

PutBatches::~PutBatches() = default;

Async<std::optional<Timestamp>> PutBatches::deletion_time(std::string measurement) const {
  std::string statement = deletion_lookup_statement(client_.retention_policy(), measurement);
  const std::size_t bytes = url_encoded_size(statement) + 3;  // and the ";" between statements
  ReadRuns runs;
  for (;;) {
    auto job = std::make_shared<LookupJob>();
    job->bytes = bytes;
    job->measurement = measurement;
    job->statement = statement;
    job->runs = runs;
    const bool answered = co_await lookups_->run(job);
    if (!answered) co_return lookup_failed(measurement, cancelled_while_waiting());
    if (!job->pauses) co_return std::move(job->outcome);
    co_await runs.next();
  }
}

boost::asio::awaitable<influx::InfluxResult<std::string>> PutBatches::write(
    const influx::WritePoint& point) const {
  auto line = point.line();
  if (!line) co_return forward_error(line);
  auto job = std::make_shared<WriteJob>();
  job->bytes = line->size() + 1;  // and the "\n" between lines
  job->group = static_cast<int>(point.precision());
  job->alone = refused_->contains(point.measurement(), RefusedKeys::Clock::now());
  job->measurement = point.measurement();
  job->line = std::move(*line);
  job->precision = point.precision();
  const bool answered = co_await writes_->run(job);
  if (!answered) co_return std::unexpected(cancelled_while_waiting());
  co_return std::move(job->outcome);
}

}  // namespace ormix::plugin
