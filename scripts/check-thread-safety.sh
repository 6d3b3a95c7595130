#!/usr/bin/env bash
# Compiles the files whose classes carry thread-safety annotations (core/thread_annotations.h)
# with Clang's -Wthread-safety as errors: a member read without its lock, a `_locked` function
# called without the lock, or a lock taken twice fails the check. Syntax only, so it costs
# seconds. Exits 77 (a skip for ctest) when clang++ is not installed.
#   scripts/check-thread-safety.sh <source root> <build root>     (CLANGXX=clang++-14 ...)
set -u
src="$1"
bin="$2"
clangxx="${CLANGXX:-clang++}"
if ! command -v "$clangxx" >/dev/null 2>&1; then
  echo "check-thread-safety: $clangxx not found; skipped" >&2
  exit 77
fi

files=(
  src/host/app_host.cpp
  src/host/app_load.cpp
  src/host/app_packages.cpp
  src/host/app_unload.cpp
  src/qqapi/token_manager.cpp
  src/store/internal/log_writer.cpp
)
flags=(-std=c++2b -fsyntax-only -Wthread-safety -Werror=thread-safety -Wno-unknown-warning-option
       -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_SEPARATE_COMPILATION
       -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_BEAST_USE_STD_STRING_VIEW
       -I"$src/src" -I"$src/sdk/include" -I"$bin/generated" -isystem "$bin/src/proto/gen")
# libstdc++ withholds <expected> from Clang before 16; the fuzz build's stand-in serves here too.
if ! echo '#include <expected>
std::expected<int, int> x;' | "$clangxx" -std=c++2b -fsyntax-only -x c++ - >/dev/null 2>&1; then
  flags+=(-isystem "$src/fuzz/compat")
fi

bad=0
for f in "${files[@]}"; do
  if ! "$clangxx" "${flags[@]}" "$src/$f"; then
    echo "thread-safety: $f" >&2
    bad=$((bad + 1))
  fi
done
exit $((bad > 0))
