// The crash guard on Windows: a vectored exception handler, which sees a fault first on the
// thread that raised it, before any frame-based handler and also for a stack overflow (where
// SetUnhandledExceptionFilter alone would see the process die). A fault inside guarded app
// code jumps back to the guard; every other exception, and every C++ throw (0x20474343, which
// GCC's unwinder raises through the same machinery), passes on untouched.
#include <windows.h>

#include <malloc.h>

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/crash_guard.h"
#include "platform/library.h"

namespace talvik::host {
namespace {

struct GuardFrame {
  jmp_buf env;
  volatile std::uint32_t code;
  volatile int sig;
  volatile std::uintptr_t fault_address;
  volatile std::uintptr_t pc;
  volatile bool stack_overflow;
};

thread_local GuardFrame* t_frame = nullptr;
std::once_flag g_install_once;

// The signal of the same fault on POSIX systems, so that the report reads the same there.
int signal_of(DWORD code) {
  switch (code) {
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_BREAKPOINT: return SIGILL;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK: return SIGFPE;
    default: return SIGSEGV;
  }
}

// Only faults: everything else a thread raises (a C++ throw, a debugger's notice, a thread's
// name) is none of the guard's business.
bool is_fault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_STACK_OVERFLOW: return true;
    default: return false;
  }
}

// The codes the SDK documents: an in-page error is reported as the access violation it is on
// POSIX (SIGBUS), and a stack overflow keeps its own code.
std::uint32_t reported_code(DWORD code) {
  switch (code) {
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return kCrashAccessViolation;
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_BREAKPOINT: return kCrashIllegalInstruction;
    default: return code;
  }
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* ep) {
  GuardFrame* frame = t_frame;
  const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
  if (frame == nullptr || !is_fault(rec->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  t_frame = nullptr;
  frame->code = reported_code(rec->ExceptionCode);
  frame->sig = signal_of(rec->ExceptionCode);
  frame->stack_overflow = rec->ExceptionCode == EXCEPTION_STACK_OVERFLOW;
  frame->fault_address = 0;
  if (rec->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && rec->NumberParameters >= 2) {
    frame->fault_address = static_cast<std::uintptr_t>(rec->ExceptionInformation[1]);
  }
  frame->pc = reinterpret_cast<std::uintptr_t>(rec->ExceptionAddress);
  // The x87 and SSE state of the faulting code is left as it was; the jump restores the
  // guard's registers only.
  longjmp(frame->env, 1);
}

// abort() raises SIGABRT through the C runtime's signal table, not as an exception; inside
// guarded code it jumps back the same way, anywhere else it ends the process as it would have.
void on_abort(int sig) {
  GuardFrame* frame = t_frame;
  if (frame == nullptr) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  t_frame = nullptr;
  frame->code = kCrashAbort;
  frame->sig = SIGABRT;
  frame->fault_address = 0;
  frame->pc = 0;
  frame->stack_overflow = false;
  std::signal(SIGABRT, on_abort);  // the C runtime resets it before calling
  longjmp(frame->env, 1);
}

void install_handlers() {
  AddVectoredExceptionHandler(1, on_exception);
  std::signal(SIGABRT, on_abort);
}

// Room on the thread's stack for the handler once a stack overflow has used up the rest.
thread_local bool t_guarantee = false;
void ensure_stack_guarantee() {
  if (t_guarantee) return;
  t_guarantee = true;
  ULONG size = 64 * 1024;
  SetThreadStackGuarantee(&size);
}

}  // namespace

std::uint32_t crash_code_for_signal(int sig, int /*si_code*/) noexcept {
  switch (sig) {
    case SIGSEGV: return kCrashAccessViolation;
    case SIGILL: return kCrashIllegalInstruction;
    case SIGABRT: return kCrashAbort;
    case SIGFPE: return kCrashIntDivideByZero;
    default: return kCrashAccessViolation;
  }
}

std::optional<CrashInfo> run_guarded_info(void (*fn)(void*), void* arg) noexcept {
  std::call_once(g_install_once, install_handlers);
  ensure_stack_guarantee();

  GuardFrame frame;
  frame.code = 0;
  frame.sig = 0;
  frame.fault_address = 0;
  frame.pc = 0;
  frame.stack_overflow = false;
  GuardFrame* const outer = t_frame;
  // A null frame: the jump back restores registers only, it does not unwind the frames in
  // between through SEH (the app's frames and the exception dispatcher's are abandoned, as a
  // POSIX siglongjmp abandons them).
  if (_setjmp(frame.env, nullptr) != 0) {
    t_frame = outer;
    // A stack overflow used up the guard page; without it back, the next overflow would end
    // the process without an exception.
    if (frame.stack_overflow) _resetstkoflw();
    CrashInfo info;
    info.code = frame.code;
    info.signal = frame.sig;
    info.fault_address = frame.fault_address;
    info.pc = frame.pc;
    if (auto where = platform::module_of(reinterpret_cast<const void*>(info.pc))) {
      info.module = std::move(where->file);
      info.offset = info.pc - where->base;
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
