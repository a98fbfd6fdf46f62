// The queue of one step of the puts: which jobs the next request takes, the places of the
// requests, the split of what waits, and the gathering window.
#include "plugin/batch_queue.h"

#include <algorithm>
#include <utility>

namespace ormix::plugin {

namespace {

bool going_alone(const std::shared_ptr<BatchJob>& job) {
  return job->state == JobState::GoingAlone;
}

}  // namespace

BatchQueue::Go BatchQueue::push(std::shared_ptr<BatchJob> job, Time now) {
  job->state = JobState::Waiting;
  // Counted before holds_back looks, so the last job expected finds none left to wait for and
  // starts its request at once. A job alone counts as well.
  if (expected_ > 0) --expected_;
  Go go;
  if (job->alone || job->bytes > bounds_.bytes) {
    alone_.push_back(std::move(job));
    if (in_flight_.ordinary + in_flight_.alone >= bounds_.alone_requests) return go;
    ++in_flight_.alone;
    go.lane = Lane::Alone;
    go.requests = 1;
    return go;
  }
  waiting_.push_back(std::move(job));
  // holds_back comes last because it may record a wake-up as asked for. When no place is free,
  // none is asked here; the take that follows an answer does it.
  if (starting_ || in_flight_.ordinary >= requests() || holds_back(now, go.wake_at)) {
    return go;
  }
  go.requests = start_ordinary() ? 1 : 0;
  return go;
}

BatchQueue::Taken BatchQueue::take(Lane lane, Time now) {
  Taken taken;
  Batch& batch = taken.jobs;
  if (lane == Lane::Ordinary) starting_ = false;
  // A job alone: any in the alone lane, one going again in either, and any in an ordinary
  // place when no request of the alone lane will take it, as ordinary requests fill every place
  const bool no_alone_place =
      in_flight_.alone == 0 && in_flight_.ordinary >= bounds_.alone_requests;
  if (!alone_.empty() && (lane == Lane::Alone || going_alone(alone_.front()) || no_alone_place)) {
    alone_.front()->state = JobState::Sent;
    batch.push_back(std::move(alone_.front()));
    alone_.pop_front();
    ++sent_;
    return taken;
  }
  if (lane == Lane::Alone || waiting_.empty() || holds_back(now, taken.wake_at)) {
    // The only spot where a place is freed: a request that got jobs keeps its place and must call
    // take again after its answer.
    --in_flight_.of(lane);
    return taken;
  }
  // Read once before the loop, since moving jobs out of waiting_ while sent_ still lags would
  // shrink the share midway.
  const std::size_t most = share();
  const int group = waiting_.front()->group;
  std::size_t bytes = 0;
  while (!waiting_.empty() && batch.size() < most) {
    BatchJob& next = *waiting_.front();
    // Stops at the first job that does not fit rather than looking past it, which keeps arrival
    // order: with 10 bytes and jobs of 4, 4 and 4, two go.
    if (!batch.empty() && (next.group != group || bytes + next.bytes > bounds_.bytes)) break;
    bytes += next.bytes;
    next.state = JobState::Sent;
    batch.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  sent_ += batch.size();
  // What waits beyond this request goes beside it, in a free place
  taken.start_another = !waiting_.empty() && start_ordinary();
  return taken;
}

std::size_t BatchQueue::put_back(Batch& sent) {
  // Counts the whole request, so this must precede the erase below.
  sent_ -= std::min(sent_, sent.size());
  if (std::ranges::none_of(sent, going_alone)) return 0;
  const auto answered = [](const std::shared_ptr<BatchJob>& job) { return !going_alone(job); };
  const auto again = std::ranges::stable_partition(sent, answered).begin();
  const auto count = static_cast<std::size_t>(sent.end() - again);
  alone_.insert(alone_.begin(), std::make_move_iterator(again),
                std::make_move_iterator(sent.end()));
  sent.erase(again, sent.end());
  const std::size_t busy = in_flight_.ordinary + in_flight_.alone;
  const std::size_t free = busy < bounds_.alone_requests ? bounds_.alone_requests - busy : 0;
  // At least one job goes again here, so count - 1 cannot wrap. With 3 places, 1 busy and 3 jobs
  // going again, 2 are free and 2 start; the third job takes the place of `sent`.
  const std::size_t starts = std::min(count - 1, free);
  in_flight_.alone += starts;
  return starts;
}

void BatchQueue::answered(Time sent, Time now) {
  slow_ = bounds_.slow_answer.count() > 0 && now - sent >= bounds_.slow_answer;
}

void BatchQueue::expect(std::size_t jobs, Time now) {
  if (bounds_.gather_per_job.count() <= 0 || jobs == 0) return;
  if (now >= window_end_) expected_ = 0;
  expected_ = std::min(expected_ + jobs, kBatchPuts * bounds_.requests);
  window_end_ = now + bounds_.gather_per_job * (std::min(expected_, kBatchPuts) + kGatherSlack);
}

BatchQueue::Go BatchQueue::window_ended(Time now) {
  Go go;
  // wake_asked_ stays set, so that a push before the new end does not ask for a second wake-up.
  if (expected_ > 0 && now < window_end_) {
    go.wake_at = window_end_;
    return go;
  }
  wake_asked_ = false;
  expected_ = 0;
  if (waiting_.empty()) return go;
  go.requests = start_ordinary() ? 1 : 0;
  return go;
}

// A job already sent is in neither queue, so it yields null and sent_ is untouched. A request
// started for a removed job may find nothing and give its place back.
std::shared_ptr<BatchJob> BatchQueue::remove(const BatchJob* job) {
  for (auto* queue : {&waiting_, &alone_}) {
    auto it = std::ranges::find(*queue, job, &std::shared_ptr<BatchJob>::get);
    if (it == queue->end()) continue;
    std::shared_ptr<BatchJob> removed = std::move(*it);
    queue->erase(it);
    removed->state = JobState::Done;
    return removed;
  }
  return nullptr;
}

// Places in flight and sent_ stay as they are, since requests under way still report through
// put_back and take. Job states are not changed either.
BatchQueue::Batch BatchQueue::clear() {
  Batch out;
  for (auto* queue : {&alone_, &waiting_}) {
    out.insert(out.end(), std::make_move_iterator(queue->begin()),
               std::make_move_iterator(queue->end()));
    queue->clear();
  }
  return out;
}

std::size_t BatchQueue::share() const {
  if (bounds_.share == 0) return batch_puts();
  const std::size_t jobs = waiting_.size() + sent_ + expected_;
  // With a share of 4 and 4 requests, 11 jobs give 11 / 4 = 2 requests of 6, rounded up so that
  // two carry them all; 7 jobs give one of 7. The lower bound of 1 avoids a division by zero.
  const std::size_t split = std::clamp<std::size_t>(jobs / bounds_.share, 1, requests());
  return std::clamp<std::size_t>((jobs + split - 1) / split, 1, batch_puts());
}

// Not a pure query: past the window it also drops the jobs still expected, so a late wake-up does
// not delay what waits.
bool BatchQueue::holds_back(Time now, std::optional<Time>& wake_at) {
  if (expected_ == 0 || waiting_.size() >= share()) return false;
  if (now >= window_end_) {
    expected_ = 0;
    return false;
  }
  if (!waiting_.empty() && !wake_asked_) {
    wake_asked_ = true;
    wake_at = window_end_;
  }
  return true;
}

bool BatchQueue::start_ordinary() {
  if (starting_ || in_flight_.ordinary >= requests()) return false;
  ++in_flight_.ordinary;
  // Stays set until the next ordinary take, so that jobs pushed in between join that request
  // instead of each starting one.
  starting_ = true;
  return true;
}

}  // namespace ormix::plugin
