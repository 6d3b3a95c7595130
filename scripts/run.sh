#!/usr/bin/env bash
# Starts what the build has so far. Replaced by the framework's own start once it exists.
set -euo pipefail
build="$1"
data="$2"
mkdir -p "$data"
echo "built in $build; the framework program does not exist yet"
