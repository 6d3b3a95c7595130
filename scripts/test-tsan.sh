#!/usr/bin/env bash
# ThreadSanitizer run of the threaded parts: builds the gateway, pipeline, host, store, net and
# QQ client tests
# (and the gateway chaos test) with -fsanitize=thread in build/tsan and runs each binary.
#   scripts/test-tsan.sh [test binary ...]      (TSAN_JOBS, TSAN_NICE)
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${TSAN_BUILD:-build/tsan}
JOBS=${TSAN_JOBS:-$(nproc)}
NICE=${TSAN_NICE:-19}
TESTS=("$@")
[ ${#TESTS[@]} -eq 0 ] && TESTS=(gateway_test gateway_chaos_test pipeline_test pipeline_qq_test
                                  host_test host_road_test store_test net_test qqapi_test)
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIK_TSAN=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTALVIK_BUILD_FRONTEND=OFF -DTALVIK_BUILD_BENCH=OFF || exit 1
fi
nice -n "$NICE" cmake --build "$BUILD" --target "${TESTS[@]}" -j "$JOBS" || exit 1

# The app host guards app code with its own signal handlers, so the runtime leaves SEGV, SIGBUS,
# SIGFPE, SIGILL and SIGABRT to it (as the ASan test build does). The host's crash-loop test
# starts the host in a forked child of the threaded test process, which TSan refuses unless
# told to let the child start threads.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 history_size=4 handle_segv=0 handle_sigbus=0 handle_sigfpe=0 handle_sigill=0 handle_abort=0 allow_user_segv_handler=1 die_after_fork=0 suppressions=$PWD/tests/tsan.supp}
export NO_COLOR=1
failed=()
for t in "${TESTS[@]}"; do
  bin=$(find "$BUILD" -type f -name "$t" -perm -u+x | head -1)
  echo "== $t"
  if ! nice -n "$NICE" "$bin" --gtest_brief=1 >"$BUILD/$t.log" 2>&1; then
    failed+=("$t")
    grep -E 'WARNING: ThreadSanitizer|SUMMARY|FAILED|Failure' "$BUILD/$t.log" | head -20
    echo "   log: $BUILD/$t.log"
  else
    tail -1 "$BUILD/$t.log"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "ThreadSanitizer run failed: ${failed[*]}"
  exit 1
fi
echo "ThreadSanitizer run clean: ${TESTS[*]}"
