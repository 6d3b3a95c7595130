// The crash guard on Windows: real faults of each kind on the vectored exception handler, the
// codes Windows itself gives them, C++ throws passing through, and the report's module+offset.
#include <windows.h>

#include <gtest/gtest.h>

#include <float.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/crash_guard.h"

namespace talvik::host {
namespace {

void fault() {
  volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

void wild_read() {
  volatile std::uintptr_t address = 0x7ff0'dead'0000ull;
  volatile int v = *reinterpret_cast<volatile int*>(address);
  (void)v;
}

void divide_by_zero() {
  volatile int zero = 0;
  volatile int one = 1;
  one = one / zero;
}

// INT_MIN / -1 traps on x86-64 as an overflow, which Windows reports as such.
void divide_overflow() {
  volatile int min = INT32_MIN;
  volatile int minus_one = -1;
  min = min / minus_one;
}

// Floating-point faults trap only when unmasked; the case masks them again after.
void float_fault(unsigned int except, double numerator) {
  _clearfp();
  _controlfp(_controlfp(0, 0) & ~except, _MCW_EM);
  volatile double zero = 0.0;
  volatile double r = numerator / zero;
  (void)r;
}

__attribute__((noinline)) int recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return recurse(depth + 1) + pad[0];
}

// Wine decodes INT_MIN / -1 as a division by zero; Windows tells the two apart.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(CrashGuardWin32, ReportsTheCodeOfEachFault) {
  struct Case {
    const char* what;
    void (*fn)();
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"returns normally", [] {}, std::nullopt},
      {"null write", [] { fault(); }, 0xC0000005u},
      {"wild read", [] { wild_read(); }, 0xC0000005u},
      {"integer division by zero", [] { divide_by_zero(); }, 0xC0000094u},
      {"integer overflow", [] { divide_overflow(); }, under_wine() ? 0xC0000094u : 0xC0000095u},
      {"float division by zero", [] { float_fault(_EM_ZERODIVIDE, 1.0); }, 0xC000008Eu},
      {"invalid float operation", [] { float_fault(_EM_INVALID, 0.0); }, 0xC0000090u},
      {"trap", [] { __builtin_trap(); }, 0xC000001Du},
      {"breakpoint", [] { DebugBreak(); }, 0xC000001Du},
      {"abort", [] { std::abort(); }, 0xC0000409u},
      {"stack overflow", [] { (void)recurse(0); }, 0xC00000FDu},
      {"C++ exception", [] { throw std::runtime_error("x"); }, 0xE06D7363u},
  };
  for (int round = 0; round < 2; ++round) {  // the second round shows the guard still armed
    for (const auto& c : cases) {
      EXPECT_EQ(guarded(c.fn), c.expected) << c.what << " (round " << round << ")";
      _clearfp();
      _controlfp(_MCW_EM, _MCW_EM);
    }
  }
}

// The report an app author reads: the code, the signal of the same fault elsewhere, the
// address touched, and the module with the offset of the faulting instruction.
TEST(CrashGuardWin32, ReportNamesTheModuleAndOffset) {
  auto info = guarded_info([] { fault(); });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, kCrashAccessViolation);
  EXPECT_EQ(info->fault_address, 16u);
  ASSERT_FALSE(info->module.empty());
  EXPECT_TRUE(info->module.ends_with("host_test.exe")) << info->module;
  EXPECT_GT(info->offset, 0u);
  const std::string text = describe_crash(*info, "app.dll");
  EXPECT_TRUE(text.starts_with("code=0xc0000005 SIGSEGV，访问地址 0x10，位于 app.dll+0x")) << text;
}

TEST(CrashGuardWin32, SurvivesRepeatedFaultsOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> caught{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (guarded([] { fault(); }) == kCrashAccessViolation) caught.fetch_add(1);
        if (guarded([] { (void)recurse(0); }) == kCrashStackOverflow) caught.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(caught.load(), 400);
}

TEST(CrashGuardWin32, InnerGuardCatchesFirstAndOuterStillWorks) {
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

// A C++ exception thrown and caught inside app code is the app's business: the guard lets
// GCC's unwinder (exception 0x20474343) do its work.
TEST(CrashGuardWin32, ThrowsCaughtInsideAppCodePassThrough) {
  int caught = 0;
  auto r = guarded([&] {
    for (int i = 0; i < 100; ++i) {
      try {
        throw std::runtime_error("inside");
      } catch (const std::exception&) {
        ++caught;
      }
    }
  });
  EXPECT_EQ(r, std::nullopt);
  EXPECT_EQ(caught, 100);
}

TEST(CrashGuardWin32DeathTest, FaultOutsideAppCodeStillCrashes) {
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
