// The bounded queue between the dispatcher and an app's event threads (see host_impl.h).
#include <algorithm>
#include <utility>

#include "host/internal/host_impl.h"

namespace talvik::host {

// One lane uses the fixed ring. With more, the ring stays empty and events wait in keyed_ with
// their key, so that pop can pass over a busy one. A lane count of 0 still makes one lane.
EventQueue::EventQueue(std::size_t capacity, std::size_t lanes)
    : capacity_(capacity), ring_(lanes <= 1 ? capacity : 0) {
  for (std::size_t i = 0; i < std::max<std::size_t>(lanes, 1); ++i) {
    lanes_.push_back(std::make_unique<Lane>());
  }
  running_ = lanes_.size();
}

// The caller holds mu_ and notifies the collected lanes after releasing it. Clearing the flag here
// makes the next push choose another lane: with lanes 0 and 1 asleep, two pushes wake 0, then 1.
void EventQueue::wake_one_locked(std::vector<Lane*>& wake) {
  for (auto& lane : lanes_) {
    if (lane->sleeping) {
      lane->sleeping = false;
      wake.push_back(lane.get());
      return;
    }
  }
}

bool EventQueue::try_push(Item item, std::uint64_t key) {
  std::vector<Lane*> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (lanes_.size() == 1) {
      if (size_ == ring_.size()) return false;
      // The next free slot, wrapping round: with 4 slots, head_ 3 and size_ 2 it is (3 + 2) % 4 =
      // 1. A ring of no slots was refused as full above, so the modulo never sees 0.
      ring_[(head_ + size_) % ring_.size()] = std::move(item);
      ++size_;
      if (lanes_[0]->sleeping) {
        lanes_[0]->sleeping = false;
        wake.push_back(lanes_[0].get());
      }
    } else {
      if (keyed_.size() >= capacity_) return false;
      keyed_.emplace_back(key, std::move(item));
      // A lane woken for an event whose conversation is busy goes back to sleep; the lane that
      // finishes that conversation's event wakes the next.
      if (!busy_.contains(key)) wake_one_locked(wake);
    }
  }
  for (Lane* lane : wake) lane->ready.notify_one();
  return true;
}

// Completions do not count against capacity_, so only a closed queue refuses one. A lane index out
// of range falls back to lane 0.
bool EventQueue::push_completion(std::size_t lane, std::uint64_t id) {
  Lane* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    Lane& l = *lanes_[lane < lanes_.size() ? lane : 0];
    l.completions.push_back(id);
    if (std::exchange(l.sleeping, false)) wake = &l;
  }
  if (wake) wake->ready.notify_one();
  return true;
}

std::optional<EventQueue::Work> EventQueue::pop(std::size_t lane_index) {
  Lane& lane = *lanes_[lane_index];
  std::unique_lock lock(mu_);
  for (;;) {
    lane.sleeping = false;
    if (closed_) return std::nullopt;
    // Answers first: they free places of the in-flight limit, and the app is waiting for them.
    if (!lane.completions.empty()) {
      Work w;
      w.completion = lane.completions.front();
      lane.completions.pop_front();
      return w;
    }
    if (lanes_.size() == 1) {
      if (size_ != 0) {
        Work w;
        w.event = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return w;
      }
    } else {
      // Takes the oldest event whose key is not busy, so events of one key run one at a time and
      // in order: with A, A, B queued and A busy, B is taken. The key stays busy until the caller
      // passes it to done().
      for (auto it = keyed_.begin(); it != keyed_.end(); ++it) {
        if (busy_.contains(it->first)) continue;
        Work w;
        w.key = it->first;
        w.event = std::move(it->second);
        keyed_.erase(it);
        busy_.insert(w.key);
        return w;
      }
    }
    // Set under the same lock as the checks above, so a push either is seen by them or finds the
    // lane asleep and notifies it.
    lane.sleeping = true;
    lane.ready.wait(lock);
  }
}

void EventQueue::done(std::uint64_t key) {
  if (lanes_.size() == 1) return;
  std::vector<Lane*> wake;
  {
    std::lock_guard lock(mu_);
    busy_.erase(key);
    // One lane is enough, since only one event of this key may run at a time.
    for (const auto& [k, item] : keyed_) {
      if (k == key) {
        wake_one_locked(wake);
        break;
      }
    }
  }
  for (Lane* lane : wake) lane->ready.notify_one();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Destroys the queued events at once; work not yet popped is dropped, not drained.
    for (auto& slot : ring_) slot.reset();
    size_ = 0;
    keyed_.clear();
    for (auto& lane : lanes_) lane->completions.clear();
  }
  for (auto& lane : lanes_) lane->ready.notify_all();
  done_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool EventQueue::full() const {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  return lanes_.size() == 1 ? size_ == ring_.size() : keyed_.size() >= capacity_;
}

void EventQueue::mark_finished() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  done_.notify_all();
}

bool EventQueue::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, timeout, [&] { return finished_; });
}

bool EventQueue::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

// Shares mu_ with last_out, so either the lanes finished first and this returns false, or the last
// lane out learns that it was abandoned.
bool EventQueue::abandon() {
  std::lock_guard lock(mu_);
  if (finished_) return false;
  abandoned_ = true;
  return true;
}

bool EventQueue::last_out(bool* adopted) {
  {
    std::lock_guard lock(mu_);
    if (--running_ != 0) return false;
    *adopted = abandoned_;
    if (abandoned_) return true;
    finished_ = true;
  }
  done_.notify_all();
  return true;
}

void EventQueue::add_consumer(std::thread::id id) {
  std::lock_guard lock(mu_);
  consumers_.push_back(id);
}

bool EventQueue::is_consumer(std::thread::id id) const {
  std::lock_guard lock(mu_);
  return std::find(consumers_.begin(), consumers_.end(), id) != consumers_.end();
}

}  // namespace talvik::host
