// The coalescing steps of the puts: a queue of waiting jobs per step, a request that carries
// what waits, and the reading of each put's own part of the answer.
#include "plugin/put_batch.h"

#include <algorithm>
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "influx/http.h"
#include "model/log.h"
#include "plugin/point_model.h"
#include "plugin/point_reads.h"
#include "plugin/statements.h"

namespace ormix::plugin {

namespace net = boost::asio;

// One put's part of a step's request. The step fills in the outcome before it completes the
// job; the put reads it once its wait has returned true.
struct StepJob {
  std::size_t bytes = 0;  // what it adds to a request, as the step's bound counts
  int group = 0;          // jobs of one request share it
  virtual ~StepJob() = default;
  // Gives the job the outcome `error` unless it has one.
  virtual void fail_unsettled(const influx::InfluxDbError& error) = 0;
};

// One step of the puts: jobs queue while the step's requests are in flight (`max_in_flight` at
// most), and the next request takes them, in order, up to the bounds. Thread-safe.
class CoalescingStep : public std::enable_shared_from_this<CoalescingStep> {
 public:
  using Batch = std::vector<std::shared_ptr<StepJob>>;
  // Sends one request for `batch` and fills in the outcome of each of its jobs. Never waits on
  // anything but the server.
  using Send = std::function<net::awaitable<void>(Batch batch)>;

  CoalescingStep(std::size_t max_in_flight, std::size_t max_bytes, Send send)
      : max_in_flight_(max_in_flight), max_bytes_(max_bytes), send_(std::move(send)) {}

  // Gets `job` through the step: in the next request, which goes at once when fewer than
  // `max_in_flight` requests are in flight, else when one of them returns (or in a later one,
  // when the jobs before it fill the next). Completes true once the job has its outcome, false
  // when the awaiting coroutine was cancelled before the job was taken into a request.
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

  // Queues `job`, and starts a request for it unless one about to start will take it. The
  // request starts on a task posted to the job's executor: it goes after the completions that
  // are already queued there, so that the puts that one answer lets go (each resumed by one of
  // those completions) all join the next request of the following step, rather than the first
  // of them going alone in front of the others.
  void wait(std::shared_ptr<StepJob> job, Handler handler) {
    net::any_io_executor executor = handler.executor;
    {
      std::lock_guard lock(mutex_);
      auto slot = handler.handler.get_cancellation_slot();
      if (slot.is_connected()) slot.template emplace<CancelWait>(shared_from_this(), job.get());
      waiting_.push_back(Waiter{std::move(job), std::move(handler)});
      if (starting_ || in_flight_ == max_in_flight_) return;
      ++in_flight_;
      starting_ = true;
    }
    net::co_spawn(std::move(executor), drain(shared_from_this()), [](std::exception_ptr) {});
  }

  // Sends one request for `batch`; a failure that escapes it (memory ran out) falls to the
  // jobs it left without an outcome.
  net::awaitable<void> send(Batch batch) {
    std::optional<influx::InfluxDbError> failure;
    try {
      co_await send_(batch);
    } catch (const std::exception& e) {
      failure = influx::connection_failed_from(e);
    }
    if (failure) {
      for (const auto& job : batch) job->fail_unsettled(*failure);
    }
  }

  // Takes the next request's jobs from the front of the queue, at least one, while they share
  // the first one's group and fit the bounds. Locked.
  std::vector<Waiter> take_batch() {
    std::vector<Waiter> batch;
    std::size_t bytes = 0;
    while (!waiting_.empty() && batch.size() < kBatchPuts) {
      const StepJob& next = *waiting_.front().job;
      if (!batch.empty() &&
          (next.group != batch.front().job->group || bytes + next.bytes > max_bytes_)) {
        break;
      }
      bytes += next.bytes;
      batch.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    return batch;
  }

  // Sends what waits, one request after the other, until nothing does.
  static net::awaitable<void> drain(std::shared_ptr<CoalescingStep> self) {
    for (;;) {
      std::vector<Waiter> taken;
      {
        std::lock_guard lock(self->mutex_);
        self->starting_ = false;
        taken = self->take_batch();
        if (taken.empty()) {
          --self->in_flight_;
          co_return;
        }
      }
      Batch batch;
      batch.reserve(taken.size());
      for (const Waiter& w : taken) batch.push_back(w.job);
      co_await self->send(std::move(batch));
      for (Waiter& w : taken) complete(std::move(w.handler), true);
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

  const std::size_t max_in_flight_;
  const std::size_t max_bytes_;
  const Send send_;
  std::mutex mutex_;
  std::size_t in_flight_ = 0;  // requests in flight, or about to start
  bool starting_ = false;      // a request is about to start, and will take what waits
  std::deque<Waiter> waiting_;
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

// Whether a failed request of several jobs failed without an answer of the server: the same
// failure then falls to each of them alone.
bool failed_without_answer(const InfluxDbError& error) {
  return error.kind() == InfluxDbError::Kind::ConnectionFailed ||
         error.kind() == InfluxDbError::Kind::UrlBuild;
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
  auto results = co_await client.read_query(job.statement);
  if (!results) {
    job.outcome = lookup_failed(job.measurement, results.error());
    co_return;
  }
  settle_lookup(job, results->read_next<TimestampRow>());
}

// The lookups of `batch` in one request, one statement each; those that the answer does not
// settle as they would be alone go again one by one.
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
  auto results = co_await client.read_query(std::move(statements));
  std::vector<LookupJob*> alone;
  if (!results) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (failed_without_answer(results.error())) {
        job_at(i).outcome = lookup_failed(job_at(i).measurement, results.error());
      } else {
        alone.push_back(&job_at(i));
      }
    }
  } else {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // After a statement that the server refuses, InfluxDB 1.x runs none of the others and
      // answers "not executed" (for the refused one too, at times), or leaves them out.
      if (results->empty()) {
        alone.push_back(&job_at(i));
        continue;
      }
      auto reader = results->read_next<TimestampRow>();
      if (!reader && reader.error().kind() == InfluxDbError::Kind::ServerError) {
        alone.push_back(&job_at(i));
      } else {
        settle_lookup(job_at(i), std::move(reader));
      }
    }
  }
  for (LookupJob* job : alone) co_await look_up_alone(client, *job);
}

// The writes of `batch` in one request, one line each; when the server refuses it, one request
// per point.
net::awaitable<void> write_lines(influx::InfluxDbClient client, CoalescingStep::Batch batch) {
  auto job_at = [&](std::size_t i) -> WriteJob& { return static_cast<WriteJob&>(*batch[i]); };
  const influx::TimePrecision precision = job_at(0).precision;
  if (batch.size() > 1) {
    std::string lines;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) lines += '\n';
      lines += job_at(i).line;
    }
    auto written = co_await client.write_lines(std::move(lines), precision);
    if (written || failed_without_answer(written.error())) {
      for (std::size_t i = 0; i < batch.size(); ++i) job_at(i).outcome = written;
      co_return;
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    WriteJob& job = job_at(i);
    job.outcome = co_await client.write_lines(std::move(job.line), precision);
  }
}

}  // namespace

PutBatches::PutBatches(influx::InfluxDbClient client)
    : client_(std::move(client)),
      lookups_(std::make_shared<CoalescingStep>(kStepRequests, kLookupBatchBytes,
                                                [client = client_](CoalescingStep::Batch batch) {
                                                  return look_up(client, std::move(batch));
                                                })),
      writes_(std::make_shared<CoalescingStep>(kStepRequests, kWriteBatchBytes,
                                               [client = client_](CoalescingStep::Batch batch) {
                                                 return write_lines(client, std::move(batch));
                                               })) {}

PutBatches::~PutBatches() = default;

Async<std::optional<Timestamp>> PutBatches::deletion_time(std::string measurement) const {
  std::string statement = deletion_lookup_statement(client_.retention_policy(), measurement);
  const std::size_t bytes = url_encoded_size(statement) + 3;  // and the ";" between statements
  for (int run = 1;; ++run) {
    auto job = std::make_shared<LookupJob>();
    job->bytes = bytes;
    job->measurement = measurement;
    job->statement = statement;
    job->run = run;
    const bool answered = co_await lookups_->run(job);
    if (!answered) co_return lookup_failed(measurement, cancelled_while_waiting());
    if (job->outcome) co_return std::move(*job->outcome);
    co_await detail::pause_before_run(run + 1);
  }
}

boost::asio::awaitable<influx::InfluxResult<std::string>> PutBatches::write(
    const influx::WritePoint& point) const {
  auto line = point.line();
  if (!line) co_return std::unexpected(std::move(line.error()));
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
