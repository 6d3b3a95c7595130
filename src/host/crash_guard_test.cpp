#include "host/crash_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace talvik::host {
namespace {

// A write to a small non-null address: an access violation that no sanitizer check turns into
// something else first.
void fault() {
  volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

TEST(CrashGuard, ReportsTheCodeOfEachFault) {
  struct Case {
    const char* what;
    void (*fn)();
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"returns normally", [] {}, std::nullopt},
      {"bad write", [] { fault(); }, kCrashAccessViolation},
      {"abort", [] { std::abort(); }, kCrashAbort},
      {"illegal instruction", [] { std::raise(SIGILL); }, kCrashIllegalInstruction},
      {"C++ exception", [] { throw std::runtime_error("x"); }, kCrashCxxException},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guarded(c.fn), c.expected) << c.what;
  }
}

TEST(CrashGuard, MapsFaultSignals) {
  EXPECT_EQ(crash_code_for_signal(SIGSEGV, 0), kCrashAccessViolation);
  EXPECT_EQ(crash_code_for_signal(SIGBUS, 0), kCrashAccessViolation);
  EXPECT_EQ(crash_code_for_signal(SIGFPE, FPE_INTDIV), kCrashIntDivideByZero);
  EXPECT_EQ(crash_code_for_signal(SIGFPE, FPE_INTOVF), kCrashIntOverflow);
  EXPECT_EQ(crash_code_for_signal(SIGFPE, FPE_FLTDIV), kCrashFltDivideByZero);
  EXPECT_EQ(crash_code_for_signal(SIGFPE, FPE_FLTINV), kCrashFltInvalid);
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
