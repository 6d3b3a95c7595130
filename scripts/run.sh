#!/usr/bin/env bash
# Starts the framework with its web panel on 127.0.0.1:<port> (8080 unless a third argument,
# `make run PORT=…`, says otherwise), using a default configuration in a local data folder
# (written once, never overwritten: edit it freely).
set -euo pipefail
build="$1"
data="$2"
port="${3:-8080}"
if ! [[ "$port" =~ ^[0-9]+$ ]] || (( port < 1 || port > 65535 )); then
  echo "PORT=$port 不是 1 到 65535 之间的端口号" >&2
  exit 2
fi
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
echo "panel: http://127.0.0.1:$port/  (Ctrl+C stops the framework; make run PORT=… picks another port)"
exec "$build/src/framework/talvik" -c "$config" --web "127.0.0.1:$port"
