// The timer task: an event loop over a queue ordered by due time, fed through a one-place
// channel, and a stop wait beside it that ends the task when the Timer is destroyed.
#include "model/timer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/log.h"

namespace ormix {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The task never waits in a receive on the event channel: it takes events with try_receive
// and sleeps on `wake`, which every send cuts short. (With Boost 1.81, a receive that is
// cancelled while it waits, as a wait for "an event or the due time, whichever comes first"
// must cancel one of them, leaves the channel unable to hold an event until the next receive:
// a sender would then wait for the task to finish its running action.)
struct TimerState : std::enable_shared_from_this<TimerState> {
  using EventChannel = net::experimental::concurrent_channel<void(error_code, TimedEvent)>;
  using StopChannel = net::experimental::concurrent_channel<void(error_code)>;

  // `executor` is the task's strand.
  explicit TimerState(const net::any_io_executor& executor)
      : events(executor, TIMER_EVENTS_CHANNEL_SIZE), stop(executor, 1), wake(executor) {}

  // Sends `event` on the event channel and wakes the task; `handler` completes once the
  // channel has taken the event, or soon with channel_closed when the timer is shut.
  template <class Handler>
  void send(TimedEvent event, Handler handler) {
    std::lock_guard lock(mutex);
    if (closed.load()) {
      auto executor = net::get_associated_executor(handler, events.get_executor());
      net::post(executor, net::append(std::move(handler),
                                      error_code(net::experimental::error::channel_closed)));
      return;
    }
    events.async_send(error_code(), std::move(event), std::move(handler));
    // On the task's strand, the wake-up comes either before the task's last look at the
    // channel ahead of a sleep, or during that sleep, which it ends.
    net::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
  }

  // Closes both channels: the task ends, senders waiting for room complete, and later sends
  // complete at once. Idempotent; safe from any thread; completes no handler inline.
  void shut() noexcept {
    std::lock_guard lock(mutex);
    if (closed.exchange(true)) return;
    stop.close();
    // Closing alone leaves senders that wait for room pending for ever: cancel them first.
    // Holding the mutex keeps new senders from slipping in between.
    events.cancel();
    events.close();
  }

  // Serialises the start of every send with shut().
  std::mutex mutex;
  // Set once by shut(); the task runs no further action once it is set.
  std::atomic<bool> closed{false};
  // New events for the task.
  EventChannel events;
  // Closed to stop the task; nothing is ever sent on it.
  StopChannel stop;
  // The task's sleep until the earliest event is due; touched on the task's strand only.
  net::steady_timer wake;
};

namespace {

// Orders the queue so that its top is the earliest event.
struct LaterFirst {
  bool operator()(const TimedEvent& a, const TimedEvent& b) const { return a.when > b.when; }
};
using EventQueue = std::priority_queue<TimedEvent, std::vector<TimedEvent>, LaterFirst>;

void log_dropped() { log::timer().trace("Timer has been dropped. Unable to run timed events."); }

// Takes new events from the channel and runs due events one at a time, until the timer is
// shut or the coroutine is cancelled.
net::awaitable<void> event_loop(std::shared_ptr<TimerState> state) {
  const net::cancellation_state cancellation = co_await net::this_coro::cancellation_state;
  const auto stopping = [&] {
    return state->closed.load() || cancellation.cancelled() != net::cancellation_type::none;
  };
  EventQueue queue;

  while (!stopping()) {
    // A new event already waiting in the channel goes before a due one; it may be the new
    // earliest.
    const bool received = state->events.try_receive([&](error_code ec, TimedEvent event) {
      if (!ec) queue.push(std::move(event));
    });
    if (received) continue;

    // Otherwise sleep until the earliest event falls due, or, with none pending, until a new
    // event comes. A send ends the sleep early, and so does the timer's shutting.
    if (queue.empty() || queue.top().when > Clock::now()) {
      state->wake.expires_at(queue.empty() ? Clock::time_point::max() : queue.top().when);
      co_await state->wake.async_wait(net::as_tuple(net::use_awaitable));
      if (state->closed.load()) {
        log_dropped();
        co_return;
      }
      continue;
    }

    // The earliest event is due: run it, once.
    TimedEvent due = queue.top();
    queue.pop();
    if (!due.event) continue;
    if (stopping()) co_return;
    try {
      co_await due.event->run();
    } catch (...) {
      // The action's failures are its own; an abandoned action ends here too.
    }
  }
}

// Completes when the stop channel delivers a message or closes, or when cancelled.
net::awaitable<void> stop_wait(std::shared_ptr<TimerState> state) {
  co_await state->stop.async_receive(net::as_tuple(net::use_awaitable));
}

// The task of one Timer: the event loop until the stop wait or the loop itself ends.
net::awaitable<void> timer_task(std::shared_ptr<TimerState> state) {
  using namespace net::experimental::awaitable_operators;
  try {
    // Ending either branch cancels the other.
    co_await (stop_wait(state) || event_loop(state));
  } catch (...) {
    // Nothing to report to; the task ends all the same.
  }
  // Senders waiting for room, and later ones, complete without effect from now on.
  state->shut();
  try {
    log::timer().trace("A - Timer task no longer running...");
  } catch (...) {
  }
}

// Hands `event` to the task of `state`; a failed send (the task has ended) drops it.
net::awaitable<void> send_event(std::shared_ptr<TimerState> state, TimedEvent event) {
  if (!state) co_return;
  try {
    co_await net::async_initiate<const net::as_tuple_t<net::use_awaitable_t<>>&, void(error_code)>(
        [](auto handler, std::shared_ptr<TimerState> state, TimedEvent event) {
          state->send(std::move(event), std::move(handler));
        },
        net::as_tuple(net::use_awaitable), state, std::move(event));
  } catch (...) {
    // The awaiting coroutine was cancelled, or memory ran out: the event is dropped.
  }
}

}  // namespace

TimedEvent TimedEvent::once(Clock::time_point when, std::shared_ptr<Timed> action) {
  return TimedEvent{when, std::move(action)};
}

Timer::Timer(net::any_io_executor executor) {
  try {
    // The task's coroutines, and the cancellation passed between them, share one strand.
    net::any_io_executor strand = net::make_strand(executor);
    state_ = std::make_shared<TimerState>(strand);
    net::co_spawn(strand, timer_task(state_), net::detached);
  } catch (...) {
    // Without a task, add_async drops every event.
    if (state_) state_->shut();
  }
}

Timer::~Timer() {
  if (state_) state_->shut();
}

net::awaitable<void> Timer::add_async(TimedEvent event) {
  // Not a coroutine itself: the returned operation holds the state, never this Timer.
  return send_event(state_, std::move(event));
}

}  // namespace ormix
