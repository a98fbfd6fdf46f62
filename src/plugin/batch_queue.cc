// The queue of one step of the puts: which jobs the next request takes, the places of the
// requests, and the gathering window.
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
  waiting_.push_back(std::move(job));
  if (expected_ > 0) --expected_;
  Go go;
  if (starting_ || in_flight_.ordinary >= bounds_.requests || holds_back(now, go.wake_at)) {
    return go;
  }
  ++in_flight_.ordinary;
  starting_ = true;
  go.requests = 1;
  return go;
}

BatchQueue::Taken BatchQueue::take(Lane lane, Time now) {
  Taken taken;
  if (lane == Lane::Ordinary) {
    starting_ = false;
    if (holds_back(now, taken.wake_at)) {
      --in_flight_.ordinary;
      return taken;
    }
  }
  const bool first_alone = !waiting_.empty() && going_alone(waiting_.front());
  if (waiting_.empty() || (lane == Lane::Alone && !first_alone)) {
    --in_flight_.of(lane);
    return taken;
  }
  Batch& batch = taken.jobs;
  const int group = waiting_.front()->group;
  std::size_t bytes = 0;
  while (!waiting_.empty() && batch.size() < kBatchPuts) {
    BatchJob& next = *waiting_.front();
    if (!batch.empty() && (first_alone || going_alone(waiting_.front()) || next.group != group ||
                           bytes + next.bytes > bounds_.bytes)) {
      break;
    }
    bytes += next.bytes;
    next.state = JobState::Sent;
    batch.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return taken;
}

std::size_t BatchQueue::put_back(Batch& sent) {
  if (std::ranges::none_of(sent, going_alone)) return 0;
  const auto answered = [](const std::shared_ptr<BatchJob>& job) { return !going_alone(job); };
  const auto again = std::ranges::stable_partition(sent, answered).begin();
  const auto count = static_cast<std::size_t>(sent.end() - again);
  waiting_.insert(waiting_.begin(), std::make_move_iterator(again),
                  std::make_move_iterator(sent.end()));
  sent.erase(again, sent.end());
  const std::size_t busy = in_flight_.ordinary + in_flight_.alone;
  const std::size_t free = busy < bounds_.alone_requests ? bounds_.alone_requests - busy : 0;
  const std::size_t starts = std::min(count - 1, free);
  in_flight_.alone += starts;
  return starts;
}

void BatchQueue::expect(std::size_t jobs, Time now) {
  if (bounds_.gather_per_job.count() <= 0 || jobs == 0) return;
  if (now >= window_end_) expected_ = 0;
  expected_ = std::min(expected_ + jobs, kBatchPuts);
  window_end_ = now + bounds_.gather_per_job * (expected_ + kGatherSlack);
}

BatchQueue::Go BatchQueue::window_ended(Time now) {
  Go go;
  if (expected_ > 0 && now < window_end_) {
    go.wake_at = window_end_;
    return go;
  }
  wake_asked_ = false;
  expected_ = 0;
  if (waiting_.empty() || starting_ || in_flight_.ordinary >= bounds_.requests) return go;
  ++in_flight_.ordinary;
  starting_ = true;
  go.requests = 1;
  return go;
}

std::shared_ptr<BatchJob> BatchQueue::remove(const BatchJob* job) {
  auto it = std::ranges::find(waiting_, job, &std::shared_ptr<BatchJob>::get);
  if (it == waiting_.end()) return nullptr;
  std::shared_ptr<BatchJob> removed = std::move(*it);
  waiting_.erase(it);
  removed->state = JobState::Done;
  return removed;
}

BatchQueue::Batch BatchQueue::clear() {
  Batch out(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  return out;
}

bool BatchQueue::holds_back(Time now, std::optional<Time>& wake_at) {
  if (expected_ == 0 || waiting_.size() >= kBatchPuts) return false;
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

}  // namespace ormix::plugin
