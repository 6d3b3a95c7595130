#!/usr/bin/env bash
# A node to try without a QQ account, on 127.0.0.1 only: talvik-fakeqq plays QQ (token endpoint,
# API and gateway), the echo example app is signed with the demo framework's own trust store, and
# one bot runs on the fake QQ. Prints the panel's address and how to push a message; Ctrl+C (or
# SIGTERM) ends everything it started. Everything lives in a fresh folder each run.
#   scripts/demo.sh <build dir> <demo folder>      (ports: DEMO_PORT=8080, DEMO_QQ_PORT=18080)
set -euo pipefail
build="$(realpath "$1")"
dir="$(realpath -m "$2")"
src="$(cd "$(dirname "$0")/.." && pwd)"
port="${DEMO_PORT:-8080}"
qq_port="${DEMO_QQ_PORT:-18080}"
talvik="$build/src/framework/talvik"
pack="$build/src/tvk/tool/talvik-pack"
fakeqq="$build/tests/fakes/fakeqq/talvik-fakeqq"
echo_so="$build/apps/examples/echo/echo.so"
for f in "$talvik" "$pack" "$fakeqq" "$echo_so"; do
  [[ -e "$f" ]] || { echo "demo: $f is missing (build the tree first)" >&2; exit 1; }
done

rm -rf "$dir"
mkdir -p "$dir/data" "$dir/apps" "$dir/echo"
cp "$src/apps/examples/echo/manifest.json" "$echo_so" "$dir/echo/"
# Signed with the framework's own trust store, which it trusts at once.
"$pack" pack "$dir/echo" --trust-dir "$dir/data/trust" -o "$dir/apps/echo.tvk" >/dev/null
cat > "$dir/config.yaml" <<YAML
framework:
  data_dir: "$dir/data"
bots:
  - id: "102000001"
    secret: "demo-secret"
    intents: ["group_and_c2c"]
apps:
  dir: "$dir/apps"
YAML

pids=()
stop() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 0' INT TERM

"$fakeqq" --port "$qq_port" --env-file "$dir/fakeqq.env" </dev/null &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$dir/fakeqq.env" ]] && break; sleep 0.1; done
[[ -s "$dir/fakeqq.env" ]] || { echo "demo: talvik-fakeqq did not start on port $qq_port" >&2; exit 1; }

(set -a; . "$dir/fakeqq.env"; set +a
 exec "$talvik" -c "$dir/config.yaml" --web "127.0.0.1:$port") </dev/null &
pids+=($!)
up=""
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  kill -0 "${pids[1]}" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$up" ]] || { echo "demo: the framework did not start (its output is above)" >&2; exit 1; }

cat <<TEXT

==== Talvik 演示已就绪（只监听 127.0.0.1，无需 QQ 账号）====
  面板:        http://127.0.0.1:$port/
  推一条群消息: curl -d '{"group":"G1","member":"U1","content":"ping"}' http://127.0.0.1:$qq_port/_fakeqq/group
  echo 应用的回复会在上方显示为 [QQ API] POST /v2/groups/G1/messages …
  已发出的调用: curl http://127.0.0.1:$qq_port/_fakeqq/sent
  Ctrl+C 结束演示
TEXT
wait -n "${pids[@]}" || true
