#!/usr/bin/env bash
# The Windows programs themselves under Wine, as a provider's machine runs them:
#   talvik-pack.exe packs and verifies a package holding a DLL app (its PE exports checked);
#   talvik.exe, its configuration, data and apps in a folder named outside the ANSI code page
#   (应用), opens its store there, serves /healthz and the panel on loopback, and ends when it
#   is told to.
#   programs_test.sh <talvik.exe> <talvik-pack.exe> <app.dll> <wine-run.sh>
set -euo pipefail

talvik=$1 pack=$2 dll=$3 run=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d /tmp/talvik-wine-programs-XXXXXX)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
# Wine sees the Unix root as drive Z:.
win() { echo "Z:${1//\//\\}"; }

echo "== talvik-pack.exe packs a DLL app and verifies it"
app=$tmp/应用/echo
mkdir -p "$app"
cp "$dll" "$app/echo.dll"
cat >"$app/manifest.json" <<'JSON'
{"name": "echo", "version": "1.0.0", "entry": {"windows": "echo.dll"},
 "subscribe": ["GROUP_AT_MESSAGE_CREATE"], "capabilities": ["send"]}
JSON
"$run" "$pack" pack "$(win "$app")" --trust-dir "$(win "$tmp/trust")" \
  -o "$(win "$tmp/echo-1.0.0.tvk")" >"$tmp/pack.log" 2>&1 || fail "pack: $(cat "$tmp/pack.log")"
grep -q "入口 (windows) echo.dll: PE，必需导出齐全" "$tmp/pack.log" || fail "pack: $(cat "$tmp/pack.log")"
"$run" "$pack" verify "$(win "$tmp/echo-1.0.0.tvk")" --trust-dir "$(win "$tmp/trust")" \
  >"$tmp/verify.log" 2>&1 || fail "verify: $(cat "$tmp/verify.log")"
grep -q "echo.dll" "$tmp/verify.log" || fail "verify: $(cat "$tmp/verify.log")"

echo "== talvik.exe serves its panel on loopback, its folders named in Chinese"
root=$tmp/应用/node
mkdir -p "$root/data" "$root/apps"
cat >"$root/config.yaml" <<YAML
framework:
  data_dir: "$(win "$root/data" | tr '\\' '/')"
  log:
    level: info
    format: text
    file: "$(win "$root/logs/talvik.log" | tr '\\' '/')"
bots: []
apps:
  dir: "$(win "$root/apps" | tr '\\' '/')"
YAML
# A port below Linux's ephemeral range (32768 and up), so that no outgoing connection holds
# it; another test may still hold one, so a port taken at bind is tried again with another.
ok=""
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 12000))
  NO_COLOR=1 "$run" "$talvik" -c "$(win "$root/config.yaml")" --web "127.0.0.1:$port" \
    >"$tmp/talvik.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    if [[ $(curl -s -m 2 "http://127.0.0.1:$port/healthz" || true) == ok ]]; then ok=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $ok ]] && break
  kill -0 "$pid" 2>/dev/null && fail "no /healthz: $(tail -20 "$tmp/talvik.log")"
  wait "$pid" 2>/dev/null || true
  pid=""
  grep -q "bind 127.0.0.1:$port" "$tmp/talvik.log" || fail "talvik.exe ended: $(tail -20 "$tmp/talvik.log")"
done
[[ -n $ok ]] || fail "no /healthz: $(tail -20 "$tmp/talvik.log")"
code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")
[[ $code == 200 ]] || fail "panel: HTTP $code"
[[ -f $root/data/talvik.db ]] || fail "no store in the data folder: $(ls "$root/data")"
# The daily log file, in a folder named outside the ANSI code page too.
compgen -G "$root/logs/talvik.log.*" >/dev/null || fail "no log file in $root/logs: $(ls "$root" "$root/logs" 2>&1)"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""
echo "1 passed, 0 failed"
