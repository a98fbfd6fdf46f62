// The coalescing steps of the puts: a queue of waiting jobs per step, a request that carries
// what waits, and the reading of each put's own part of the answer.
#include "plugin/put_batch.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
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

// One put's part of a step's request. The step fills in the outcome before it completes the
// job; the put reads it once its wait has returned true.
struct StepJob {
  std::size_t bytes = 0;  // what it adds to a request, as the step's bound counts
  int group = 0;          // jobs of one request share it
  bool alone = false;     // goes in a request of its own
  virtual ~StepJob() = default;
  // Gives the job the outcome `error` unless it has one.
  virtual void fail_unsettled(const influx::InfluxDbError& error) = 0;
};

// One step of the puts: jobs queue while the step's requests are in flight (StepBounds), and
// the next request takes them, in order, up to the bounds. The jobs that a request of several
// leaves without outcome go back to the front of the queue, each to go alone, so that they go
// again side by side in the places kept for them. While the jobs of an answer are expected
// back, what waits gathers for them (StepBounds::gather_per_job). Thread-safe.
class CoalescingStep : public std::enable_shared_from_this<CoalescingStep> {
 public:
  using Batch = std::vector<std::shared_ptr<StepJob>>;
  // Sends one request for `batch` and fills in the outcome of each of its jobs, but those that
  // it returns, which must go again, each in a request of its own. Never waits on anything but
  // the server.
  using Send = std::function<net::awaitable<Batch>(Batch batch)>;

  // The gathering timer runs on `executor`.
  CoalescingStep(net::any_io_executor executor, StepBounds bounds, Send send)
      : bounds_(bounds), send_(std::move(send)), gather_timer_(std::move(executor)) {}

  // The step that the jobs of this one go on to once answered, and which expects them: the
  // writes after the lookups; after the writes, the lookups when every put looks up its key,
  // else the writes themselves, as a put's caller may send its next put as soon as this one is
  // answered.
  void set_next(const std::shared_ptr<CoalescingStep>& next) { next_ = next; }

  // Expects `jobs` more jobs within the gathering window from now; those expected before, once
  // their window has ended, are expected no more.
  void expect(std::size_t jobs) {
    if (bounds_.gather_per_job.count() <= 0 || jobs == 0) return;
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (now >= gather_until_) expected_ = 0;
    expected_ = std::min(expected_ + jobs, kBatchPuts);
    gather_until_ = now + bounds_.gather_per_job * (expected_ + kGatherSlack);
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
          self->wait(std::move(job), Handler{std::move(handler), std::move(executor)});
        },
        net::use_awaitable, shared_from_this(), std::move(job));
    co_return answered;
  }

 private:
  struct Handler {
    net::any_completion_handler<void(bool)> handler;
    net::any_io_executor executor;
  };
  struct Waiter {
    std::shared_ptr<StepJob> job;
    Handler handler;
  };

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
    StepJob* job_;  // compared only, never followed
  };

  using Clock = std::chrono::steady_clock;
  // The window for n jobs expected is that of n + kGatherSlack jobs: the first of them comes
  // back later than the next ones do after it.
  static constexpr std::size_t kGatherSlack = 4;

  // Queues `job`, and starts a request for it unless one about to start will take it, no place
  // is free, or what waits gathers. The request starts on a task posted to the job's executor:
  // it goes after the completions that are already queued there, so that the puts that one
  // answer lets go (each resumed by one of those completions) all join the next request of the
  // following step, rather than the first of them going alone in front of the others.
  void wait(std::shared_ptr<StepJob> job, Handler handler) {
    net::any_io_executor executor = handler.executor;
    {
      std::lock_guard lock(mutex_);
      auto slot = handler.handler.get_cancellation_slot();
      if (slot.is_connected()) slot.template emplace<CancelWait>(shared_from_this(), job.get());
      waiting_.push_back(Waiter{std::move(job), std::move(handler)});
      if (expected_ > 0) --expected_;
      if (starting_ || in_flight_ == bounds_.requests || gathering()) return;
      ++in_flight_;
      starting_ = true;
    }
    net::co_spawn(std::move(executor), drain(shared_from_this()), [](std::exception_ptr) {});
  }

  // Whether what waits holds back for the jobs expected: some are, the window is open, and
  // what waits does not fill a request already. Then, once something waits, the gathering
  // timer is set for the end of the window. Locked.
  bool gathering() {
    if (expected_ == 0 || waiting_.size() >= kBatchPuts) return false;
    if (Clock::now() >= gather_until_) {
      expected_ = 0;
      return false;
    }
    if (!waiting_.empty() && !timer_set_) {
      timer_set_ = true;
      set_gather_timer();
    }
    return true;
  }

  // Sets the gathering timer for the end of the window. Locked.
  void set_gather_timer() {
    gather_timer_.expires_at(gather_until_);
    gather_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->gather_ended();
    });
  }

  // The gathering timer went off: unless the window has moved on since it was set, what waits
  // goes, if a place is free.
  void gather_ended() {
    {
      std::lock_guard lock(mutex_);
      if (expected_ > 0 && Clock::now() < gather_until_) {
        set_gather_timer();
        return;
      }
      timer_set_ = false;
      expected_ = 0;
      if (waiting_.empty() || starting_ || in_flight_ == bounds_.requests) return;
      ++in_flight_;
      starting_ = true;
    }
    net::co_spawn(gather_timer_.get_executor(), drain(shared_from_this()),
                  [](std::exception_ptr) {});
  }

  // Sends one request for `batch` and returns the jobs to send again alone; a failure that
  // escapes it (memory ran out) falls to the jobs it left without an outcome.
  net::awaitable<Batch> send(Batch batch) {
    std::optional<influx::InfluxDbError> failure;
    try {
      co_return co_await send_(batch);
    } catch (const std::exception& e) {
      failure = influx::connection_failed_from(e);
    }
    for (const auto& job : batch) job->fail_unsettled(*failure);
    co_return Batch{};
  }

  // Takes the next request's jobs from the front of the queue, at least one, while they share
  // the first one's group and fit the bounds; a job to go alone goes so. A place kept for the
  // jobs going again alone (`alone_only`) takes nothing else. Locked.
  std::vector<Waiter> take_batch(bool alone_only) {
    std::vector<Waiter> batch;
    std::size_t bytes = 0;
    if (alone_only && !waiting_.empty() && !waiting_.front().job->alone) return batch;
    while (!waiting_.empty() && batch.size() < kBatchPuts) {
      const StepJob& next = *waiting_.front().job;
      if (!batch.empty() &&
          (next.alone || batch.front().job->alone || next.group != batch.front().job->group ||
           bytes + next.bytes > bounds_.bytes)) {
        break;
      }
      bytes += next.bytes;
      batch.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    return batch;
  }

  // Sends what waits, one request after the other, until nothing does, or what waits gathers
  // for the jobs of the last answer: then the last of those to come, or the end of the window,
  // starts the next request, which takes what waited too. In a place kept for the jobs going
  // again alone (`alone_only`), sends until none of those waits at the front.
  static net::awaitable<void> drain(std::shared_ptr<CoalescingStep> self, bool alone_only = false) {
    for (;;) {
      std::vector<Waiter> taken;
      {
        std::lock_guard lock(self->mutex_);
        if (!alone_only) {
          self->starting_ = false;
          if (self->gathering()) {
            --self->in_flight_;
            co_return;
          }
        }
        taken = self->take_batch(alone_only);
        if (taken.empty()) {
          --(alone_only ? self->alone_in_flight_ : self->in_flight_);
          co_return;
        }
      }
      Batch batch;
      batch.reserve(taken.size());
      for (const Waiter& w : taken) batch.push_back(w.job);
      const Batch again = co_await self->send(std::move(batch));
      if (!again.empty()) co_await self->send_again(taken, again);
      if (auto next = self->next_.lock()) next->expect(taken.size());
      for (Waiter& w : taken) complete(std::move(w.handler), true);
    }
  }

  // Puts the waiters of `taken` whose jobs are in `again` back at the front of the queue, in
  // their order, each to go alone, leaving the others in `taken`; and starts requests for
  // them in the places kept for them that are free. The waiters' cancellation slots stay as
  // they were: a put cancelled while it waits again leaves the queue.
  net::awaitable<void> send_again(std::vector<Waiter>& taken, const Batch& again) {
    std::vector<Waiter> answered, waiting;
    for (Waiter& w : taken) {
      const bool goes_again = std::ranges::find(again, w.job) != again.end();
      (goes_again ? waiting : answered).push_back(std::move(w));
    }
    taken = std::move(answered);
    std::size_t starts = 0;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = waiting.size(); i-- > 0;) {
        waiting[i].job->alone = true;
        waiting_.push_front(std::move(waiting[i]));
      }
      // This request's own place takes the first of them
      const std::size_t busy = in_flight_ + alone_in_flight_;
      const std::size_t free = busy < bounds_.alone_requests ? bounds_.alone_requests - busy : 0;
      starts = std::min(again.size() - 1, free);
      alone_in_flight_ += starts;
    }
    const auto executor = co_await net::this_coro::executor;
    for (std::size_t i = 0; i < starts; ++i) {
      net::co_spawn(executor, drain(shared_from_this(), true), [](std::exception_ptr) {});
    }
  }

  void cancel(const StepJob* job) {
    std::optional<Handler> cancelled;
    {
      std::lock_guard lock(mutex_);
      auto it = std::ranges::find_if(waiting_, [&](const Waiter& w) { return w.job.get() == job; });
      if (it == waiting_.end()) return;  // taken already
      cancelled = std::move(it->handler);
      waiting_.erase(it);
    }
    complete(std::move(*cancelled), false);
  }

  // Completes `handler` on its own executor, never inside the caller.
  static void complete(Handler handler, bool answered) {
    net::post(handler.executor, [handler = std::move(handler.handler), answered]() mutable {
      // On the job's own executor, where its cancellation is emitted.
      handler.get_cancellation_slot().clear();
      std::move(handler)(answered);
    });
  }

  const StepBounds bounds_;
  const Send send_;
  std::weak_ptr<CoalescingStep> next_;  // the steps of one storage refer to each other
  std::mutex mutex_;
  std::size_t in_flight_ = 0;        // requests in flight, or about to start
  std::size_t alone_in_flight_ = 0;  // requests in the places kept for the jobs going alone
  bool starting_ = false;            // a request is about to start, and will take what waits
  std::deque<Waiter> waiting_;
  // The jobs expected back and until when; the timer that lets what waits go at the end of
  // that window, and whether it is set
  std::size_t expected_ = 0;
  Clock::time_point gather_until_{};
  bool timer_set_ = false;
  net::steady_timer gather_timer_;
};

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

InfluxDbError cancelled_while_waiting() {
  return InfluxDbError::connection_failed("request cancelled");
}

// One put's deletion lookup: its statement, the run it is (1 to kReadRuns), and its outcome:
// the deletion time or the failure, or none when it must pause and run again.
struct LookupJob final : StepJob {
  std::string measurement;
  std::string statement;
  int run = 1;
  std::optional<Result<std::optional<Timestamp>>> outcome;
  void fail_unsettled(const InfluxDbError& error) override;
};

// One point's write: its line and the answer.
struct WriteJob final : StepJob {
  std::string line;
  influx::TimePrecision precision = influx::TimePrecision::Nanoseconds;
  std::optional<influx::InfluxResult<std::string>> outcome;
  void fail_unsettled(const InfluxDbError& error) override {
    if (!outcome) outcome = std::unexpected(error);
  }
};

std::unexpected<OError> lookup_failed(const std::string& measurement, const InfluxDbError& e) {
  return fail("Failed to get latest timestamp for deletion of measurement {} : {}", measurement, e);
}

void LookupJob::fail_unsettled(const InfluxDbError& error) {
  if (!outcome) outcome = lookup_failed(measurement, error);
}

// Settles `job` from its statement result, `reader` (or the failure of that result): none while
// that result holds a point still being written and runs are left; else the deletion time that
// the first complete row of its first series gives.
void settle_lookup(LookupJob& job,
                   influx::InfluxResult<influx::SeriesReader<TimestampRow>> reader) {
  // A refused statement fails the lookup too: it never passes for a key without marker.
  if (!reader) {
    job.outcome =
        lookup_failed(job.measurement, statement_result_failure(std::move(reader.error())).error);
    return;
  }
  if (reader->incomplete() > 0 && job.run < kReadRuns) return;  // pauses and runs again
  detail::note_runs(job.statement, job.run);
  // The first complete row of the first series counts
  influx::SeriesReader<TimestampRow>& series = *reader;
  if (!series.next_series()) {
    job.outcome = std::optional<Timestamp>();
    return;
  }
  report_skipped(job.measurement, std::nullopt, series.incomplete_rows(), series.foreign_rows(),
                 job.run);
  TimestampRow row;
  auto found = series.next_row(row);
  if (!found) {
    job.outcome = lookup_failed(job.measurement, found.error());
    return;
  }
  if (!*found) {
    job.outcome = std::optional<Timestamp>();
    return;
  }
  auto ts = Timestamp::parse(row.timestamp);
  if (!ts) {
    job.outcome = fail("Failed to parse the latest timestamp for deletion of measurement {} : {}",
                       job.measurement, ts.error().cause);
    return;
  }
  job.outcome = std::optional<Timestamp>(*ts);
}

// One lookup in a request of its own.
net::awaitable<void> look_up_alone(const influx::InfluxDbClient& client, LookupJob& job) {
  auto results = co_await client.read_query(job.statement, lookup_answer_limit(1));
  if (!results) {
    job.outcome = lookup_failed(job.measurement, results.error());
    co_return;
  }
  settle_lookup(job, results->read_next<TimestampRow>());
}

// The lookups of `batch` in one request, one statement each, each settled from the statement
// result that names its statement (by "statement_id", whatever the order of the results);
// returns those that the answer does not settle as they would be alone, which go again alone.
net::awaitable<CoalescingStep::Batch> look_up(influx::InfluxDbClient client,
                                              CoalescingStep::Batch batch) {
  auto job_at = [&](std::size_t i) -> LookupJob& { return static_cast<LookupJob&>(*batch[i]); };
  if (batch.size() == 1) {
    co_await look_up_alone(client, job_at(0));
    co_return CoalescingStep::Batch{};
  }
  std::string statements;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) statements += ';';
    statements += job_at(i).statement;
  }
  auto results =
      co_await client.read_query(std::move(statements), lookup_answer_limit(batch.size()));
  if (!results) {
    if (!fails_each_alone(results.error())) co_return batch;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      job_at(i).outcome = lookup_failed(job_at(i).measurement, results.error());
    }
    co_return CoalescingStep::Batch{};
  }
  // The results naming each statement; a lookup whose statement none names, or several (a
  // proxy that mixed answers up), is not settled by this answer.
  std::vector<std::optional<std::uint64_t>> ids(results->size());
  std::vector<std::size_t> naming(batch.size(), 0);
  for (std::size_t r = 0; r < ids.size(); ++r) {
    ids[r] = results->statement_id(r);
    if (ids[r] && *ids[r] < batch.size()) ++naming[*ids[r]];
  }
  std::vector<bool> settled(batch.size(), false);
  for (const auto& id : ids) {
    auto reader = results->read_next<TimestampRow>();
    if (!id || *id >= batch.size() || naming[*id] != 1) continue;
    // After a statement that the server refuses, InfluxDB 1.x runs none of the others and
    // answers "not executed" (for the refused one too, at times), or leaves them out.
    if (!reader && reader.error().kind() == InfluxDbError::Kind::ServerError) continue;
    settle_lookup(job_at(*id), std::move(reader));
    settled[*id] = true;
  }
  CoalescingStep::Batch again;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!settled[i]) again.push_back(batch[i]);
  }
  co_return again;
}

// The writes of `batch` in one request, one line each; when the server refuses it, returns
// them all, to be written again one request per point.
net::awaitable<CoalescingStep::Batch> write_lines(influx::InfluxDbClient client,
                                                  CoalescingStep::Batch batch) {
  auto job_at = [&](std::size_t i) -> WriteJob& { return static_cast<WriteJob&>(*batch[i]); };
  const influx::TimePrecision precision = job_at(0).precision;
  if (batch.size() == 1) {
    WriteJob& job = job_at(0);
    job.outcome = co_await client.write_lines(std::move(job.line), precision);
    co_return CoalescingStep::Batch{};
  }
  std::string lines;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += job_at(i).line;
  }
  auto written = co_await client.write_lines(std::move(lines), precision);
  if (!written && !fails_each_alone(written.error())) co_return batch;
  for (std::size_t i = 0; i < batch.size(); ++i) job_at(i).outcome = written;
  co_return CoalescingStep::Batch{};
}

}  // namespace

PutBatches::PutBatches(net::any_io_executor executor, influx::InfluxDbClient client,
                       PutBounds bounds)
    : client_(std::move(client)),
      lookups_(std::make_shared<CoalescingStep>(executor, bounds.lookups,
                                                [client = client_](CoalescingStep::Batch batch) {
                                                  return look_up(client, std::move(batch));
                                                })),
      writes_(std::make_shared<CoalescingStep>(executor, bounds.writes,
                                               [client = client_](CoalescingStep::Batch batch) {
                                                 return write_lines(client, std::move(batch));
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
    job->run = runs.run();
    const bool answered = co_await lookups_->run(job);
    if (!answered) co_return lookup_failed(measurement, cancelled_while_waiting());
    if (job->outcome) co_return std::move(*job->outcome);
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
  job->line = std::move(*line);
  job->precision = point.precision();
  const bool answered = co_await writes_->run(job);
  if (!answered) co_return std::unexpected(cancelled_while_waiting());
  co_return std::move(*job->outcome);
}

}  // namespace ormix::plugin
