#!/usr/bin/env bash
# Restart faults against the built programs, on loopback only.
#
#   tests/faults/restart_faults.sh <build dir> [rounds]
#
# 1. A framework with a bot (QQ played by talvik-fakeqq) is SIGKILLed and started again
#    `rounds` times on the same data folder: every start must reach "Talvik 框架运行中" (a lock
#    left by the killed one must never block), and the database must pass integrity_check
#    (python3's sqlite3) after the last kill.
# 2. A second framework on the folder in use, on the same port and on another: both must exit
#    non-zero with "数据目录已被另一个 talvik 进程使用（pid …）" while the first keeps serving.
# 3. The agent cases (framework SIGKILLed under the agent and its bot answering again; agent
#    restarted and taking its framework over; the framework's account reading no credential)
#    and the second-framework table, `rounds` times each through ctest.
#
# Prints one line per check and exits 1 when any failed.
set -u
build=${1:?usage: restart_faults.sh <build dir> [rounds]}
rounds=${2:-20}
talvik="$build/src/framework/talvik"
fakeqq="$build/tests/fakes/fakeqq/talvik-fakeqq"
work=$(mktemp -d /tmp/talvik-faults.XXXXXX)
failed=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
check() {  # name, condition result (0 = passed), detail
  if [ "$2" -eq 0 ]; then echo "ok    $1 $3"; else echo "FAIL  $1 $3"; failed=1; fi
}
wait_for() {  # file, text, seconds
  for _ in $(seq 1 $(( $3 * 10 ))); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

"$fakeqq" --port "$(free_port)" --env-file "$work/qq.env" </dev/null >"$work/fakeqq.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/qq.env" ] && break; sleep 0.1; done
set -a; . "$work/qq.env"; set +a
cat >"$work/config.yaml" <<YAML
framework:
  data_dir: "$work/data"
  log:
    level: info
    format: text
bots:
  - id: "102005"
    secret: "s"
apps:
  dir: "$work/apps"
YAML
mkdir -p "$work/apps"
web="127.0.0.1:$(free_port)"

# 1. SIGKILL loop.
blocked=0
for i in $(seq 1 "$rounds"); do
  : >"$work/fw.out"
  "$talvik" -c "$work/config.yaml" --web "$web" >"$work/fw.out" 2>&1 &
  fw=$!
  if ! wait_for "$work/fw.out" "Talvik 框架运行中" 20; then
    blocked=$((blocked + 1))
    grep -q "数据目录已被另一个" "$work/fw.out" && echo "      round $i: blocked by a stale lock"
  fi
  sleep 0.$((RANDOM % 5))
  kill -9 "$fw"; wait "$fw" 2>/dev/null
done
check "sigkill-restarts" "$blocked" "($rounds kills, $blocked starts that did not come up)"
integrity=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check').fetchone()[0])" "$work/data/talvik.db" 2>&1)
[ "$integrity" = "ok" ]; check "integrity-after-kills" $? "($integrity)"

# 2. Two frameworks on one folder.
"$talvik" -c "$work/config.yaml" --web "$web" >"$work/first.out" 2>&1 &
first=$!; pids+=($first)
wait_for "$work/first.out" "Talvik 框架运行中" 20
for port_case in same other; do
  addr=$web; [ $port_case = other ] && addr="127.0.0.1:$(free_port)"
  "$talvik" -c "$work/config.yaml" --web "$addr" >"$work/second.out" 2>&1
  status=$?
  grep -qF "数据目录已被另一个 talvik 进程使用（pid $first）" "$work/second.out"
  refused=$?
  [ $status -ne 0 ] && [ $refused -eq 0 ] && kill -0 "$first"
  check "second-framework-$port_case-port" $? "(exit $status)"
done
kill -TERM "$first"; wait "$first" 2>/dev/null

# 3. The agent cases through ctest.
(cd "$build" && ctest --output-on-failure --repeat until-fail:"$rounds" \
  -R 'AgentWithFramework\.(AFrameworkKilled|ARestartedAgent|TheFrameworksAccount)|OneFrameworkPerDataDir' \
  >"$work/ctest.out" 2>&1)
status=$?
check "agent-restart-cases" $status "(x$rounds; $(grep -c 'Passed' "$work/ctest.out") passed)"
[ $status -eq 0 ] || tail -40 "$work/ctest.out"
exit $failed
