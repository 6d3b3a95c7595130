#!/usr/bin/env bash
# The Windows launcher in Wine on a virtual X server: builds it with mingw-w64, opens the
# form, checks its title, size and controls, types and clicks through the X server, and
# checks the status texts and the agent it starts (a Windows stand-in).
#   form_test.sh BUILD_DIR [SCREENSHOT.png]
# Exits 77 (skipped) when mingw-w64, Wine, Xvfb or xdotool are missing: scripts/deps.sh win32.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:?build folder}
shot=${2:-}

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine wineserver Xvfb \
            xdotool xwininfo import; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/deps.sh win32 installs the Windows test tools)"
    exit 77
  fi
done

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "cross build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build" >/dev/null
exe="$build/talvik-provider.exe"
probe="$build/form_probe.exe"

step "window functions are looked up at run time, not imported"
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z')
echo "$imports" | grep -qE '^(user32|gdi32)\.dll$' && fail "imports: $imports"

tmp=$(mktemp -d /tmp/talvik-wine-XXXXXX)
xvfb_pid=""
cleanup() {
  set +e
  [[ -n "${WINEPREFIX:-}" ]] && wineserver -k 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

step "virtual X server"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$tmp/display" ]] && break; sleep 0.1; done
[[ -s "$tmp/display" ]] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=":$(head -n1 "$tmp/display")"

step "Wine prefix (the first start takes a while)"
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
timeout 300 wineboot -i >"$tmp/wineboot.log" 2>&1 || fail "wineboot: $(tail -5 "$tmp/wineboot.log")"
# Wine draws the frame itself, so the X window is the whole 520 x 420 window.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
# A font with Chinese glyphs for the screenshot, where the system has one: Wine reads the
# fonts in its own Fonts folder, and stands it in for the form's and the caption's faces.
cjk=$(fc-match -f '%{file}' 'WenQuanYi Micro Hei' 2>/dev/null || true)
if [[ "$cjk" == *wqy* && -f "$cjk" ]]; then
  cp "$cjk" "$WINEPREFIX/drive_c/windows/Fonts/"
  for face in 'Microsoft YaHei UI' 'Tahoma'; do
    wine reg add 'HKCU\Software\Wine\Fonts\Replacements' \
      /v "$face" /t REG_SZ /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1
  done
fi
appdata=$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
settings=$(winepath -u "$appdata" 2>/dev/null)/TalvikProvider
mkdir -p "$settings"
printf '{\n  "token": "",\n  "access": ""\n}' >"$settings/provider.json"

step "open the form"
TALVIK_NODE_TOKEN=inherited-and-stale wine "$exe" >"$tmp/launcher.log" 2>&1 &
launcher_pid=$!
wid=$(timeout 120 xdotool search --sync --limit 1 --name '^Talvik 服务商版$' | head -n1) ||
  fail "no window titled 'Talvik 服务商版'"
layout=$(wine "$probe" layout | tr -d '\r')
echo "$layout"
size=$(xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[[ "$size" == "520x420" ]] || fail "X window is $size, not 520x420"

expect() { grep -qF -- "$1" <<<"$layout" || fail "layout lacks: $1"; }
expect "title=Talvik 服务商版"
expect "outer=520x420"
# Windows adds WS_CLIPSIBLINGS to every top-level window; no sizing border, no maximise box.
style=$((16#$(sed -n 's/^style=//p' <<<"$layout")))
(( (style & ~0x04000000) == 0x10CA0000 )) || fail "window style $(printf %08x "$style")"
expect "control=STATIC id=0 x=16 y=16 w=470 h=78 style=50000000 ex=00000000 text=节点令牌从服务商后台复制。没有公网时，下面这一项留空。"
expect "control=STATIC id=0 x=16 y=102 w=470 h=22 style=50000000 ex=00000000 text=节点令牌"
expect "control=EDIT id=0 x=16 y=124 w=470 h=28 style=50010080 ex=00000200 text="
expect "control=STATIC id=0 x=16 y=164 w=470 h=22 style=50000000 ex=00000000 text=入站地址（没有公网就留空）"
expect "control=EDIT id=0 x=16 y=186 w=470 h=28 style=50010080 ex=00000200 text="
expect "control=BUTTON id=1 x=16 y=226 w=160 h=36 style=50010000 ex=00000000 text=启动"
expect "control=STATIC id=0 x=16 y=272 w=470 h=48 style=50000000 ex=00000000 text="
[[ $(grep -c '^control=EDIT' <<<"$layout") == 2 ]] || fail "not two inputs"

# Screen point of a spot in the client area.
read -r cx cy < <(sed -n 's/^client=.* at \(-\?[0-9]*\),\(-\?[0-9]*\)$/\1 \2/p' <<<"$layout")
click() { xdotool mousemove --sync $((cx + $1)) $((cy + $2)) click 1; }
status() {
  local got
  got=$(wine "$probe" wait-status "$1" 20000 | tr -d '\r' || true)
  echo "$got"
  [[ "$got" == "status=$1" ]] || fail "status is not '$1'"
}

step "empty token"
click 96 244
status "请填写节点令牌。"

step "typed values are read from the inputs"
click 200 138
xdotool type --delay 30 typed-token
click 200 200
xdotool type --delay 30 1.2.3.4
click 96 244
status "写成 公网IP:端口，例如 1.2.3.4:8080。没有公网就留空。"

step "a 600-character token is read as its first 511 characters; the start succeeds"
long=$(printf 'x%.0s' $(seq 600))
wine "$probe" set-field 0 "  $long  " >/dev/null
wine "$probe" set-field 1 "" >/dev/null
click 96 244
status "已用平台转发启动，不需要公网。这个窗口可以关掉。"
report="$settings/run/standin-agent.txt"
for _ in $(seq 200); do [[ -s "$report" ]] && break; sleep 0.1; done
[[ -s "$report" ]] || fail "the agent stand-in did not start"
tr -d '\r' <"$report" | grep -qxF "TALVIK_NODE_TOKEN=$(printf 'x%.0s' $(seq 509))" ||
  fail "token not cut at 511 characters and trimmed: $(grep -i node_token "$report")"
[[ $(grep -ci '^talvik_node_token=' "$report") == 1 ]] || fail "inherited token not replaced"
for want in "TALVIK_PANEL_URL=tunnel://local" "TALVIK_WEB_ADDR=127.0.0.1:18080" \
            "TALVIK_CONTROL_ADDR=127.0.0.1:8091"; do
  tr -d '\r' <"$report" | grep -qxF "$want" || fail "agent environment lacks $want"
done
tr -d '\r' <"$report" | grep -q '^TALVIK_FRAMEWORK_BIN=C:\\.*\\TalvikProvider\\run\\talvik.exe$' ||
  fail "framework path: $(grep FRAMEWORK_BIN "$report")"
cmp -s "$settings/run/talvik.exe" "$build/talvik_launcher_standin_framework.exe" ||
  fail "talvik.exe differs from the embedded image"
cmp -s "$settings/run/talvik-node-agent.exe" "$build/talvik_launcher_standin_agent.exe" ||
  fail "talvik-node-agent.exe differs from the embedded image"
printf -v want '{\n  "token": "%s",\n  "access": ""\n}' "$(printf 'x%.0s' $(seq 509))"
[[ "$(cat "$settings/provider.json")" == "$want" ]] || fail "provider.json: $(cat "$settings/provider.json")"

if [[ -n "$shot" ]]; then
  step "screenshot"
  import -window "$wid" "$shot"
  echo "wrote $shot"
fi

step "closing the window ends the launcher"
wine "$probe" close >/dev/null
for _ in $(seq 200); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$launcher_pid" 2>/dev/null && fail "the launcher did not end"
echo "PASS"
