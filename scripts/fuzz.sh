#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang in build/fuzz and runs each one for FUZZ_TIME seconds
# (default 60), starting from its seeds in fuzz/corpus/<target> and its dictionary in
# fuzz/dict. New inputs go to build/fuzz/corpus/<target>, crashes to build/fuzz/crashes/<target>.
# Exits non-zero when any target crashed, timed out or leaked.
#
#   scripts/fuzz.sh [target ...]        (FUZZ_TIME=20 FUZZ_JOBS=2 FUZZ_NICE=19 FUZZ_CPUS="6 7")
set -uo pipefail

cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build/fuzz}
TIME=${FUZZ_TIME:-60}
JOBS=${FUZZ_JOBS:-$(nproc)}
NICE=${FUZZ_NICE:-19}
ALL=(gateway_frames app_message config tvk_package http_server http_client panel_api panel_stream
     agent_tunnel)
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL[@]}")

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTALVIK_FUZZ=ON || exit 1
fi
build_targets=()
for t in "${TARGETS[@]}"; do build_targets+=("fuzz_$t"); done
nice -n "$NICE" cmake --build "$BUILD" --target "${build_targets[@]}" -j "$JOBS" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_odr_violation=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target (on the core given as $2, if any) and leaves its summary line in
# $BUILD/logs/<target>.summary.
run_target() {
  local t=$1 cpu=${2:-}
  local corpus="$BUILD/corpus/$t" crashes="$BUILD/crashes/$t" log="$BUILD/logs/$t.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  local args=(-max_total_time="$TIME" -timeout=25 -rss_limit_mb=3072 -print_final_stats=1
              -artifact_prefix="$crashes/")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  local pin=()
  [ -n "$cpu" ] && pin=(taskset -c "$cpu")
  echo "== $t: ${TIME}s${cpu:+ on core $cpu}"
  nice -n "$NICE" "${pin[@]}" "$BUILD/fuzz/fuzz_$t" "${args[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1
  local rc=$?
  local execs added cov start found status
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  cov=$(grep -oE '(INITED|DONE|pulse|NEW|REDUCE) +cov: [0-9]+' "$log" | awk '{print $3}' | tail -1)
  start=$(grep -oE 'INITED cov: [0-9]+' "$log" | awk '{print $3}' | head -1)
  found=$(find "$crashes" -type f | wc -l)
  status=ok
  {
    if [ $rc -ne 0 ] || [ "$found" -ne 0 ]; then
      status="FAILED (exit $rc)"
      grep -E 'ERROR: |SUMMARY: |fuzz target: |runtime error' "$log" | head -5
      find "$crashes" -type f | sed 's/^/   reproducer: /'
      echo "   log: $log"
    fi
    printf '%-15s %10s execs  %6s new units  coverage %s -> %s  %s\n' "$t" "${execs:-?}" \
           "${added:-?}" "${start:-?}" "${cov:-?}" "$status"
  } >"$BUILD/logs/$t.summary"
  cat "$BUILD/logs/$t.summary"
}

# FUZZ_CPUS="6 7 8 9" runs that many targets at once, one per listed core; without it they
# run one after the other.
read -r -a CPUS <<<"${FUZZ_CPUS:-}"
if [ ${#CPUS[@]} -eq 0 ]; then
  for t in "${TARGETS[@]}"; do run_target "$t"; done
else
  declare -A busy=()  # core -> pid
  for t in "${TARGETS[@]}"; do
    while :; do
      free_cpu=
      for c in "${CPUS[@]}"; do
        if [ -z "${busy[$c]:-}" ] || ! kill -0 "${busy[$c]}" 2>/dev/null; then free_cpu=$c; break; fi
      done
      [ -n "$free_cpu" ] && break
      wait -n 2>/dev/null || sleep 1
    done
    run_target "$t" "$free_cpu" &
    busy[$free_cpu]=$!
  done
  wait
fi

failed=0
summary=()
for t in "${TARGETS[@]}"; do
  line=$(tail -1 "$BUILD/logs/$t.summary")
  [[ $line == *FAILED* ]] && failed=1
  summary+=("$line")
done
echo
echo "Fuzzing summary (${TIME}s per target):"
printf '%s\n' "${summary[@]}"
exit $failed
