/*
 * Sorts the samples once and reads each percentile by index, converting to milliseconds.
 */
#include "latency.h"

#include <algorithm>

namespace talvik::bench {

LatencySummary summarize_us(std::vector<std::int64_t>& us) {
  LatencySummary s;
  s.count = us.size();
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  // With ten samples p50 reads index 5, the sixth smallest, and p99 index 9.
  auto at = [&](double p) {
    const auto i =
        std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())));
    return static_cast<double>(us[i]) / 1000.0;
  };
  s.p50_ms = at(0.50);
  s.p90_ms = at(0.90);
  s.p99_ms = at(0.99);
  s.max_ms = static_cast<double>(us.back()) / 1000.0;
  return s;
}

}  // namespace talvik::bench
