// The timer service: timed events (an action due at an instant of the monotonic clock, run
// once) run one at a time by one background task per Timer. Each storage owns a Timer for its
// deferred measurement drops.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ormix {

// The action of a timed event. The timer calls `run` on its own task, one action at a time,
// and waits until the returned operation completes; an action's failures are its own business
// and the timer never sees them (an exception leaving `run` is swallowed).
//
// When the Timer is destroyed while an action runs, the action is abandoned at the wait it is
// suspended in: Asio resumes that wait with boost::asio::error::operation_aborted (or throws
// it, for a wait made with use_awaitable), and every further co_await of the action throws
// operation_aborted. An action should therefore stop after a wait once
//   (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
//       boost::asio::cancellation_type::none
// (take the state into a variable first: g++ 12 can miscompile a co_await inside an if
// condition). The timer itself runs no further event after that.
class Timed {
 public:
  virtual ~Timed() = default;

  // Performs the action. Called with exclusive access to the object.
  virtual boost::asio::awaitable<void> run() = 0;
};

// One event of a timer: an action due at `when`, run once. Copies share the action.
struct TimedEvent {
  // When the event is due.
  std::chrono::steady_clock::time_point when;
  // The action.
  std::shared_ptr<Timed> event;

  // A one-shot event due at `when`.
  static TimedEvent once(std::chrono::steady_clock::time_point when, std::shared_ptr<Timed> action);
};

// How many new events may wait in a Timer's channel for its task to take them.
inline constexpr std::size_t TIMER_EVENTS_CHANNEL_SIZE = 1;

// The channels and shutdown flag that a Timer shares with its task; defined in timer.cc.
struct TimerState;

// Runs timed events on one background task: the task keeps the pending events ordered by
// `when` and runs each due event's action to completion before looking at the next one, so a
// long action delays every later event of the same Timer. New events reach the task through a
// channel that holds TIMER_EVENTS_CHANNEL_SIZE events.
//
// Thread-safety: add_async may be called from any thread, concurrently. The Timer may be
// destroyed from any thread, including a thread of its executor, while add_async operations
// are pending (they then complete without effect).
class Timer {
 public:
  // Starts the task on a strand of `executor`. The executor must outlive the task, which ends
  // soon after the Timer is destroyed.
  explicit Timer(boost::asio::any_io_executor executor);

  // Stops the task without waiting for it: pending events are discarded without running, and
  // an action that is running is abandoned at its current wait (see Timed). Never blocks.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Hands `event` to the task. Completes once the channel has taken the event, waiting while
  // the channel is full (that is, while the task runs an action and one event already waits).
  // When the task has ended, or the Timer is destroyed meanwhile, the event is dropped
  // silently. Never throws, also when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> add_async(TimedEvent event);

 private:
  // Shared with the task, which keeps it alive for as long as it runs.
  std::shared_ptr<TimerState> state_;
};

}  // namespace ormix
