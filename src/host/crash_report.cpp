// The parts of the crash guard that are the same on every system: the report's wording.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "host/crash_guard.h"

namespace talvik::host {
namespace {

// The last component of a UTF-8 path, taken from the text itself: on Windows a
// std::filesystem::path made from a narrow string reads it in the ANSI code page.
std::string file_name(const std::string& path) {
#ifdef _WIN32
  const auto at = path.find_last_of("/\\");
#else
  const auto at = path.find_last_of('/');
#endif
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

std::optional<std::uint32_t> run_guarded(void (*fn)(void*), void* arg) noexcept {
  auto info = run_guarded_info(fn, arg);
  if (!info) return std::nullopt;
  return info->code;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
#ifdef SIGBUS
    case SIGBUS: return "SIGBUS";
#endif
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
#ifdef SIGKILL
    case SIGKILL: return "SIGKILL";
#endif
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(sig);
  }
}

std::string describe_crash(const CrashInfo& info, std::string_view module_name) {
  char code[16];
  std::snprintf(code, sizeof code, "%08x", info.code);
  std::string out = std::string("code=0x") + code;
  if (info.signal == 0) {
    if (info.code == kCrashCxxException) out += " C++ 异常";
    return out;
  }
  char buf[64];
  out += " " + signal_name(info.signal);
#ifdef SIGBUS
  const bool access = info.signal == SIGSEGV || info.signal == SIGBUS;
#else
  const bool access = info.signal == SIGSEGV;
#endif
  if (access) {
    std::snprintf(buf, sizeof buf, "，访问地址 0x%" PRIxPTR, info.fault_address);
    out += buf;
  }
  if (!info.module.empty()) {
    std::string module = module_name.empty() ? file_name(info.module) : std::string(module_name);
    std::snprintf(buf, sizeof buf, "+0x%" PRIxPTR, info.offset);
    out += "，位于 " + module + buf;
  } else if (info.pc != 0) {
    std::snprintf(buf, sizeof buf, "，指令地址 0x%" PRIxPTR, info.pc);
    out += buf;
  }
  return out;
}

}  // namespace talvik::host
