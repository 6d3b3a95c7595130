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
//                               [fsync milliseconds=0]
// Run it on the disk the node uses: on tmpfs an fsync costs nothing. A last argument above 0
// makes every fsync SQLite asks for take that much longer (a VFS over the default one), as on a
// busy or network-backed disk.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "latency.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- a VFS whose fsync is slow: everything else goes to the default VFS unchanged ----
sqlite3_vfs* g_real = nullptr;
int g_sync_ms = 0;
sqlite3_io_methods g_methods{};

struct SlowFile {
  sqlite3_file base;
  sqlite3_file* real;  // follows this struct in the same allocation
};
sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<SlowFile*>(f)->real; }

int slow_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int slow_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
int slow_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int slow_truncate(sqlite3_file* f, sqlite3_int64 n) {
  return real_of(f)->pMethods->xTruncate(real_of(f), n);
}
int slow_sync(sqlite3_file* f, int flags) {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_sync_ms));
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int slow_size(sqlite3_file* f, sqlite3_int64* n) {
  return real_of(f)->pMethods->xFileSize(real_of(f), n);
}
int slow_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int slow_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int slow_reserved(sqlite3_file* f, int* r) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r);
}
int slow_control(sqlite3_file* f, int op, void* a) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, a);
}
int slow_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int slow_device(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int slow_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, sz, ext, p);
}
int slow_shm_lock(sqlite3_file* f, int off, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags);
}
void slow_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int slow_shm_unmap(sqlite3_file* f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
int slow_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return real_of(f)->pMethods->xFetch(real_of(f), o, n, p);
}
int slow_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), o, p);
}

int slow_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
  auto* slow = reinterpret_cast<SlowFile*>(f);
  slow->real = reinterpret_cast<sqlite3_file*>(slow + 1);
  int rc = g_real->xOpen(g_real, name, slow->real, flags, out);
  f->pMethods = rc == SQLITE_OK && slow->real->pMethods ? &g_methods : nullptr;
  return rc;
}

void install_slow_sync(int ms) {
  g_sync_ms = ms;
  g_real = sqlite3_vfs_find(nullptr);
  g_methods = sqlite3_io_methods{
      3,           slow_close,   slow_read,     slow_write,       slow_truncate,  slow_sync,
      slow_size,   slow_lock,    slow_unlock,   slow_reserved,    slow_control,   slow_sector,
      slow_device, slow_shm_map, slow_shm_lock, slow_shm_barrier, slow_shm_unmap, slow_fetch,
      slow_unfetch};
  static sqlite3_vfs vfs = *g_real;
  vfs.zName = "slow-sync";
  vfs.szOsFile = static_cast<int>(sizeof(SlowFile)) + g_real->szOsFile;
  vfs.xOpen = slow_open;
  sqlite3_vfs_register(&vfs, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 5000;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::path("/var/tmp");
  if (const int sync_ms = argc > 4 ? std::atoi(argv[4]) : 0; sync_ms > 0) {
    install_slow_sync(sync_ms);
  }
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
