#include "host/crash_guard.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

namespace talvik::host {
namespace {

constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

struct GuardFrame {
  sigjmp_buf env;
  volatile std::uint32_t code;
  volatile int sig;
  volatile std::uintptr_t fault_address;
  volatile std::uintptr_t pc;
};

std::uintptr_t context_pc(void* uctx) noexcept {
  if (uctx == nullptr) return 0;
  auto* uc = static_cast<ucontext_t*>(uctx);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Plain pointer with constant initialisation: safe to read from a signal handler.
thread_local GuardFrame* t_frame = nullptr;

struct sigaction g_previous[NSIG];
std::once_flag g_install_once;

// One alternate signal stack per thread that ever runs app code, so that a stack overflow in
// the app can still be handled. Threads that already have one (a sanitizer's, say) keep it.
struct AltStack {
  void* memory = nullptr;
  std::size_t size = 0;
  bool checked = false;

  void ensure() noexcept {
    if (checked) return;
    checked = true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    long min = sysconf(_SC_SIGSTKSZ);
    size = std::max<std::size_t>(min > 0 ? static_cast<std::size_t>(min) : 0, 64 * 1024);
    memory = std::malloc(size);
    if (memory == nullptr) return;
    stack_t st{};
    st.ss_sp = memory;
    st.ss_size = size;
    st.ss_flags = 0;
    if (sigaltstack(&st, nullptr) != 0) {
      std::free(memory);
      memory = nullptr;
      checked = false;  // tried again on the next call
    }
  }

  ~AltStack() {
    if (memory == nullptr) return;
    stack_t st{};
    st.ss_flags = SS_DISABLE;
    sigaltstack(&st, nullptr);
    std::free(memory);
  }
};

thread_local AltStack t_altstack;

// The signal mask a thread had when it first ran app code, put back after a caught fault (the
// handler leaves the fault's signal blocked, and the app may have changed the mask). Saving it
// in sigsetjmp instead costs a system call on every guarded call; the threads that run app
// code do not change their mask between calls.
struct EntryMask {
  sigset_t mask;
  bool saved = false;

  void ensure() noexcept {
    if (saved) return;
    saved = pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0;
  }
  void restore() const noexcept {
    if (saved) {
      pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      return;
    }
    // Unknown: at least take the fault signals out of the mask, so the next fault is caught.
    sigset_t faults;
    sigemptyset(&faults);
    for (int sig : kSignals) sigaddset(&faults, sig);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
  }
};

thread_local EntryMask t_entry_mask;

void chain(int sig, siginfo_t* info, void* uctx) {
  const struct sigaction& prev = g_previous[sig];
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, uctx);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: put it back and let the signal strike again once this handler returns
  // (it is blocked until then), so the process dies the way it would have without us.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void on_fault(int sig, siginfo_t* info, void* uctx) {
  GuardFrame* frame = t_frame;
  if (frame == nullptr) {
    chain(sig, info, uctx);
    return;
  }
  t_frame = nullptr;
  frame->code = crash_code_for_signal(sig, info != nullptr ? info->si_code : 0);
  frame->sig = sig;
  frame->fault_address =
      info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : std::uintptr_t{0};
  frame->pc = context_pc(uctx);
  siglongjmp(frame->env, 1);
}

void install_handlers() {
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_previous[sig]);
  }
}

}  // namespace

std::uint32_t crash_code_for_signal(int sig, int si_code) noexcept {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS: return kCrashAccessViolation;
    case SIGILL: return kCrashIllegalInstruction;
    case SIGABRT: return kCrashAbort;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return kCrashIntDivideByZero;
        case FPE_INTOVF: return kCrashIntOverflow;
        case FPE_FLTDIV: return kCrashFltDivideByZero;
        default: return kCrashFltInvalid;
      }
    default: return kCrashAccessViolation;
  }
}

std::optional<CrashInfo> run_guarded_info(void (*fn)(void*), void* arg) noexcept {
  std::call_once(g_install_once, install_handlers);
  t_altstack.ensure();
  t_entry_mask.ensure();

  GuardFrame frame;
  frame.code = 0;
  frame.sig = 0;
  frame.fault_address = 0;
  frame.pc = 0;
  GuardFrame* const outer = t_frame;
  if (sigsetjmp(frame.env, 0) != 0) {
    t_frame = outer;
    t_entry_mask.restore();
    CrashInfo info;
    info.code = frame.code;
    info.signal = frame.sig;
    info.fault_address = frame.fault_address;
    info.pc = frame.pc;
    // Back on the app's thread outside the handler: the loader may be asked now. The module
    // is still mapped, since the caller holds the library while it runs app code.
    Dl_info where{};
    if (info.pc != 0 && dladdr(reinterpret_cast<void*>(info.pc), &where) != 0 &&
        where.dli_fname != nullptr) {
      info.module = where.dli_fname;
      info.offset = info.pc - reinterpret_cast<std::uintptr_t>(where.dli_fbase);
    }
    return info;
  }
  t_frame = &frame;
  try {
    fn(arg);
  } catch (...) {
    t_frame = outer;
    CrashInfo info;
    info.code = kCrashCxxException;
    return info;
  }
  t_frame = outer;
  return std::nullopt;
}

HostCodeScope::HostCodeScope() noexcept : saved_(t_frame) { t_frame = nullptr; }
HostCodeScope::~HostCodeScope() { t_frame = static_cast<GuardFrame*>(saved_); }

bool in_app_code() noexcept { return t_frame != nullptr; }

}  // namespace talvik::host
