#include "net/blocking.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "core/testing/matchers.h"
#include "core/thread_role.h"
#include "net/io_runner.h"

namespace talvik::net {
namespace {

using core::testing::HasError;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(BlockingWork, EachLaneRunsOnItsOwnMarkedThreadsAndResumesTheCaller) {
  // The I/O context outlives the lanes: a lane's thread may still be posting its completion
  // when the caller has already resumed.
  IoRunner io(1, "test-io");
  BlockingWork pools;
  struct Seen {
    std::string name;
    core::ThreadRole role;
  };
  auto where = [] { return Seen{thread_name(), core::this_thread_role()}; };
  auto task = [&]() -> asio::awaitable<std::vector<Seen>> {
    std::vector<Seen> out;
    out.push_back(co_await on_store_call(pools, where));
    out.push_back(co_await run_on(pools.maintenance(), where));
    auto worked = co_await on_worker(pools, where);
    out.push_back(worked.value());
    out.push_back(where());  // back on the caller's thread
    co_return out;
  };
  auto seen = io.run(task());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, "talvik-store");
  EXPECT_EQ(seen[0].role, core::ThreadRole::kStore);
  EXPECT_EQ(seen[1].name, "talvik-maint");
  EXPECT_EQ(seen[1].role, core::ThreadRole::kMaintenance);
  EXPECT_EQ(seen[2].name, "talvik-work");
  EXPECT_EQ(seen[2].role, core::ThreadRole::kWorker);
  EXPECT_EQ(seen[3].name, "test-io");
}

TEST(BlockingWork, EscapedExceptionsReachTheCaller) {
  IoRunner io(1);
  BlockingWork pools;
  auto worker_throws = []() -> int { throw std::runtime_error("app said no"); };
  auto worked = io.run(on_worker(pools, worker_throws));
  ASSERT_FALSE(worked);
  EXPECT_THAT(worked, HasError(ErrorCode::kInternal, "app said no"));

  auto store_throws = []() -> int { throw std::runtime_error("disk"); };
  EXPECT_THROW(io.run(on_store_call(pools, store_throws)), std::runtime_error);
}

// A call that never returns (a stuck app) must not hold up the exit for longer than the grace;
// queued work that can finish does.
TEST(BlockingWork, JoinFinishesQueuedWorkAndLeavesAStuckCallBehind) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<int> finished{0};
  {
    BlockingWork pools({.store = 1, .worker = 1, .maintenance = 1});
    std::promise<void> entered;
    asio::post(pools.worker(), [&entered, released] {
      entered.set_value();
      released.wait();
    });
    entered.get_future().wait();
    for (int i = 0; i < 3; ++i) asio::post(pools.store(), [&finished] { ++finished; });
    pools.join(std::chrono::milliseconds(100));
    EXPECT_EQ(finished.load(), 3);
  }
  release->set_value();  // the thread left behind ends on its own lane's state
}

}  // namespace
}  // namespace talvik::net
