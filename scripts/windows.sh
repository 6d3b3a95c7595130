#!/usr/bin/env bash
# The Windows programs, cross-built with mingw-w64 in build/windows:
#   scripts/windows.sh            talvik.exe, talvik-node-agent.exe, talvik-pack.exe and the
#                                 launcher talvik-provider.exe that carries the first two
#   scripts/windows.sh test       the same build with its tests, run under Wine (ctest -L wine)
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

# Cases whose expectations are still Linux's own (a library named .so in a package or in a
# message, the POSIX text of a system error, SIGSEGV for a stack overflow, which Windows reports
# as 0xC00000FD): they run on Windows and fail on the expectation alone. Each needs a Windows
# expectation of its own (docs/windows.md); until then they are left out here by name. A few
# do not get that far under Wine: the developer watcher's restart and the supervisor's retry
# of a missing program wait for what never comes, and the load-marker death test's child ends
# the whole test program.
linux_only="^(HostLoad\.(DiscoversTheLibraryByNameWithoutEntry|EachFailureGivesItsMessageAndLeavesTheRecordFailed"
linux_only+="|StartUpInstallsPackagesAndLoadsHandPlacedAppsOnlyInDeveloperMode"
linux_only+="|DeveloperLibraryRewrittenInPlaceThenRestarted|UnreadableDeveloperFolderIsListedWithTheReason"
linux_only+="|WatchedDeveloperLibraryRestartsOnceItIsLeftAlone)"
linux_only+="|HostLoadDeathTest\.AppWhoseLoadKilledTheProcessIsSkippedUntilEnabled"
linux_only+="|HostPackages\.(PlatformKeysAreTrustedAtStartUp|RefusedReinstallKeepsTheRunningApp"
linux_only+="|RefusedPackagesAreAuditedAndDoNotStopOthers|RefusedPackageIsListedWithItsFixAndCanBeRetried"
linux_only+="|LinkedDeveloperFolderIsADeveloperApp|RestartInstallsThePackageAgain"
linux_only+="|InstalledIntoTheCacheAndLoaded|MinimumFrameworkVersion)"
linux_only+="|HostUi\.ResponseSizeAndErrors"
linux_only+="|StagingTest\.ExistingDestinationIsRefusedBeforeAnythingIsCreated"
linux_only+="|PackTest\.(PackFailuresNameTheirCause|RepeatedUseKeepsNoFileDescriptors)"
linux_only+="|SupervisedStandinTest\.FailedStartsAreRetried)\$"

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
  # Every test program runs through scripts/wine-run.sh (the build's emulator): one Wine server
  # for the whole run, and a prefix made once.
  cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 120 -L wine -E "$linux_only"
else
  cmake --build "$build" -j "$jobs" --target talvik talvik-node-agent talvik-pack talvik-provider
  for exe in src/framework/talvik.exe src/agent/talvik-node-agent.exe \
             src/tvk/tool/talvik-pack.exe src/launcher/talvik-provider.exe; do
    echo "$build/$exe"
  done
fi
