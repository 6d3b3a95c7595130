#pragma once
// Latency figures of benchmark clients: samples in microseconds, summarised as percentiles.

#include <cstdint>
#include <vector>

namespace talvik::bench {

struct LatencySummary {
  std::size_t count = 0;
  double p50_ms = 0, p90_ms = 0, p99_ms = 0, max_ms = 0;
};

// Sorts `us` in place; all zero when empty.
LatencySummary summarize_us(std::vector<std::int64_t>& us);

}  // namespace talvik::bench
