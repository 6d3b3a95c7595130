#pragma once
// Counting for log lines that hostile input can trigger at will (refused requests, failed
// lookups it asked for): every occurrence is counted, a line is written for the first one and
// then at most once per second, with the count since the last line, so a flood costs no more
// than its checks.
//
//   static log::Throttle refused;
//   std::uint64_t n = 0;
//   if (refused.count(now_ms, &n)) log::warn(kTarget, "请求已拒绝", {{"count", n}});
//
// Thread safety: `count` and `total` may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace talvik::log {

class Throttle {
 public:
  // Counts one occurrence; true when a line should be written now, with `*since_last` set to
  // the number of occurrences the line stands for (this one included).
  bool count(std::int64_t now_ms, std::uint64_t* since_last) noexcept {
    total_.fetch_add(1, std::memory_order_relaxed);
    unlogged_.fetch_add(1, std::memory_order_relaxed);
    std::int64_t last = last_line_ms_.load(std::memory_order_relaxed);
    if (now_ms - last < 1000) return false;
    // One thread wins the line for this second; the others only count.
    if (!last_line_ms_.compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) {
      return false;
    }
    *since_last = unlogged_.exchange(0, std::memory_order_relaxed);
    return true;
  }
  // The same on the steady clock.
  bool count(std::uint64_t* since_last) noexcept {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return count(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), since_last);
  }
  std::uint64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> unlogged_{0};
  std::atomic<std::int64_t> last_line_ms_{INT64_MIN / 2};
};

}  // namespace talvik::log
