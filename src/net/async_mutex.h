#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine instead of
// blocking a thread, so it may be held across an await (a token request, a
// WebSocket write).
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes out of
//   scope
//
// Constructed with `permits` above one it is a counting semaphore: that many
// holders at once, which bounds how many tasks run a section concurrently.
//
// Waiters are served in arrival order. Thread safety: every member may be
// called from any thread. A waiter resumes on its own coroutine's executor.
// Waiting is not cancellable; a waiter whose executor is gone before the lock
// reaches it is simply dropped.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <utility>

namespace talvik::net {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const noexcept { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(std::size_t permits) : free_(permits == 0 ? 1 : permits) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the mutex (a permit) is ours.
  asio::awaitable<Guard> lock();
  // Takes the mutex (a permit) when it is free; never suspends.
  bool try_lock();
  // Hands the mutex (the permit) to the next waiter, or frees it.
  void unlock();
  // Tasks waiting in `lock`.
  std::size_t waiting();

 private:
  std::mutex mu_;
  std::size_t free_ = 1;  // permits not held
  struct Waiter {
    asio::any_io_executor executor;  // where the waiting coroutine resumes
    asio::any_completion_handler<void()> handler;
  };
  std::deque<Waiter> waiters_;
};

}  // namespace talvik::net
