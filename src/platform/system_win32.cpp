// System facts on Windows.
#include <windows.h>

#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "platform/wide.h"

namespace talvik::platform {
namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring n = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(0);
    const DWORD got =
        GetEnvironmentVariableW(n.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < value.size()) {
      value.resize(got);
      return narrow(value);
    }
    value.resize(got);
  }
}

void set_env(std::string_view name, std::string_view value) {
  // Both the system's block (what CreateProcessW passes on) and the C runtime's copy (what
  // getenv reads) are set.
  const std::wstring n = widen(name), v = widen(value);
  SetEnvironmentVariableW(n.c_str(), v.c_str());
  _wputenv_s(n.c_str(), v.c_str());
}

void unset_env(std::string_view name) {
  const std::wstring n = widen(name);
  SetEnvironmentVariableW(n.c_str(), nullptr);
  _wputenv_s(n.c_str(), L"");
}

std::string host_name() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return narrow(std::wstring_view(buf, n));
}

std::tm local_time(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::optional<DiskSpace> disk_space(const std::filesystem::path& path) {
  ULARGE_INTEGER avail{}, total{}, free{};
  if (path.empty() || !GetDiskFreeSpaceExW(path.c_str(), &avail, &total, &free)) {
    return std::nullopt;
  }
  return DiskSpace{avail.QuadPart, total.QuadPart};
}

std::string windows_version() {
  // GetVersionEx answers with the version the program's manifest claims; the kernel's own
  // RtlGetVersion tells the truth.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll != nullptr ? reinterpret_cast<RtlGetVersionFn>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
  if (fn == nullptr || fn(&v) != 0) return "Windows";
  return "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
         "." + std::to_string(v.dwBuildNumber);
}

MachineTimes machine_times() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return {};
  // Kernel time includes the idle time.
  const std::uint64_t total = ticks(kernel) + ticks(user);
  const std::uint64_t i = ticks(idle);
  return {total > i ? total - i : 0, total};
}

Memory memory() {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) return {};
  return {m.ullTotalPhys, m.ullAvailPhys};
}

ProcessUsage process_usage() {
  ProcessUsage u;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    u.cpu_100ns = ticks(kernel) + ticks(user);
  }
  PROCESS_MEMORY_COUNTERS pmc{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) u.resident = pmc.WorkingSetSize;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
      if (te.th32OwnerProcessID == self) ++u.threads;
    }
    CloseHandle(snap);
  }
  return u;
}

namespace {

DWORD g_grace_ms = 5000;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: std::raise(SIGINT); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      // Windows ends the process when this handler returns: the wait is the program's time to
      // stop in order (the process ends sooner when it exits by itself).
      Sleep(g_grace_ms);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void forward_console_stops(std::uint32_t grace_ms) {
  g_grace_ms = grace_ms;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

namespace {

using ExitCalls = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI run_exit_calls(void* value) {
  auto* calls = static_cast<ExitCalls*>(value);
  if (calls == nullptr) return;
  for (auto it = calls->rbegin(); it != calls->rend(); ++it) it->first(it->second);
  delete calls;
}

// One fiber-local slot for the process; its callback gets the thread's list as the thread
// ends, without reading any thread_local storage.
DWORD exit_slot() {
  static const DWORD slot = FlsAlloc(run_exit_calls);
  return slot;
}

}  // namespace

void at_thread_exit(void (*done)(void*), void* value) {
  const DWORD slot = exit_slot();
  if (slot == FLS_OUT_OF_INDEXES) return;  // no slot: the object stays, as a leak
  auto* calls = static_cast<ExitCalls*>(FlsGetValue(slot));
  if (calls == nullptr) {
    calls = new ExitCalls();
    FlsSetValue(slot, calls);
  }
  calls->emplace_back(done, value);
}

}  // namespace talvik::platform
