#!/usr/bin/env bash
# Starts the framework with its web panel on 127.0.0.1:8080, using a default configuration in a
# local data folder (written once, never overwritten: edit it freely).
set -euo pipefail
build="$1"
data="$2"
mkdir -p "$data/apps"
data_abs="$(cd "$data" && pwd)"
config="$data_abs/config.yaml"
if [[ ! -f "$config" ]]; then
  cat > "$config" <<YAML
framework:
  data_dir: "$data_abs"
  log:
    level: "info"
    format: "text"
bots: []
apps:
  dir: "$data_abs/apps"
YAML
  echo "wrote $config"
fi
echo "panel: http://127.0.0.1:8080/  (Ctrl+C stops the framework)"
exec "$build/src/framework/talvik" -c "$config" --web 127.0.0.1:8080
