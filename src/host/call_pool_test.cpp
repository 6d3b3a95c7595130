#include "host/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/testing/eventually.h"
#include "core/testing/matchers.h"

namespace talvik::host {
namespace {

using core::testing::HasError;

using namespace std::chrono_literals;

// Work that blocks until the gate opens, the way app code that never returns does. Shared with
// the work, which may outlive the test's scope on a pool thread.
struct Gate : std::enable_shared_from_this<Gate> {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};

  CallPool::Work hang() {
    return [self = shared_from_this()]() -> Result<std::string> {
      self->entered.fetch_add(1);
      std::unique_lock lock(self->mu);
      self->cv.wait(lock, [&] { return self->open; });
      return std::string("late");
    };
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

CallPool::Work answer(std::string text) {
  return [text]() -> Result<std::string> { return text; };
}

using core::testing::eventually;

TEST(CallPool, HungCallsTimeOutAndHoldOnlyTheirOwnAppsPlaces) {
  auto gate_ptr = std::make_shared<Gate>();
  Gate& gate = *gate_ptr;
  CallPool pool({.per_app = 2, .queue_per_app = 1});

  // Two calls that never return: each caller is answered with a timeout and goes on.
  for (int i = 0; i < 2; ++i) {
    auto r = pool.call("stuck", 50ms, gate.hang());
    ASSERT_FALSE(r);
    EXPECT_THAT(r,
                HasError(ErrorCode::kDeadlineExceeded, "应用 stuck 调用超时（50 毫秒内未返回）"));
  }
  EXPECT_EQ(gate.entered.load(), 2);
  EXPECT_EQ(pool.running("stuck"), 2u);

  // Both of the app's places are taken: the next call waits in its queue, times out there and
  // never runs.
  std::atomic<bool> ran{false};
  auto queued = pool.call("stuck", 50ms, [&]() -> Result<std::string> {
    ran = true;
    return std::string("x");
  });
  ASSERT_FALSE(queued);
  EXPECT_THAT(queued, HasError(ErrorCode::kDeadlineExceeded));

  // With its one queue place taken, a further call is refused at once.
  std::promise<Result<std::string>> waiting;
  pool.submit("stuck", 10s, answer("queued"),
              [&](Result<std::string> r) { waiting.set_value(std::move(r)); });
  auto refused = pool.call("stuck", 10s, answer("refused"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused, HasError(ErrorCode::kResourceExhausted,
                                "应用 stuck 调用排队已满（3 个调用仍在运行或等待）"));

  // Other apps are not held up by any of it.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pool.call("other", 10s, answer("fine")), "fine");

  // Once the app lets go, its places come back: the queued call runs, the late results are
  // dropped, and the app answers again.
  gate.release();
  EXPECT_EQ(waiting.get_future().get(), "queued");
  ASSERT_TRUE(eventually([&] { return pool.running("stuck") == 0; }));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(pool.call("stuck", 10s, answer("again")), "again");
}

TEST(CallPool, EachCallIsAnsweredExactlyOnce) {
  CallPool pool({.per_app = 3});
  std::atomic<int> answers{0};
  std::atomic<int> done{0};
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    // Half of them race their own time limit.
    auto work = [i]() -> Result<std::string> {
      if (i % 2 == 0) std::this_thread::sleep_for(1ms);  // the limit below is 1 ms too
      return std::to_string(i);
    };
    pool.submit(i % 2 == 0 ? "a" : "b", i % 2 == 0 ? 1ms : 10s, work, [&](Result<std::string>) {
      answers.fetch_add(1);
      done.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kCalls; }));
  ASSERT_TRUE(eventually([&] { return pool.running("a") == 0 && pool.running("b") == 0; }));
  EXPECT_EQ(answers.load(), kCalls);
}

TEST(CallPool, CallsStillWaitingAreCancelledWhenThePoolGoes) {
  auto gate_ptr = std::make_shared<Gate>();
  Gate& gate = *gate_ptr;
  std::promise<Result<std::string>> waiting;
  {
    CallPool pool({.per_app = 1});
    ASSERT_FALSE(pool.call("stuck", 20ms, gate.hang()));
    pool.submit("stuck", 10s, answer("never"),
                [&](Result<std::string> r) { waiting.set_value(std::move(r)); });
  }
  auto r = waiting.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(ErrorCode::kCancelled));
  gate.release();
}

}  // namespace
}  // namespace talvik::host
