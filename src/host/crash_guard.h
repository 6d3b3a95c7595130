#pragma once
// The guard around every call into app code.
//
// A fault inside an app (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) must not take the framework
// down. While a thread runs app code through `guarded`, those signals jump back to the guard,
// which reports an exception code (the Windows code of the same fault, see
// sdk/include/talvik/app.h). Outside app code the signals go to whatever handler was there
// before, or to the default action, so a fault in the framework itself still crashes loudly.
//
// Each guarded call runs on the thread's alternate signal stack when it faults, so a stack
// overflow inside the app is caught too. The app's state after a caught fault is whatever it
// was; the caller marks the app failed and stops calling its handlers.
//
// When app code calls back into the host (the host table), the host wraps its side in
// `HostCodeScope`: a fault there is a framework bug and must crash, not be blamed on the app.
//
// Thread safety: `guarded` may be called on any thread, nested or concurrently.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace talvik::host {

inline constexpr std::uint32_t kCrashAccessViolation = 0xC0000005u;
inline constexpr std::uint32_t kCrashIllegalInstruction = 0xC000001Du;
inline constexpr std::uint32_t kCrashFltDivideByZero = 0xC000008Eu;
inline constexpr std::uint32_t kCrashFltInvalid = 0xC0000090u;
inline constexpr std::uint32_t kCrashIntDivideByZero = 0xC0000094u;
inline constexpr std::uint32_t kCrashIntOverflow = 0xC0000095u;
inline constexpr std::uint32_t kCrashAbort = 0xC0000409u;
// Windows only: POSIX systems report a stack overflow as the access violation it ends in.
inline constexpr std::uint32_t kCrashStackOverflow = 0xC00000FDu;
inline constexpr std::uint32_t kCrashCxxException = 0xE06D7363u;

// The exception code reported for a fault signal.
std::uint32_t crash_code_for_signal(int sig, int si_code) noexcept;

// What a caught fault was, enough for an app author to find the line: the signal, the address
// it touched, and where the faulting instruction lies (the module and the offset inside it,
// which `addr2line -e <module> <offset>` turns into a source line).
struct CrashInfo {
  std::uint32_t code = 0;  // as reported by `run_guarded`
  int signal = 0;          // 0: a C++ exception left the app
  std::uintptr_t fault_address = 0;
  std::uintptr_t pc = 0;      // the faulting instruction; 0 when the platform does not say
  std::string module;         // the file the instruction belongs to; empty when unknown
  std::uintptr_t offset = 0;  // pc minus the module's load address
};

// "SIGSEGV", "SIGABRT", ...; "signal <n>" for others.
std::string signal_name(int sig);

// "code=0xc0000005 SIGSEGV，访问地址 0x10，位于 crashy.so+0x1139". `module_name` replaces the
// module's file name when not empty (the host loads a private copy of the app's library and
// names the author's file instead).
std::string describe_crash(const CrashInfo& info, std::string_view module_name = {});

// Runs `fn(arg)` under the guard. Returns nullopt when it returned normally, or the code of
// the fault (or kCrashCxxException when a C++ exception left it).
std::optional<std::uint32_t> run_guarded(void (*fn)(void*), void* arg) noexcept;

template <class F>
std::optional<std::uint32_t> guarded(F&& fn) noexcept {
  using Fn = std::remove_reference_t<F>;
  return run_guarded([](void* p) { (*static_cast<Fn*>(p))(); },
                     const_cast<void*>(static_cast<const void*>(&fn)));
}

// The same with the details of the fault.
std::optional<CrashInfo> run_guarded_info(void (*fn)(void*), void* arg) noexcept;

template <class F>
std::optional<CrashInfo> guarded_info(F&& fn) noexcept {
  using Fn = std::remove_reference_t<F>;
  return run_guarded_info([](void* p) { (*static_cast<Fn*>(p))(); },
                          const_cast<void*>(static_cast<const void*>(&fn)));
}

// Marks the current thread as running host code until destroyed, even when it was entered
// from app code.
class HostCodeScope {
 public:
  HostCodeScope() noexcept;
  ~HostCodeScope();
  HostCodeScope(const HostCodeScope&) = delete;
  HostCodeScope& operator=(const HostCodeScope&) = delete;

 private:
  void* saved_;
};

// True while the current thread is inside a guarded call (and not in a HostCodeScope).
bool in_app_code() noexcept;

}  // namespace talvik::host
