#pragma once
// A process's or thread's CPU time as the kernel reports it, for benchmarks that measure it.

#include <filesystem>
#include <optional>
#include <string>

namespace talvik::bench {

struct ProcStat {
  std::string name;  // the command name, as in parentheses in the file
  double cpu_s = 0;  // user + system seconds
};

// One /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file; none when it cannot be read.
std::optional<ProcStat> read_proc_stat(const std::filesystem::path& file);

}  // namespace talvik::bench
