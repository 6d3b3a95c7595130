#include "host/crash_guard.h"

#include <gtest/gtest.h>

#include <fenv.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace talvik::host {
namespace {

// A write to a small non-null address: an access violation that no sanitizer check turns into
// something else first. ThreadSanitizer would see the faulting stores of several threads as a
// race on that address, though none of them ever happens.
__attribute__((no_sanitize("thread"))) void fault() {
  volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Integer division by zero as the processor sees it, without the sanitizer's check first.
__attribute__((no_sanitize("undefined"))) void divide_by_zero() {
  volatile int zero = 0;
  volatile int one = 1;
  one = one / zero;
}

// Floating-point faults trap only when enabled; the case turns trapping off again after.
void float_fault(int except, double numerator) {
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(except);
  volatile double zero = 0.0;
  volatile double r = numerator / zero;
  (void)r;
}

// A read of a mapped page past the end of its (empty) file: SIGBUS.
void bus_error() {
  char name[] = "/tmp/talvik-crash-guard-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(page, MAP_FAILED);
  volatile char c = *static_cast<volatile char*>(page);
  (void)c;
}

// Real faults of each kind, and the code the guard reports for them (the codes are the
// Windows exception codes apps are written against).
TEST(CrashGuard, ReportsTheCodeOfEachFault) {
  struct Case {
    const char* what;
    void (*fn)();
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"returns normally", [] {}, std::nullopt},
      {"bad write", [] { fault(); }, 0xC0000005u},
      {"bus error", [] { bus_error(); }, 0xC0000005u},
      {"integer division by zero", [] { divide_by_zero(); }, 0xC0000094u},
      {"float division by zero", [] { float_fault(FE_DIVBYZERO, 1.0); }, 0xC000008Eu},
      {"invalid float operation", [] { float_fault(FE_INVALID, 0.0); }, 0xC0000090u},
      {"abort", [] { std::abort(); }, 0xC0000409u},
      {"illegal instruction", [] { std::raise(SIGILL); }, 0xC000001Du},
      {"C++ exception", [] { throw std::runtime_error("x"); }, 0xE06D7363u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guarded(c.fn), c.expected) << c.what;
    fedisableexcept(FE_ALL_EXCEPT);
    feclearexcept(FE_ALL_EXCEPT);
  }
}

// The one code no fault on x86-64 Linux produces (the kernel reports INT_MIN / -1 as a
// division by zero), so it is checked on the mapping itself.
TEST(CrashGuard, IntegerOverflowSignalHasItsCode) {
  EXPECT_EQ(crash_code_for_signal(SIGFPE, FPE_INTOVF), 0xC0000095u);
}

TEST(CrashGuard, SurvivesRepeatedFaultsOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> caught{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (guarded([] { fault(); }) == kCrashAccessViolation) caught.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(caught.load(), 200);
}

// After a caught fault the thread's signal mask is what it was before the guarded call: the
// fault's signal open again (a second fault is caught, not fatal) and the thread's own blocked
// signals still blocked, even when the app changed the mask before it faulted.
TEST(CrashGuard, ThreadSignalMaskIsPutBackAfterAFault) {
  std::thread([] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    ASSERT_EQ(guarded([] {}), std::nullopt);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(guarded([] {
                  sigset_t usr2;
                  sigemptyset(&usr2);
                  sigaddset(&usr2, SIGUSR2);
                  pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
                  fault();
                }),
                kCrashAccessViolation);
      sigset_t now;
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
      EXPECT_EQ(sigismember(&now, SIGSEGV), 0) << i;
      EXPECT_EQ(sigismember(&now, SIGUSR2), 0) << i;
      EXPECT_EQ(sigismember(&now, SIGUSR1), 1) << i;
    }
  }).join();
}

TEST(CrashGuard, InnerGuardCatchesFirstAndOuterStillWorks) {
  std::optional<std::uint32_t> inner;
  auto outer = guarded([&] {
    inner = guarded([] { fault(); });
    EXPECT_TRUE(in_app_code());
    std::abort();
  });
  EXPECT_EQ(inner, kCrashAccessViolation);
  EXPECT_EQ(outer, kCrashAbort);
  EXPECT_FALSE(in_app_code());
}

// A fault in the framework must still bring the process down, even while an app has called
// back into it from inside a guarded call.
TEST(CrashGuardDeathTest, FaultOutsideAppCodeStillCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        guarded([] {
          HostCodeScope host_code;
          fault();
        });
      },
      "");
  EXPECT_DEATH(fault(), "");
}

}  // namespace
}  // namespace talvik::host
