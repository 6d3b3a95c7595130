/*
 * Turns cumulative kernel counters into rates by comparing two readings. One call to refresh
 * gathers machine times, memory and process usage through the platform layer on Windows or the
 * proc folder elsewhere, then subtracts the counters kept from the previous measuring call.
 * Missing text becomes an empty string and unparsable numbers become 0, so the arithmetic at the
 * end needs no error path, just guards against counters that stand still or run backwards. The
 * previous counters, their clock reading and the last snapshot are replaced together under one
 * lock, which keeps each difference tied to its own time span.
 */
#include "admin/sysinfo.h"

#ifdef _WIN32
#include "platform/system.h"
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace talvik::admin {

namespace {

// procfs files are small; a bounded read keeps a strange mount from costing much.
std::string read_small(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as empty text, which callers treat as having no fields.
  if (!in) return {};
  std::string out(64 * 1024, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Reading less than the full 64 KiB sets the stream's fail state, yet gcount still holds the
  // bytes obtained, so the text is cut to that length.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  // from_chars leaves v untouched on a bad or overflowing number, so both give 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Splits the first line only. The pieces are views into s, so the caller's string must outlive
// them.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    if (j < s.size() && s[j] == '\n') break;
    i = j;
  }
  return out;
}

double round1(double v) {
  // Negative, infinite or NaN input becomes 0; otherwise 33.333 becomes 333.33, rounds to 333 and
  // returns 33.3.
  if (!std::isfinite(v) || v < 0) return 0;
  return std::round(v * 10.0) / 10.0;
}

#ifdef _WIN32
std::string os_name(const std::filesystem::path&) { return platform::windows_version(); }
#else
std::string os_name(const std::filesystem::path& os_release) {
  std::string text = read_small(os_release);
  std::string_view rest = text;
  std::string pretty;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("PRETTY_NAME=")) {
      line.remove_prefix(12);
      // The size check keeps a lone quote from counting as both its opening and closing mark. The
      // loop runs on after a match, so the last such line wins.
      if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
          line.back() == line.front()) {
        line = line.substr(1, line.size() - 2);
      }
      pretty = std::string(line);
    }
  }
  if (!pretty.empty()) return pretty;
  utsname u{};
  if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return "unknown";
}
#endif

}  // namespace

SystemInfo::SystemInfo(std::filesystem::path proc_root, std::filesystem::path os_release,
                       std::chrono::milliseconds min_interval)
    : proc_(std::move(proc_root)),
      os_release_(std::move(os_release)),
      min_interval_(min_interval) {}

SystemSnapshot SystemInfo::refresh() {
  std::lock_guard lock(mu_);
  std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  // Without primed_, the zero start value of last_wall_ns_ could pass for a recent reading and
  // return an empty snapshot.
  if (primed_ && now_ns - last_wall_ns_ <
                     std::chrono::duration_cast<std::chrono::nanoseconds>(min_interval_).count()) {
    return last_;
  }
  SystemSnapshot s;
  // The name is looked up once and kept, since it is not expected to change between polls.
  if (os_.empty()) os_ = os_name(os_release_);
  s.os = os_;
#ifdef _WIN32
  s.cpu_cores = std::thread::hardware_concurrency();
  // Processor times in 100 ns units, from the system rather than /proc.
  const long hz = 10'000'000;
  CpuTimes cpu;
  {
    const platform::MachineTimes t = platform::machine_times();
    cpu.busy = t.busy;
    cpu.total = t.total;
    const platform::Memory m = platform::memory();
    s.mem_total = m.total;
    // The comparison keeps the unsigned subtraction from wrapping to a huge figure.
    s.mem_used = m.total > m.available ? m.total - m.available : 0;
  }
  const platform::ProcessUsage usage = platform::process_usage();
  const std::uint64_t proc_ticks = usage.cpu_100ns;
  s.proc_mem = usage.resident;
#else
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  s.cpu_cores = cores > 0 ? static_cast<std::uint32_t>(cores) : std::thread::hardware_concurrency();

  // Machine: the first "cpu" line of /proc/stat; idle and iowait count as not busy.
  CpuTimes cpu;
  {
    std::string stat = read_small(proc_ / "stat");
    if (stat.starts_with("cpu ")) {
      auto f = split_ws(std::string_view(stat).substr(4));
      // Stops after eight fields because the kernel already counts the later guest times within
      // user and nice. For "1000 0 100 5000 50" the total is 6150 and busy is 1100, fields 3 and 4
      // being left out.
      for (std::size_t i = 0; i < f.size() && i < 8; ++i) {
        std::uint64_t v = to_u64(f[i]);
        cpu.total += v;
        if (i != 3 && i != 4) cpu.busy += v;
      }
    }
  }

  // Memory: MemTotal and MemAvailable in kB.
  {
    std::string info = read_small(proc_ / "meminfo");
    std::string_view rest = info;
    std::uint64_t total = 0, available = 0;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = line.substr(0, colon);
      auto f = split_ws(line.substr(colon + 1));
      if (f.empty()) continue;
      if (key == "MemTotal") total = to_u64(f[0]) * 1024;
      if (key == "MemAvailable") available = to_u64(f[0]) * 1024;
    }
    s.mem_total = total;
    s.mem_used = total > available ? total - available : 0;
  }

  // This process: utime + stime from /proc/self/stat (after the parenthesised name, which
  // may itself hold spaces and parentheses), resident pages from statm.
  std::uint64_t proc_ticks = 0;
  {
    std::string st = read_small(proc_ / "self" / "stat");
    // Searching from the end finds the parenthesis that closes the name even in "(talvik (x) y)".
    // Counting restarts at field 3, so field n sits at f[n - 3].
    auto close = st.rfind(')');
    if (close != std::string::npos) {
      auto f = split_ws(std::string_view(st).substr(close + 1));
      // f[0] is the state (field 3); utime and stime are fields 14 and 15.
      if (f.size() > 12) proc_ticks = to_u64(f[11]) + to_u64(f[12]);
    }
    std::string statm = read_small(proc_ / "self" / "statm");
    auto f = split_ws(statm);
    long page = sysconf(_SC_PAGESIZE);
    // The second statm field counts pages: 250 pages of 4096 bytes make 1024000 bytes.
    if (f.size() > 1 && page > 0) s.proc_mem = to_u64(f[1]) * static_cast<std::uint64_t>(page);
  }
  const long hz = sysconf(_SC_CLK_TCK);
#endif

  std::int64_t wall_ns = now_ns;
  if (primed_) {
    // Equal totals would divide by zero and a smaller busy count would wrap, so either leaves the
    // figure at 0. Going from 1100 of 6150 to 1400 of 7150 gives 300 / 1000, or 30.0.
    if (cpu.total > last_cpu_.total && cpu.busy >= last_cpu_.busy) {
      s.cpu_percent = round1(100.0 * static_cast<double>(cpu.busy - last_cpu_.busy) /
                             static_cast<double>(cpu.total - last_cpu_.total));
    }
    std::int64_t dt = wall_ns - last_wall_ns_;
    if (hz > 0 && dt > 0 && proc_ticks >= last_proc_ticks_) {
      // Ticks become seconds before dividing by elapsed time: 50 ticks at 100 per second over one
      // second give 50.0. Several busy threads can push this past 100, so it is not capped.
      double secs = static_cast<double>(proc_ticks - last_proc_ticks_) / static_cast<double>(hz);
      s.proc_cpu = round1(100.0 * secs / (static_cast<double>(dt) / 1e9));
    }
  }
  primed_ = true;
  last_cpu_ = cpu;
  last_proc_ticks_ = proc_ticks;
  last_wall_ns_ = wall_ns;
  // If idle time steps back, busy can grow more than the total, as 300 against 200 gives 150.
  if (s.cpu_percent > 100) s.cpu_percent = 100;
  last_ = s;
  return s;
}

}  // namespace talvik::admin
