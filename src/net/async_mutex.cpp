#include "net/async_mutex.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace talvik::net {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (try_lock()) co_return Guard(this);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Named, not written inline in the co_await: GCC 12 destroys a capturing
  // lambda temporary of a co_await expression twice.
  auto initiation = [this, ex](auto handler) {
    std::unique_lock lk(mu_);
    if (free_ > 0) {
      // Freed between try_lock and here: take it, but still complete through
      // the executor rather than inside the initiation.
      --free_;
      lk.unlock();
      asio::post(ex, std::move(handler));
      return;
    }
    waiters_.push_back(Waiter{ex, std::move(handler)});
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation,
                                                                       asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::unique_lock lk(mu_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  // Ownership passes straight to the next waiter, so a newcomer cannot overtake
  // it.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lk.unlock();
  asio::post(next.executor, [h = std::move(next.handler)]() mutable { std::move(h)(); });
}

}  // namespace talvik::net
