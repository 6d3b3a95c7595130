// Storage throughput on a real database file in a temporary folder:
//   the log writer's CPU per row under the road's load (a group message and its reply, paced),
//   log_record rows per second (batched, and one commit per row), log_stats and log_series over
//   1,000,000 rows, kv_set and kv_get operations per second.
// Usage: store_bench [rows] [road messages] [road rate]
//        (defaults 1000000 rows, 40000 messages at 5000 messages/s; 0 messages skips the road)

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "message_log_fill.h"
#include "proc_stat.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvik::store::LogEntry;
using talvik::store::Store;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of this process: on a shared machine the wall clock also counts other
// programs' turns, so both figures are printed.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
  double wall_s() const { return seconds_since(wall); }
  double cpu_s() const { return cpu_seconds() - cpu; }
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "store_bench: {}\n", what);
  std::exit(1);
}

// The CPU clock of this process's thread named `name` (the store's log writer), found by its
// name under /proc/self/task; the clock is the kernel's per-thread clock, precise to the
// nanosecond where /proc's own figures count 10 ms ticks.
clockid_t thread_clock(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    auto stat = talvik::bench::read_proc_stat(task.path() / "stat");
    if (!stat || stat->name != name) continue;
    const auto tid = static_cast<clockid_t>(std::stol(task.path().filename().string()));
    return (~tid << 3) | 6;  // CPUCLOCK_SCHED of one thread, as the kernel encodes it
  }
  die(fmt::format("no thread named {}", name));
}

double clock_seconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) die("clock_gettime");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The rows of the road: every group message gives an incoming row and, a moment later, the
// app's reply, both carrying the message id. QQ's ids look random, so each message lands on its
// own leaf of the correlation index, as it does in the running framework. The feeder hands rows
// over at `rate` messages a second in 1 ms steps; what counts is the writer thread's CPU.
// Returns the number of rows handed over.
std::int64_t road_rows(Store& store, std::int64_t messages, std::int64_t rate) {
  if (messages <= 0 || rate <= 0) return 0;
  const clockid_t writer = thread_clock("talvik-logw");
  LogEntry in{.bot_id = "102000001",
              .direction = "in",
              .scene = "group",
              .target = "C9F778FE6ADF9D1D1DBE395BF744A33A",
              .status = "received",
              .detail = "GROUP_AT_MESSAGE_CREATE"};
  LogEntry out{.bot_id = "102000001",
               .app = "echo",
               .direction = "out",
               .scene = "group",
               .target = "C9F778FE6ADF9D1D1DBE395BF744A33A",
               .status = "sent"};
  store.flush();
  const auto before = store.log_writer_stats();
  const double cpu0 = clock_seconds(writer);
  const auto start = Clock::now();
  std::int64_t sent = 0;
  for (std::int64_t tick = 1; sent < messages; ++tick) {
    const std::int64_t due = std::min(messages, rate * tick / 1000);
    for (; sent < due; ++sent) {
      const auto i = static_cast<std::uint64_t>(sent);
      std::string id = fmt::format("ROBOT1.0_kx8Pz4Qe3Gq1.Hb{:016x}{:08x}", i * 2654435761u, i);
      in.correlation_id = id;
      out.correlation_id = std::move(id);
      if (!store.log_record(in) || !store.log_record(out)) die("log_record");
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
  }
  const double wall = seconds_since(start);
  store.flush();
  const double cpu = clock_seconds(writer) - cpu0;
  const auto after = store.log_writer_stats();
  const auto rows = static_cast<double>(after.written - before.written);
  const auto batches = static_cast<double>(after.batches - before.batches);
  fmt::print(
      "road rows           {:>10.2f} us/row   writer cpu  ({:.0f} rows in {:.1f} s, {:.1f} rows "
      "a commit)\n",
      cpu / rows * 1e6, rows, wall, batches > 0 ? rows / batches : 0.0);
  return 2 * messages;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::int64_t road_messages = argc > 2 ? std::atoll(argv[2]) : 40000;
  const std::int64_t road_rate = argc > 3 ? std::atoll(argv[3]) : 5000;
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / fmt::format("talvik-store-bench-{}", rd());
  fs::create_directories(dir);
  const fs::path path = dir / "talvik.db";

  auto opened = Store::open(path);
  if (!opened) die(opened.error().message());
  auto store = *opened;
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();

  const std::int64_t road_written = road_rows(*store, road_messages, road_rate);

  // log_record: rows handed to the store's log writer, which commits whatever is queued in
  // one transaction; timed until every row is in the database. Then the same with a caller
  // that waits for each row (a flush after every call): one commit per row, the cost every
  // row had before the writer batched them.
  {
    static const char* kBots[] = {"102005001", "102005002", "102005003", "102005004"};
    LogEntry e{.app = "echo",
               .direction = "out",
               .scene = "group",
               .target = "G123456",
               .status = "sent",
               .correlation_id = "m1"};
    constexpr int kBatched = 200000;
    Timer t;
    for (int i = 0; i < kBatched; ++i) {
      e.bot_id = kBots[i % 4];
      if (!store->log_record(e)) die("log_record");
      // This loop hands rows over far faster than any disk takes them; it waits now and then
      // instead of filling the writer's bounded queue.
      if (i % 16384 == 16383) store->flush();
    }
    store->flush();
    fmt::print("log_record batched  {:>10.0f} rows/s  wall {:>10.0f} rows/s  cpu (all threads)\n",
               kBatched / t.wall_s(), kBatched / t.cpu_s());

    constexpr int kOneByOne = 20000;
    Timer t1;
    for (int i = 0; i < kOneByOne; ++i) {
      e.bot_id = kBots[i % 4];
      if (!store->log_record(e)) die("log_record");
      store->flush();
    }
    fmt::print(
        "log_record + flush  {:>10.0f} rows/s  wall {:>10.0f} rows/s  cpu (one commit per row)\n",
        kOneByOne / t1.wall_s(), kOneByOne / t1.cpu_s());
    const auto ws = store->log_writer_stats();
    if (ws.written != static_cast<std::uint64_t>(kBatched + kOneByOne + road_written) ||
        ws.failed != 0 || ws.refused != 0) {
      die(fmt::format("log writer: {} written, {} failed, {} refused", ws.written, ws.failed,
                      ws.refused));
    }
  }

  {
    auto start = Clock::now();
    if (auto failed = talvik::bench::fill_message_log(path, rows, now_ms); !failed.empty())
      die(failed);
    fmt::print("fill                {:>10} rows       ({:.2f} s, bulk insert)\n", rows,
               seconds_since(start));
  }

  // Milliseconds per call, wall and CPU.
  auto time_calls = [](int n, auto&& call) {
    call();  // warm the page cache and the statement
    Timer t;
    for (int i = 0; i < n; ++i) call();
    return std::pair{t.wall_s() / n * 1000.0, t.cpu_s() / n * 1000.0};
  };

  {
    auto ms = time_calls(3, [&] {
      if (!store->log_stats(0, 0)) die("log_stats");
    });
    fmt::print("log_stats all rows  {:>10.1f} ms/call wall {:>10.1f} ms/call cpu\n", ms.first,
               ms.second);
    auto day = time_calls(10, [&] {
      if (!store->log_stats(now_ms - 86400000, 0)) die("log_stats");
    });
    fmt::print("log_stats last day  {:>10.1f} ms/call wall {:>10.1f} ms/call cpu\n", day.first,
               day.second);
  }
  {
    auto ms = time_calls(3, [&] {
      if (!store->log_series(3600000, 0, 0)) die("log_series");
    });
    fmt::print(
        "log_series all rows {:>10.1f} ms/call wall {:>10.1f} ms/call cpu   (hourly buckets)\n",
        ms.first, ms.second);
    auto day = time_calls(10, [&] {
      if (!store->log_series(3600000, now_ms - 86400000, 0)) die("log_series");
    });
    fmt::print("log_series last day {:>10.1f} ms/call wall {:>10.1f} ms/call cpu\n", day.first,
               day.second);
  }
  {
    auto ms = time_calls(100, [&] {
      if (!store->log_query(talvik::store::LogFilter{.bot_id = "102005002", .limit = 30})) {
        die("log_query");
      }
    });
    fmt::print("log_query 30 rows   {:>10.3f} ms/call wall {:>10.3f} ms/call cpu\n", ms.first,
               ms.second);
  }

  {
    constexpr int kN = 20000;
    const std::string value(100, 'v');
    Timer set;
    for (int i = 0; i < kN; ++i) {
      if (!store->kv_set("bench", fmt::format("key{:06}", i), value, 0)) die("kv_set");
    }
    fmt::print(
        "kv_set              {:>10.0f} ops/s   wall {:>10.0f} ops/s   cpu (100-byte values)\n",
        kN / set.wall_s(), kN / set.cpu_s());

    constexpr int kGets = 200000;
    std::mt19937 rng(7);
    Timer get;
    for (int i = 0; i < kGets; ++i) {
      auto v = store->kv_get("bench", fmt::format("key{:06}", rng() % kN));
      if (!v || !*v) die("kv_get");
    }
    fmt::print("kv_get              {:>10.0f} ops/s   wall {:>10.0f} ops/s   cpu\n",
               kGets / get.wall_s(), kGets / get.cpu_s());
  }

  store.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
