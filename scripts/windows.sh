#!/usr/bin/env bash
# The Windows programs, cross-built with mingw-w64 in build/windows:
#   scripts/windows.sh            talvik.exe, talvik-node-agent.exe, talvik-pack.exe and the
#                                 launcher talvik-provider.exe that carries the first two
#   scripts/windows.sh test       the same build with its tests, run under Wine (ctest -L wine),
#                                 then the provider end-to-end test of the Linux test build
#                                 (build/test, or TALVIK_LINUX_TEST_DIR) against them
# Installs the cross compiler and Wine (scripts/deps.sh win32) and builds the libraries once
# (scripts/windows-deps.sh, cached outside the work tree).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-build}
build=${TALVIK_WIN_BUILD:-$root/build/windows}
jobs=${JOBS:-$(nproc)}

"$root/scripts/deps.sh" build
"$root/scripts/deps.sh" win32
prefix=$("$root/scripts/windows-deps.sh")

tests=OFF
[[ $mode == test ]] && tests=ON
if [[ ! -f $build/build.ninja ]] || ! grep -qs "TALVIK_WIN_PREFIX:PATH=$prefix\$" "$build/CMakeCache.txt" ||
   ! grep -qs "TALVIK_BUILD_TESTS:BOOL=$tests\$" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DTALVIK_WIN_PREFIX:PATH="$prefix" \
    -DTALVIK_BUILD_TESTS=$tests -DTALVIK_BUILD_BENCH=OFF
fi
if [[ $mode == test ]]; then
  cmake --build "$build" -j "$jobs"
  # Every test below needs Wine: one that cannot start is a failure of its own, said once.
  if [[ $("$root/scripts/wine-run.sh" cmd /c echo wine-ok </dev/null 2>&1 | tr -d '\r') != *wine-ok* ]]; then
    echo "windows.sh: Wine cannot start a Windows program here (scripts/wine-run.sh cmd /c echo);" \
         "the Windows tests cannot run" >&2
    exit 1
  fi
  # Every test program runs through scripts/wine-run.sh (the build's emulator): one Wine server
  # for the whole run, and a prefix made once.
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 120 -L wine)
  # The provider's road: the Linux test build's fakes and test program, driving these
  # Windows programs under Wine (tests/windows/provider_e2e_test.cpp).
  linux=${TALVIK_LINUX_TEST_DIR:-$root/build/test}
  if [[ -f $linux/build.ninja ]]; then
    cmake --build "$linux" -j "$jobs" --target provider_e2e_test
    (cd "$linux" && TALVIK_WIN_BUILD=$build ctest --output-on-failure --timeout 300 -L wine)
  else
    echo "windows.sh: no Linux test build in $linux (make build-test makes it):" \
         "the provider end-to-end test did not run" >&2
  fi
else
  cmake --build "$build" -j "$jobs" --target talvik talvik-node-agent talvik-pack talvik-provider
  for exe in src/framework/talvik.exe src/agent/talvik-node-agent.exe \
             src/tvk/tool/talvik-pack.exe src/launcher/talvik-provider.exe; do
    echo "$build/$exe"
  done
fi
