// System facts on POSIX systems (the rest is read from /proc by its readers).
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace talvik::platform {

void at_thread_exit(void (*done)(void*), void* value) {
  struct Pending {
    std::vector<std::pair<void (*)(void*), void*>> calls;
    ~Pending() {
      // Runs in reverse order of registration, so a per-thread object made later goes before the
      // earlier ones it may use.
      for (auto it = calls.rbegin(); it != calls.rend(); ++it) it->first(it->second);
    }
  };
  thread_local Pending pending;
  pending.calls.emplace_back(done, value);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // With argc 3 this copies argv[1] and argv[2]; with argc 0 the range is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> get_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // Only an unset variable gives nullopt; one set to nothing gives an empty string.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::string host_name() {
  char buf[256] = {};
  // The byte held back stays zero, so a name cut to fit is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::tm local_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::optional<DiskSpace> disk_space(const std::filesystem::path& path) {
  struct statvfs vfs {};
  if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // Block counts are in f_frsize units; widening first keeps 2,000,000 blocks of 4096 bytes
  // (8,192,000,000) from wrapping where the fields are 32 bits.
  const auto frsize = static_cast<std::uint64_t>(vfs.f_frsize);
  return DiskSpace{static_cast<std::uint64_t>(vfs.f_bavail) * frsize,
                   static_cast<std::uint64_t>(vfs.f_blocks) * frsize};
}

}  // namespace talvik::platform
