#!/usr/bin/env bash
# Fails when a C or C++ file the repository tracks differs from what clang-format writes with
# the repository's .clang-format; names each such file. Exits 77 (a skip for ctest) when
# clang-format is not installed or the folder is not a git checkout.
#   scripts/check-format.sh [repo root]      (default: the folder above this script)
#   CLANG_FORMAT=clang-format-14 scripts/check-format.sh
set -u
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
clang_format="${CLANG_FORMAT:-clang-format}"

if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format not found; skipped" >&2
  exit 77
fi
if ! git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: $root is not a git checkout; skipped" >&2
  exit 77
fi

cd "$root" || exit 1
# Generated and vendored files are not ours to format.
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' \
  ':!:*.pb.h' ':!:*.pb.cc' ':!:frontend/node_modules/**')
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: no files" >&2
  exit 0
fi

bad=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=$((bad + 1))
  fi
done
if [ "$bad" -gt 0 ]; then
  echo "check-format: $bad of ${#files[@]} files differ from clang-format's output" \
       "(fix: $clang_format -i --style=file <file>)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
