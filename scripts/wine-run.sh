#!/usr/bin/env bash
# Runs a Windows program under Wine with the tree's test prefix: the emulator CMake and ctest
# start the Windows tests with (CMAKE_CROSSCOMPILING_EMULATOR), and a way to try a program by
# hand:  scripts/wine-run.sh build/windows/src/framework/talvik.exe --help
# The prefix is made once (in the cache beside the Windows libraries) and one Wine server keeps
# running for it (`wineserver -p`), so that a test starts in a few hundredths of a second, not
# the seconds a cold Wine takes. A crash never starts Wine's debugger (AeDebug names none that
# can start), so a program that faults ends with its exception code as on a Windows server.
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

# What the prefix is set up with; a prefix made by an older form of this script is set up again.
ready=$WINEPREFIX/.talvik-ready
setup=3
if [[ $(cat "$ready" 2>/dev/null) != "$setup" ]]; then
  (
    # One maker at a time: ctest starts many tests at once.
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [[ $(cat "$ready" 2>/dev/null) != "$setup" ]]; then
      fresh=""
      if [[ ! -f $WINEPREFIX/system.reg ]]; then
        wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
        fresh=1
      fi
      # No debugger for a crash: without a Debugger value Wine starts winedbg anyway (after a
      # message box when Auto is 0), which reads the program's debug information for tens of
      # seconds. An empty command that cannot start ends the program with its exception code.
      aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
      wine reg add "$aedebug" /v Debugger /t REG_SZ /d "" /f </dev/null >/dev/null 2>&1 9>&- || true
      wine reg add "$aedebug" /v Auto /t REG_SZ /d 1 /f </dev/null >/dev/null 2>&1 9>&- || true
      # Windows without a screen: the null display driver keeps them (a test reads and drives
      # the launcher's form through its messages) where the X11 one would fail to start.
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f \
        </dev/null >/dev/null 2>&1 9>&- || true
      # Wine's own crash dialog stays closed too.
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        </dev/null >/dev/null 2>&1 9>&- || true
      # The first server writes the registry out when it ends, and makes way for the persistent
      # one below. (An older prefix's running server takes the changes as they are: ending it
      # would end every program it serves.)
      if [[ -n $fresh ]]; then
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
      fi
      echo "$setup" >"$ready"
    fi
  )
fi
# A persistent server: started once, reused by every later program of this prefix. Wine's own
# background programs (services.exe, winedevice.exe) live as long as the server and inherit
# the standard streams of the program that started them: started here on the null device, so
# that no test's output pipe stays open after the test (ctest would wait for it forever).
# Another prefix's server (another tree, another user of the machine) is not this one's.
served() {
  local pid
  for pid in $(pgrep -f 'system32.services[.]exe' || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
if ! served; then
  (
    exec 9>"$WINEPREFIX.lock"
    flock 9
    # (fd 9 closed: a server that held the lock would hold it for good)
    wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
    if ! served; then
      wine wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
  )
fi
exec wine "$@"
