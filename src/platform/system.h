#pragma once
// Facts about the machine and the process, and the process's environment: what the panel's
// system page and the metrics show, and the few calls whose form differs between POSIX systems
// and Windows.
//
// Thread safety: every function may be called from any thread; `set_env` and `unset_env` race
// with readers of the environment in other threads, as setenv does.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvik::platform {

// The program's arguments (without the program's own name) as UTF-8. POSIX systems hand them
// over as they are; Windows gives `main` the ANSI code page's text, so the wide command line is
// read instead.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// An environment variable of this process as UTF-8 (Windows: read wide, where the C runtime's
// getenv would give the ANSI code page's text); nullopt when it is not set.
std::optional<std::string> get_env(std::string_view name);

// Sets (replacing) or removes an environment variable of this process.
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// Runs `done(value)` as the calling thread ends: the way to destroy a per-thread object that
// lives on the heap, held by a trivially destructible `thread_local` pointer. (With mingw-w64,
// a `thread_local` object's own destructor may run after the emulated TLS that holds it has
// been freed, and then destroys garbage; Windows runs these from a fiber-local slot's callback.)
void at_thread_exit(void (*done)(void*), void* value);

// This thread's `T` (one per `Tag`), made at its first use and destroyed as the thread ends
// through `at_thread_exit`: a per-thread object with a destructor, safe on every platform.
template <class T, class Tag = void>
T& per_thread() {
  thread_local T* held = nullptr;
  if (held == nullptr) {
    held = new T();
    at_thread_exit([](void* p) { delete static_cast<T*>(p); }, held);
  }
  return *held;
}

// The machine's host name; empty when the system does not say.
std::string host_name();

// The calendar time of `t` in the machine's time zone.
std::tm local_time(std::time_t t);

// Free and total bytes of the file system that holds `path` (free: what this user may use).
struct DiskSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
std::optional<DiskSpace> disk_space(const std::filesystem::path& path);

#ifdef _WIN32
// Windows keeps these where POSIX systems have /proc; the POSIX side reads /proc itself.

// "Windows 10.0.19045" (the version the system reports, not the one the program was built for).
std::string windows_version();
// Busy and total processor time of the whole machine, in 100 ns units since boot.
struct MachineTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
MachineTimes machine_times();
// Physical memory in bytes.
struct Memory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
Memory memory();
// This process: processor time (user + kernel, in 100 ns units), resident bytes, and threads.
struct ProcessUsage {
  std::uint64_t cpu_100ns = 0;
  std::uint64_t resident = 0;
  std::uint32_t threads = 0;
};
ProcessUsage process_usage();

// Ctrl+C and Ctrl+Break in the console, and the console's closing, logoff and shutdown, reach
// the program as SIGINT or SIGTERM (which asio::signal_set waits for), as the terminal's keys
// and a service manager's stop do on POSIX systems. The handler gives the program up to
// `grace` to end before Windows ends it anyway after a close.
void forward_console_stops(std::uint32_t grace_ms = 5000);
#endif

}  // namespace talvik::platform
