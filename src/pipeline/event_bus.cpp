/*
 * Implements a broadcast ring whose state sits behind one mutex and is shared by the bus and its
 * receivers, so receivers can still drain after the bus is destroyed. Publishing writes a slot at
 * the tail sequence number and stamps it with the current receiver count; a receiver walks its own
 * sequence number towards the tail through `take`. Blocked threads and suspended coroutines are
 * gathered under the lock and woken after it is released. A wake-up carries no event: the woken
 * side goes back to `take` and waits again if it finds nothing.
 */
#include "pipeline/event_bus.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace talvik::pipeline {

namespace asio = boost::asio;
using boost::system::error_code;

// A waiting coroutine's completion handler. Type-erased by hand: this Asio's
// any_completion_handler recurses without end when move-assigned.
class WaitHandler {
 public:
  WaitHandler() = default;
  template <class Handler>
  explicit WaitHandler(Handler h) : impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}
  // Moves the handler out first, so it runs at most once and stays alive until the call returns.
  // The object must hold a handler: after a call or a move `impl_` is null.
  void operator()(error_code ec) {
    auto impl = std::move(impl_);
    impl->call(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(error_code ec) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void call(error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

struct EventBus::State {
  struct Slot {
    BusEvent value;
    std::size_t readers_left = 0;  // subscribers that have not read this slot yet
  };
  struct AsyncWaiter {
    std::uint64_t id;
    asio::any_io_executor executor;  // the waiting coroutine's
    WaitHandler handler;
  };

  // `cap` must be a power of two, so that `seq & mask` equals `seq % cap`: with cap 4 the mask is
  // 3 and sequence 6 lands in slot 2.
  explicit State(std::size_t cap) : slots(cap), mask(cap - 1) {}

  // Sequence numbers below this have been overwritten. With 1024 slots and tail 1030 it gives 6,
  // so 6 to 1029 are still in the ring; until the ring first fills it stays 0.
  std::uint64_t oldest_held() const { return tail > slots.size() ? tail - slots.size() : 0; }

  // Called with `mu` held.
  std::optional<BusItem> take(std::uint64_t& next) {
    if (next < tail) {
      const std::uint64_t oldest = oldest_held();
      // A lag notice uses up no slot. With next 0 and oldest 6 it reports 6 missed and moves next
      // to 6, so the following call returns event 6. The overwritten slots need no countdown,
      // because publishing reset their `readers_left`.
      if (next < oldest) {
        BusItem lag{BusItem::Kind::kLagged, nullptr, oldest - next};
        next = oldest;
        return lag;
      }
      Slot& s = slots[next & mask];
      ++next;
      BusItem item{BusItem::Kind::kEvent, nullptr, 0};
      // The last reader moves the event out, so the ring keeps no reference to it; earlier readers
      // share it by copying the pointer.
      if (--s.readers_left == 0) {
        item.event = std::move(s.value);
      } else {
        item.event = s.value;
      }
      return item;
    }
    // Tested only once nothing is left to read, so a closed bus still hands out its backlog first.
    // Later calls keep returning kClosed.
    if (closed) return BusItem{BusItem::Kind::kClosed, nullptr, 0};
    return std::nullopt;
  }

  // Collects who is waiting; called with `mu` held. The caller wakes them after unlocking, so
  // that a woken thread does not run straight into the held lock.
  struct Wake {
    bool threads = false;
    std::vector<AsyncWaiter> async;
  };
  // Empties the waiter list, so a waiter is completed once and a coroutine that finds nothing has
  // to register again.
  Wake wake_locked() { return {thread_waiters > 0, std::exchange(async_waiters, {})}; }

  // Call without `mu` held, with the result of `wake_locked`.
  void wake(Wake w) {
    if (w.threads) cv.notify_all();
    if (!w.async.empty()) complete(std::move(w.async), {});
  }

  // Posting makes the handler run through the coroutine's own executor, never inside the
  // publishing, closing or cancelling call.
  static void complete(std::vector<AsyncWaiter> waiters, error_code ec) {
    for (AsyncWaiter& w : waiters) {
      asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { h(ec); });
    }
  }

  // Guards the fields below that change. The size of `slots` and `mask` stay fixed after
  // construction, which is why `capacity()` can read without locking.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Slot> slots;
  std::size_t mask;
  std::uint64_t tail = 0;  // sequence number of the next publish
  std::size_t receivers = 0;
  // Threads now inside a `cv` wait; lets a publish skip the notify when there are none.
  std::size_t thread_waiters = 0;
  std::uint64_t next_wait_id = 1;
  std::vector<AsyncWaiter> async_waiters;
  bool closed = false;
};

namespace {

// Gives the smallest power of two not below `n`: 1000 becomes 1024, and 0 becomes 1.
std::size_t round_up_pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

EventBus::EventBus(std::size_t capacity)
    : state_(std::make_shared<State>(round_up_pow2(capacity))) {}

EventBus::~EventBus() { close(); }

std::size_t EventBus::capacity() const noexcept { return state_->slots.size(); }

std::size_t EventBus::publish(BusEvent event) {
  BusEvent evicted;  // released outside the lock
  State::Wake waiters;
  std::size_t receivers;
  {
    std::lock_guard lock(state_->mu);
    receivers = state_->receivers;
    if (receivers == 0 || state_->closed) return 0;
    State::Slot& s = state_->slots[state_->tail & state_->mask];
    // If some receiver had not read the old event, this drops the ring's reference to it; that
    // receiver will see a lag notice.
    evicted = std::exchange(s.value, std::move(event));
    // Matches the receivers that will count this slot down: subscribing and leaving change
    // `receivers` under the same lock.
    s.readers_left = receivers;
    ++state_->tail;
    waiters = state_->wake_locked();
  }
  state_->wake(std::move(waiters));
  return receivers;
}

// Starting at the current tail and raising the count under one lock means the new receiver is
// counted in exactly those slots it can read.
EventReceiver EventBus::subscribe() {
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
  return EventReceiver(state_, state_->tail);
}

std::size_t EventBus::receiver_count() const {
  std::lock_guard lock(state_->mu);
  return state_->receivers;
}

void EventBus::close() {
  State::Wake waiters;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    waiters = state_->wake_locked();
  }
  state_->wake(std::move(waiters));
}

EventReceiver::EventReceiver(std::shared_ptr<EventBus::State> state, std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

// Leaves `other` with a null state, so its destructor does nothing and the subscriber count stays
// the same.
EventReceiver::EventReceiver(EventReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    // Gives up the old subscription first, or its unread slots would never count down to zero.
    release();
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() {
  if (!state_) return;
  std::vector<BusEvent> released;  // destroyed outside the lock
  {
    std::lock_guard lock(state_->mu);
    --state_->receivers;
    // This receiver no longer holds the events it has not read.
    for (std::uint64_t seq = std::max(next_, state_->oldest_held()); seq < state_->tail; ++seq) {
      // Starting at the oldest held sequence matters: an overwritten slot now belongs to a newer
      // event and must not be counted down twice. With 4 slots, next 0 and tail 6, the loop visits
      // 2 to 5.
      auto& s = state_->slots[seq & state_->mask];
      if (--s.readers_left == 0 && s.value) released.push_back(std::move(s.value));
    }
  }
  state_.reset();
}

std::optional<BusItem> EventReceiver::try_recv() {
  std::lock_guard lock(state_->mu);
  return state_->take(next_);
}

BusItem EventReceiver::recv() {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (auto item = state_->take(next_)) return std::move(*item);
    // Changed only under the lock, which the wait releases atomically, so a publisher that gets in
    // sees the raised count and notifies. The loop absorbs spurious wake-ups.
    ++state_->thread_waiters;
    state_->cv.wait(lock);
    --state_->thread_waiters;
  }
}

std::optional<BusItem> EventReceiver::recv_for(std::chrono::milliseconds timeout) {
  // A fixed deadline keeps early wake-ups from extending the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (auto item = state_->take(next_)) return item;
    ++state_->thread_waiters;
    const auto st = state_->cv.wait_until(lock, deadline);
    --state_->thread_waiters;
    // Looks once more, since an event may have arrived just as the time ran out.
    if (st == std::cv_status::timeout) return state_->take(next_);
  }
}

asio::awaitable<BusItem> EventReceiver::async_recv() {
  for (;;) {
    if (auto item = try_recv()) co_return std::move(*item);
    // Registers a waiter unless something arrived in between; the check and the registration
    // happen under one lock, so no publish can slip between them unnoticed.
    auto initiation = [this](auto handler) {
      std::shared_ptr<EventBus::State> state = state_;
      // Executor and cancellation slot must be read from the handler before it is moved into the
      // waiter.
      asio::any_io_executor executor = asio::get_associated_executor(handler);
      std::unique_lock lock(state->mu);
      if (next_ < state->tail || state->closed) {
        lock.unlock();
        std::vector<EventBus::State::AsyncWaiter> now;
        now.push_back({0, std::move(executor), WaitHandler(std::move(handler))});
        EventBus::State::complete(std::move(now), {});
        return;
      }
      const std::uint64_t id = state->next_wait_id++;
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        // Finds the waiter by id, because a publish may already have taken it off the list; then
        // nothing matches and the cancellation has no effect here. The captured `state` keeps the
        // mutex and list alive for this callback.
        slot.assign([state, id](asio::cancellation_type) {
          std::vector<EventBus::State::AsyncWaiter> cancelled;
          {
            std::lock_guard guard(state->mu);
            auto& ws = state->async_waiters;
            for (auto it = ws.begin(); it != ws.end(); ++it) {
              if (it->id == id) {
                cancelled.push_back(std::move(*it));
                ws.erase(it);
                break;
              }
            }
          }
          EventBus::State::complete(std::move(cancelled), asio::error::operation_aborted);
        });
      }
      state->async_waiters.push_back({id, std::move(executor), WaitHandler(std::move(handler))});
    };
    // `as_tuple` delivers the error as a value, so cancellation becomes a kCancelled item instead
    // of an exception. On success the loop retries `try_recv`.
    auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                              void(error_code)>(
        std::move(initiation), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return BusItem{BusItem::Kind::kCancelled, nullptr, 0};
  }
}

}  // namespace talvik::pipeline
