// What an app's key-value call waits for while the message log is written at full speed: the
// stall behind "one stall, nine drops" in the soak. One thread records message-log rows as the
// pipeline does (paced, with a detail of the size an event line has), another makes a kv_set and
// a kv_get every millisecond, as an app's event handler does, and times each pair. Prints the
// pairs' percentiles, how many took longer than the 256-event queue of an app lasts at
// 1,000 events a second (256 ms) and longer than 50 ms, and the WAL checkpoints the writer ran.
// Before the checkpoints left the store's lock, each of them held every other caller for as long
// as the copy back and the fsync of the database took.
//
// Usage: checkpoint_stall_bench [seconds=20] [rows per second=5000] [folder=/var/tmp]
// Run it on the disk the node uses: on tmpfs an fsync costs nothing.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "latency.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 5000;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::path("/var/tmp");
  std::random_device rd;
  const fs::path dir = base / fmt::format("talvik-ckpt-bench-{:08x}", rd());
  fs::create_directories(dir);
  auto store = talvik::store::Store::open(dir / "talvik.db").value();

  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::string detail(600, 'd');
    const auto start = Clock::now();
    std::int64_t n = 0;
    while (!done.load()) {
      talvik::store::LogEntry e{.bot_id = fmt::format("b{}", n % 1000),
                                .direction = "in",
                                .scene = "group",
                                .target = fmt::format("G{}", n % 5000),
                                .status = "received",
                                .detail = detail};
      (void)store->log_record(std::move(e));
      ++n;
      const auto due = start + std::chrono::microseconds(n * 1'000'000 / rate);
      if (due > Clock::now()) std::this_thread::sleep_until(due);
    }
  });

  std::vector<std::int64_t> us;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::int64_t i = 0;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    (void)store->kv_set("bench", fmt::format("k{}", i % 100), "value", 0);
    (void)store->kv_get("bench", fmt::format("k{}", (i + 50) % 100));
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    ++i;
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1));
  }
  done = true;
  writer.join();
  store->flush();
  const auto stats = store->log_writer_stats();
  std::size_t over_50 = 0, over_256 = 0;
  for (auto v : us) {
    over_50 += v > 50'000;
    over_256 += v > 256'000;
  }
  auto s = talvik::bench::summarize_us(us);
  fmt::print(
      "kv_set+kv_get pairs: {}  p50 {:.3f} ms  p99 {:.3f} ms  max {:.3f} ms  >50 ms: {}  >256 ms: "
      "{}\nlog rows written: {}  checkpoints: {}\n",
      s.count, s.p50_ms, s.p99_ms, s.max_ms, over_50, over_256, stats.written, stats.checkpoints);
  store.reset();
  fs::remove_all(dir);
  return 0;
}
