#include "net/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <vector>

#include "core/testing/eventually.h"
#include "net/io_runner.h"

namespace talvik::net {
namespace {

// Many coroutines on several threads each hold the mutex across a timer wait;
// if two were ever inside at once, `inside` would show it.
TEST(AsyncMutex, ExcludesAcrossSuspensionOnManyThreads) {
  IoRunner io(4);
  AsyncMutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 64;
  auto task = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      auto g = co_await mu.lock();
      if (inside.fetch_add(1) != 0) ++overlaps;
      asio::steady_timer t(ex, std::chrono::microseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      inside.fetch_sub(1);
    }
    ++done;
  };
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(asio::make_strand(io.executor()), task(), asio::detached);
  }
  EXPECT_TRUE(core::testing::eventually([&] { return done.load() >= kTasks; }));
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  // A single thread lets the waiters share `order` without a lock.
  IoRunner io(1);
  AsyncMutex mu;
  std::vector<int> order;
  std::atomic<int> finished{0};
  auto waiter = [&](int i) -> asio::awaitable<void> {
    auto g = co_await mu.lock();
    order.push_back(i);
    ++finished;
  };
  io.run([&]() -> asio::awaitable<void> {
    auto first = co_await mu.lock();
    for (int i = 0; i < 5; ++i) asio::co_spawn(io.executor(), waiter(i), asio::detached);
    // Let every waiter queue up before the holder lets go.
    asio::steady_timer t(io.executor(), std::chrono::milliseconds(20));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(mu.try_lock());
    first.release();
    // Keeps this coroutine running until the waiters finish, since they use the locals of this
    // test by reference.
    while (finished.load() < 5) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace talvik::net
