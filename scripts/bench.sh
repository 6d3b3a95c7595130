#!/usr/bin/env bash
# Runs every benchmark program the Release build produced (bench/<module>/...).
set -euo pipefail
build="$1"
found=0
while IFS= read -r -d '' exe; do
  found=1
  echo "=== ${exe#"$build"/}"
  "$exe"
done < <(find "$build/bench" -type f -executable -name '*bench*' -print0 2>/dev/null | sort -z)
((found)) || echo "no benchmarks built yet"
