#include "admin/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "admin/testing/temp_dir.h"

namespace talvik::admin {
namespace {

using testing::TempDir;

// A /proc of our own: two refreshes 1000 ticks apart on the machine, 50 of them this
// process's.
TEST(SystemInfoTest, MeasuresUseBetweenRefreshes) {
  TempDir proc;
  auto write_proc = [&](std::uint64_t user, std::uint64_t idle, std::uint64_t utime) {
    proc.write("stat", "cpu  " + std::to_string(user) + " 0 100 " + std::to_string(idle) +
                           " 50 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    proc.write("self/stat", "4242 (talvik (x) y) S 1 2 3 4 5 6 7 8 9 10 " + std::to_string(utime) +
                                " 5 0 0 20 0 8 0 100 200 300\n");
  };
  proc.write("meminfo",
             "MemTotal:       16000 kB\nMemFree:         1000 kB\n"
             "MemAvailable:    4000 kB\nBuffers:          100 kB\n");
  proc.write("self/statm", "1000 250 30 1 0 200 0\n");
  TempDir etc;
  auto os_release = etc.write("os-release", "NAME=\"X\"\nPRETTY_NAME=\"Test OS 7 (seven)\"\n");

  // No minimum interval here: every refresh measures (the interval has a test of its own below,
  // so that neither depends on how fast a loaded machine runs this one).
  SystemInfo info(proc.path(), os_release, std::chrono::milliseconds(0));
  write_proc(1000, 5000, 10);
  SystemSnapshot first = info.refresh();
  EXPECT_EQ(first.cpu_percent, 0);
  EXPECT_EQ(first.proc_cpu, 0);
  EXPECT_EQ(first.mem_total, 16000u * 1024);
  EXPECT_EQ(first.mem_used, 12000u * 1024);
  EXPECT_EQ(first.proc_mem, 250u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(first.os, "Test OS 7 (seven)");
  EXPECT_GT(first.cpu_cores, 0u);

  // 300 busy ticks out of 1000 (idle and iowait are not busy).
  write_proc(1300, 5700, 60);
  // The process's share divides by the wall time between the two readings: it must not be 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SystemSnapshot second = info.refresh();
  EXPECT_DOUBLE_EQ(second.cpu_percent, 30.0);
  EXPECT_GT(second.proc_cpu, 0);
}

// Within the minimum interval the same figures come back, whatever /proc says now.
TEST(SystemInfoTest, RefreshWithinTheIntervalRepeatsTheLastFigures) {
  TempDir proc;
  auto write_proc = [&](std::uint64_t user, std::uint64_t idle) {
    proc.write("stat", "cpu  " + std::to_string(user) + " 0 100 " + std::to_string(idle) +
                           " 50 0 0 0 0 0\n");
    proc.write("self/stat", "4242 (talvik) S 1 2 3 4 5 6 7 8 9 10 10 5 0 0 20 0 8 0 100 200 300\n");
  };
  proc.write("meminfo", "MemTotal:       16000 kB\nMemAvailable:    4000 kB\n");
  proc.write("self/statm", "1000 250 30 1 0 200 0\n");
  TempDir etc;
  auto os_release = etc.write("os-release", "PRETTY_NAME=\"Test OS\"\n");

  SystemInfo info(proc.path(), os_release, std::chrono::hours(1));
  write_proc(1000, 5000);
  SystemSnapshot first = info.refresh();
  write_proc(1300, 5700);
  proc.write("meminfo", "MemTotal:       32000 kB\nMemAvailable:    4000 kB\n");
  SystemSnapshot again = info.refresh();
  EXPECT_EQ(again.cpu_percent, first.cpu_percent);
  EXPECT_EQ(again.mem_total, 16000u * 1024);
}

TEST(SystemInfoTest, ReadsTheRealMachine) {
  SystemInfo info("/proc", "/etc/os-release", std::chrono::milliseconds(0));
  info.refresh();
  SystemSnapshot s = info.refresh();
  EXPECT_GT(s.mem_total, 0u);
  EXPECT_LE(s.mem_used, s.mem_total);
  EXPECT_GT(s.proc_mem, 0u);
  EXPECT_FALSE(s.os.empty());
  EXPECT_GE(s.cpu_percent, 0);
  EXPECT_LE(s.cpu_percent, 100);
}

TEST(SystemInfoTest, MissingSourcesGiveZerosAndTheKernelName) {
  TempDir empty;
  SystemInfo info(empty.path() / "proc", empty.path() / "os-release", std::chrono::milliseconds(0));
  info.refresh();
  SystemSnapshot s = info.refresh();
  EXPECT_EQ(s.mem_total, 0u);
  EXPECT_EQ(s.cpu_percent, 0);
  EXPECT_FALSE(s.os.empty());
}

}  // namespace
}  // namespace talvik::admin
