#pragma once
// The overview's system block: processor and memory use of the machine and of this process,
// and the operating system's name.
//
// Processor use is measured between two refreshes, so the first refresh after start reports
// 0 for both processor figures. The kernel counts processor time in ticks of 10 ms, so a window
// much shorter than that says nothing: a refresh within `min_interval` of the last one returns
// the last figures, which also keeps many panels polling at once from rereading /proc.
//
// Thread safety: one reader is shared by every overview call; `refresh` takes its lock, so
// concurrent callers refresh one after the other.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace talvik::admin {

struct SystemSnapshot {
  double cpu_percent = 0;       // the whole machine, 0..100, one decimal
  std::uint32_t cpu_cores = 0;  // logical processors
  std::uint64_t mem_total = 0;  // bytes
  std::uint64_t mem_used = 0;   // total minus available, bytes
  std::uint64_t proc_mem = 0;   // this process's resident memory, bytes
  double proc_cpu = 0;          // this process, one processor = 100, one decimal
  std::string os;               // "Debian GNU/Linux 12 (bookworm)", or "Linux 6.1.0"
};

class SystemInfo {
 public:
  // `proc_root` is where /proc is mounted; `os_release` the os-release file. Tests point them
  // at prepared folders.
  explicit SystemInfo(std::filesystem::path proc_root = "/proc",
                      std::filesystem::path os_release = "/etc/os-release",
                      std::chrono::milliseconds min_interval = std::chrono::milliseconds(250));

  // Reads the current figures. Missing or unreadable sources give 0 (or the uname text for
  // the system name); the call never fails.
  SystemSnapshot refresh();

 private:
  struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };

  std::filesystem::path proc_;
  std::filesystem::path os_release_;
  std::chrono::milliseconds min_interval_;
  std::mutex mu_;
  SystemSnapshot last_;
  bool primed_ = false;
  CpuTimes last_cpu_;
  std::uint64_t last_proc_ticks_ = 0;
  std::int64_t last_wall_ns_ = 0;
  std::string os_;
};

}  // namespace talvik::admin
