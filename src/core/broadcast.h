#pragma once
// A bounded in-memory history with live followers: the log hub, the app log, the audit trail
// and the live events keep theirs in one.
//
// `push` keeps the newest `keep` items, numbered from 1 in arrival order, and wakes followers.
// With a byte budget the ring also holds no more than `max_bytes` of items (as the caller
// weighs them at push): the oldest go first, though the newest item always stays.
// A follower (`Receiver`) reads items in order; one that falls more than `lag_capacity` items
// behind the newest loses the oldest and is told how many it missed, so a slow reader never
// holds the writers back. Pushing never blocks beyond a short lock.
//
// Thread safety: all members may be called from any thread. A Receiver is used by one reader
// at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace talvik::core {

template <class T>
class Broadcast {
  struct State;

 public:
  struct Entry {
    std::uint64_t seq;
    T item;
  };

  // The outcome of one read: an item, a count of lost items, or nothing yet.
  struct Next {
    std::optional<Entry> entry;
    std::uint64_t lagged = 0;  // > 0: this many items were lost before the next one
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() { reset_notify(); }

    // Non-blocking read.
    Next try_next() {
      std::lock_guard lock(state_->mu);
      return take_locked();
    }

    // Waits up to `timeout` for the next item (or a lag report).
    Next next_for(std::chrono::milliseconds timeout) {
      std::unique_lock lock(state_->mu);
      state_->cv.wait_for(lock, timeout, [&] { return cursor_ <= state_->newest; });
      return take_locked();
    }

    // Called (without locks held) after every push until the receiver goes away; for
    // readers on an event loop that want to be woken rather than poll.
    void set_notify(std::function<void()> fn) {
      reset_notify();
      std::lock_guard lock(state_->mu);
      notify_ = state_->notifiers.insert(state_->notifiers.end(),
                                         std::make_shared<std::function<void()>>(std::move(fn)));
      has_notify_ = true;
    }

    std::uint64_t cursor() const noexcept { return cursor_; }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t cursor)
        : state_(std::move(state)), cursor_(cursor) {}

    Next take_locked() {
      Next out;
      if (cursor_ > state_->newest) return out;
      std::uint64_t oldest = state_->oldest_for_followers();
      if (cursor_ < oldest) {
        out.lagged = oldest - cursor_;
        cursor_ = oldest;
        return out;
      }
      out.entry = Entry{cursor_, state_->at(cursor_)};
      ++cursor_;
      return out;
    }

    void reset_notify() {
      if (!has_notify_ || !state_) return;
      std::lock_guard lock(state_->mu);
      state_->notifiers.erase(notify_);
      has_notify_ = false;
    }

    std::shared_ptr<State> state_;
    std::uint64_t cursor_ = 1;
    typename std::list<std::shared_ptr<std::function<void()>>>::iterator notify_{};
    bool has_notify_ = false;
  };

  // `max_bytes` 0: bounded by count only.
  Broadcast(std::size_t keep, std::size_t lag_capacity, std::size_t max_bytes = 0)
      : state_(std::make_shared<State>(keep, lag_capacity, max_bytes)) {}

  // Appends an item that weighs `bytes` and returns its sequence number.
  std::uint64_t push(T item, std::size_t bytes = 0) {
    std::vector<std::shared_ptr<std::function<void()>>> to_wake;
    std::uint64_t seq;
    {
      std::lock_guard lock(state_->mu);
      seq = ++state_->newest;
      state_->items.push_back(std::move(item));
      state_->weights.push_back(bytes);
      state_->bytes += bytes;
      while (state_->items.size() > state_->ring_size() ||
             (state_->max_bytes > 0 && state_->bytes > state_->max_bytes &&
              state_->items.size() > 1)) {
        state_->bytes -= state_->weights.front();
        state_->weights.pop_front();
        state_->items.pop_front();
      }
      if (state_->notifiers.size() > 0) {
        to_wake.assign(state_->notifiers.begin(), state_->notifiers.end());
      }
    }
    state_->cv.notify_all();
    for (const auto& fn : to_wake) (*fn)();
    return seq;
  }

  // The kept items, oldest first.
  std::vector<Entry> recent() const { return since(0); }

  // The kept items with a sequence number above `seq`, oldest first, limited to the newest
  // `keep`.
  std::vector<Entry> since(std::uint64_t seq) const {
    std::lock_guard lock(state_->mu);
    std::vector<Entry> out;
    std::uint64_t from = state_->first_after(seq);
    if (state_->newest >= from) out.reserve(state_->newest - from + 1);
    for (std::uint64_t s = from; s <= state_->newest; ++s) out.push_back({s, state_->at(s)});
    return out;
  }

  // A follower that receives every item pushed after this call.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mu);
    return Receiver(state_, state_->newest + 1);
  }

  // A follower that starts after `seq` (replaying what is still kept first). A `seq` above
  // the newest number was handed out before the process restarted (numbers start at 1 again):
  // such a follower is replayed everything kept, not made to wait until the count passes it.
  Receiver subscribe_after(std::uint64_t seq) const {
    std::lock_guard lock(state_->mu);
    return Receiver(state_, state_->first_after(seq));
  }

  std::uint64_t newest() const {
    std::lock_guard lock(state_->mu);
    return state_->newest;
  }

  // What the stored items weigh together.
  std::size_t bytes() const {
    std::lock_guard lock(state_->mu);
    return state_->bytes;
  }

 private:
  struct State {
    State(std::size_t k, std::size_t lag, std::size_t max_b)
        : keep(k), lag_capacity(lag), max_bytes(max_b) {}
    std::size_t ring_size() const { return std::max(keep, lag_capacity); }
    std::uint64_t first_kept() const {
      return newest - std::min<std::uint64_t>(newest, std::min(keep, items.size())) + 1;
    }
    std::uint64_t first_stored() const { return newest - items.size() + 1; }
    // The first number to read after `seq`, by the rule of `subscribe_after`.
    std::uint64_t first_after(std::uint64_t seq) const {
      return seq > newest ? first_kept() : std::max(seq + 1, first_kept());
    }
    std::uint64_t oldest_for_followers() const {
      std::uint64_t by_lag = newest >= lag_capacity ? newest - lag_capacity + 1 : 1;
      return std::max(by_lag, first_stored());
    }
    const T& at(std::uint64_t seq) const { return items[seq - first_stored()]; }

    mutable std::mutex mu;
    std::condition_variable cv;
    std::size_t keep;
    std::size_t lag_capacity;
    std::size_t max_bytes;
    std::deque<T> items;
    std::deque<std::size_t> weights;  // of `items`, in the same order
    std::size_t bytes = 0;
    std::uint64_t newest = 0;
    std::list<std::shared_ptr<std::function<void()>>> notifiers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace talvik::core
