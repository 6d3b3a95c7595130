/*
 * Turns the first line of a stat file into a command name and CPU seconds, finding the counters by
 * their position after the name.
 */
#include "proc_stat.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace talvik::bench {

std::optional<ProcStat> read_proc_stat(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name sits in parentheses and may hold spaces: the counters follow the last ')'.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat out;
  out.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Pid and name are fields 1 and 2, so counting starts at 3; user time is field 14 and system
  // time 15, both in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  out.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return out;
}

}  // namespace talvik::bench
