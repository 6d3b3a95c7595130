#!/usr/bin/env bash
# Runs a Windows program under Wine with the tree's test prefix: the emulator CMake and ctest
# start the Windows tests with (CMAKE_CROSSCOMPILING_EMULATOR), and a way to try a program by
# hand:  scripts/wine-run.sh build/windows/src/framework/talvik.exe --help
# The prefix is made once (in the cache beside the Windows libraries) and one Wine server keeps
# running for it (`wineserver -p`), so that a test starts in a few hundredths of a second, not
# the seconds a cold Wine takes. A crash never starts Wine's debugger: AeDebug is cleared, so a
# program that faults ends with its exception code as it would on a Windows server.
set -euo pipefail

if [[ -z "${TALVIK_WIN_CACHE:-}" ]]; then
  if [[ $(id -u) -eq 0 ]]; then TALVIK_WIN_CACHE=/var/cache/talvik-win
  else TALVIK_WIN_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/talvik-win; fi
fi
export WINEPREFIX=${TALVIK_WINEPREFIX:-$TALVIK_WIN_CACHE/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko download prompts, and no window for a console program.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY

if [[ ! -f $WINEPREFIX/.talvik-ready ]]; then
  (
    # One maker at a time: ctest starts many tests at once.
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [[ ! -f $WINEPREFIX/.talvik-ready ]]; then
      wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
      wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
        </dev/null >/dev/null 2>&1 9>&- || true
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ \
        /d 0 /f </dev/null >/dev/null 2>&1 9>&- || true
      # Wine's own crash dialog stays closed too.
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        </dev/null >/dev/null 2>&1 9>&- || true
      # The server writes the registry out when it ends.
      wineserver -k >/dev/null 2>&1 || true
      wineserver -w >/dev/null 2>&1 || true
      touch "$WINEPREFIX/.talvik-ready"
    fi
  )
fi
# A persistent server: started once, reused by every later program of this prefix. Wine's own
# background programs (services.exe, winedevice.exe) live as long as the server and inherit
# the standard streams of the program that started them: started here on the null device, so
# that no test's output pipe stays open after the test (ctest would wait for it forever).
if ! pgrep -f 'system32.services[.]exe' >/dev/null; then
  (
    exec 9>"$WINEPREFIX.lock"
    flock 9
    # (fd 9 closed: a server that held the lock would hold it for good)
    wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
    if ! pgrep -f 'system32.services[.]exe' >/dev/null; then
      wine wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
  )
fi
exec wine "$@"
