#pragma once
// Waits for a condition another thread or process brings about: a row written, a thread
// started, a child gone.
//
//   ASSERT_TRUE(core::testing::eventually([&] { return host.state("app") == kRunning; }));
//
// The condition is polled; the limit is no timing assertion, it only keeps a broken build
// from hanging the suite, and is generous for the slowest sanitizer run. Returns the
// condition's last value.

#include <chrono>
#include <thread>

namespace talvik::core::testing {

inline constexpr std::chrono::milliseconds kEventuallyLimit{30000};

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    // The polling interval: short enough not to slow a test, long enough not to spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace talvik::core::testing
