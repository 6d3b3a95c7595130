#!/usr/bin/env bash
# Installs a talvik .deb into a throwaway Debian 12 root, as `apt install ./talvik.deb` would on a
# server, and checks what the maintainer scripts did; then starts the framework there as
# talvik.service would (the same command line and account; systemd itself does not run in a
# chroot) and asks /healthz, and the agent as talvik-node-agent.service would, against a
# platform on loopback, and asks its framework's /healthz; then purges the package.
#   packaging/install_test.sh build/release/talvik_1.0.4_amd64.deb build/pkgroot
# The root is made once with debootstrap from this machine's own Debian mirror and kept.
set -euo pipefail
deb="$(realpath "$1")"
root="$(realpath -m "$2")"
fail() { echo "install_test: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "needs root (debootstrap, chroot)"

if [[ ! -x "$root/usr/bin/apt-get" ]]; then
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap </dev/null
  # The mirror this machine's apt uses (one-line or deb822 sources).
  mirror="$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)"
  if [[ -z "$mirror" ]]; then
    mirror="$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)"
  fi
  [[ -n "$mirror" ]] || fail "no Debian mirror found in /etc/apt"
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror"
fi

mounted=()
cleanup() {
  [[ -n "${pid:-}" ]] && kill "$pid" 2>/dev/null || true
  if [[ -n "${agent_pid:-}" ]]; then
    for p in $(in_root_pids); do kill -KILL "$p" 2>/dev/null || true; done
  fi
  [[ -n "${cloud_pid:-}" ]] && kill "$cloud_pid" 2>/dev/null || true
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || true; done
}
trap cleanup EXIT
for m in proc dev; do
  mountpoint -q "$root/$m" || { mount --bind "/$m" "$root/$m"; mounted+=("$root/$m"); }
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# A clean slate: what an earlier run left is purged first.
in_root dpkg --purge talvik >/dev/null 2>&1 || true
cp "$deb" "$root/tmp/talvik.deb"
in_root apt-get update -q >/dev/null
in_root apt-get install -y -q /tmp/talvik.deb </dev/null

in_root getent passwd talvik >/dev/null || fail "no talvik account"
# The agent's own account, in the framework's group (for the node folder's config.yaml).
[[ "$(in_root id -gn talvik-agent 2>/dev/null)" == "talvik" ]] || fail "no talvik-agent account in group talvik"
# Owners are named by the root's own account list, not this machine's: stat runs inside.
owner() { in_root stat -c "$1" "$2"; }
[[ "$(owner '%a %U:%G' /var/lib/talvik)" == "700 talvik:talvik" ]] \
  || fail "/var/lib/talvik is $(owner '%a %U:%G' /var/lib/talvik)"
for f in /etc/talvik/node.env /etc/talvik/talvik.env; do
  [[ "$(owner '%a %U' "$f")" == "600 root" ]] || fail "$f is $(owner '%a %U' "$f")"
done
for u in talvik.service talvik-node-agent.service; do
  [[ -L "$root/etc/systemd/system/multi-user.target.wants/$u" ]] || fail "$u not enabled"
done

# The service's command line, as its account, on a free port.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
chroot --userspec=talvik:talvik "$root" env -i PATH=/usr/bin:/bin \
  /usr/bin/talvik -c /etc/talvik/config.yaml --web "127.0.0.1:$port" >"$root/tmp/talvik.out" 2>&1 &
pid=$!
ok=""
for _ in $(seq 1 100); do
  if curl -fsS "http://127.0.0.1:$port/healthz" 2>/dev/null | grep -q '^ok'; then ok=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$ok" ]] || { cat "$root/tmp/talvik.out" >&2; fail "the framework did not answer /healthz"; }
[[ "$(owner '%U' /var/lib/talvik/data/talvik.db)" == "talvik" ]] || fail "database not the account's"

# What monitoring reads: Prometheus' own checker (Debian's prometheus package, in the root only;
# policy-rc.d keeps its service from starting there) on the scrape configuration, the alert
# rules and the framework's /metrics answer.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"; chmod 755 "$root/usr/sbin/policy-rc.d"
in_root sh -c 'command -v promtool >/dev/null || apt-get install -y -q --no-install-recommends prometheus </dev/null >/dev/null' \
  || fail "could not install prometheus (for promtool) in the root"
in_root promtool check rules /usr/share/doc/talvik/talvik-alerts.yml || fail "promtool: alert rules"
in_root promtool check config --syntax-only /usr/share/doc/talvik/talvik.yml || fail "promtool: scrape configuration"
# Each query of the Grafana dashboard as a recording rule, with Grafana's variables filled in
# the way it fills them, so that promtool parses every expression.
python3 - "$root/usr/share/doc/talvik/talvik-dashboard.json" > "$root/tmp/dashboard-rules.yml" <<'PY' \
  || fail "the dashboard's queries could not be read"
import json, sys
panels = json.load(open(sys.argv[1]))["panels"]
exprs = [t["expr"] for p in panels for t in p.get("targets", [])]
assert exprs, "no queries"
print("groups:\n  - name: dashboard\n    rules:")
for i, e in enumerate(exprs):
    e = e.replace("$__rate_interval", "5m").replace("$node", ".*")
    print(f"      - record: dashboard:query_{i}\n        expr: {json.dumps(e)}")
PY
in_root promtool check rules /tmp/dashboard-rules.yml || fail "promtool: a dashboard query"
curl -fsS "http://127.0.0.1:$port/metrics" > "$root/tmp/metrics.txt" || fail "/metrics did not answer"
in_root sh -c 'promtool check metrics < /tmp/metrics.txt' || fail "promtool: /metrics text"
kill "$pid"; wait "$pid" || true; pid=""

# A broken or missing configuration: the framework refuses to start with an exit status the
# unit does not restart on (no restart storm), and says why on its output (the journal).
prevent="$(sed -n 's/^RestartPreventExitStatus=//p' "$root/lib/systemd/system/talvik.service")"
cp "$root/etc/talvik/config.yaml" "$root/tmp/config.yaml.good"
for fault in broken missing; do
  if [[ $fault == broken ]]; then
    printf 'bots: [unclosed\n' > "$root/etc/talvik/config.yaml"
  else
    rm "$root/etc/talvik/config.yaml"
  fi
  status=0
  chroot --userspec=talvik:talvik "$root" env -i PATH=/usr/bin:/bin \
    /usr/bin/talvik -c /etc/talvik/config.yaml --web "127.0.0.1:$port" >"$root/tmp/$fault.out" 2>&1 \
    || status=$?
  cp "$root/tmp/config.yaml.good" "$root/etc/talvik/config.yaml"
  [[ " $prevent " == *" $status "* ]] \
    || fail "a $fault configuration exits with $status, not one of RestartPreventExitStatus=$prevent"
  [[ -s "$root/tmp/$fault.out" ]] || fail "a $fault configuration leaves no reason in the output"
done
grep -q 'YAML' "$root/tmp/broken.out" \
  || { cat "$root/tmp/broken.out" >&2; fail "the configuration error is not in the output"; }

# The agent as talvik-node-agent.service runs it: under its own account with the unit's two
# capabilities, its state folder made as systemd makes it, the unit's ExecStartPre lines ("+":
# as root), the token from node.env's way (the environment, never the command line), a
# platform played on loopback that accepts every call. The agent must lay the framework out in
# /var/lib/talvik-node and start it there under the framework's account, and the framework
# must answer on its panel port.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cloud_port="$(free_port)"; web_port="$(free_port)"; ui_port="$(free_port)"; ctl_port="$(free_port)"
python3 - "$cloud_port" <<'PY' &
import http.server, sys
class Cloud(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # the agent going away mid-call is expected here
Server(("127.0.0.1", int(sys.argv[1])), Cloud).serve_forever()
PY
cloud_pid=$!
for _ in $(seq 1 50); do curl -fsS "http://127.0.0.1:$cloud_port/" >/dev/null 2>&1 && break; sleep 0.1; done
unit=/lib/systemd/system/talvik-node-agent.service
unit_env() { sed -n 's/^Environment=//p' "$root$unit"; }
caps="$(sed -n 's/^AmbientCapabilities=//p' "$root$unit" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')"
unit_umask="$(sed -n 's/^UMask=//p' "$root$unit")"
as_agent() {
  chroot "$root" setpriv --reuid=talvik-agent --regid=talvik --init-groups \
    --inh-caps="$caps" --ambient-caps="$caps" \
    env -i PATH=/usr/bin:/bin $(unit_env) \
    TALVIK_NODE_TOKEN=install-test-token TALVIK_CLOUD_URL="http://127.0.0.1:$cloud_port" \
    TALVIK_WEB_ADDR="127.0.0.1:$web_port" TALVIK_NODE_UI="127.0.0.1:$ui_port" \
    TALVIK_CONTROL_ADDR="127.0.0.1:$ctl_port" sh -c 'umask "$0"; exec "$@"' "$unit_umask" "$@"
}
in_root install -d -o talvik-agent -g talvik -m "$(sed -n 's/^StateDirectoryMode=//p' "$root$unit")" \
  "/var/lib/$(sed -n 's/^StateDirectory=//p' "$root$unit")"
while IFS= read -r pre; do
  pre="${pre#ExecStartPre=}"
  if [[ $pre == +* ]]; then
    in_root sh -c "${pre#+}" || fail "agent unit: ${pre} failed"
  else
    as_agent sh -c "$pre" || fail "agent unit: ${pre} failed"
  fi
done < <(grep '^ExecStartPre=' "$root$unit")
as_agent /usr/bin/talvik-node-agent >"$root/tmp/agent.out" 2>&1 &
agent_pid=$!
ok=""
for _ in $(seq 1 150); do
  if curl -fsS "http://127.0.0.1:$web_port/healthz" 2>/dev/null | grep -q '^ok'; then ok=1; break; fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
in_root_pids() {  # every process of this test inside the root (the agent and its framework)
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/root" 2>/dev/null)" == "$root" ]] && echo "${p#/proc/}"
  done
  return 0
}
# Who runs what: the agent under its account, the framework under its own with no capability
# left, and the framework's account cannot read the agent's environment (the node token).
accounts=""
for p in $(in_root_pids); do
  exe="$(basename "$(readlink "/proc/$p/exe" 2>/dev/null)")"
  user="$(in_root id -nu "$(stat -c %u "/proc/$p")" 2>/dev/null)"
  capeff="$(sed -n 's/^CapEff:[[:space:]]*//p' "/proc/$p/status")"
  accounts+="$exe:$user:$capeff "
  if [[ $exe == talvik-node-agent ]]; then
    chroot --userspec=talvik:talvik "$root" cat "/proc/$p/environ" >/dev/null 2>&1 \
      && fail "the framework's account reads the agent's environment"
  fi
done
[[ " $accounts" == *" talvik-node-agent:talvik-agent:"* ]] || fail "the agent's accounts: $accounts"
[[ " $accounts" == *" talvik:talvik:0000000000000000 "* ]] || fail "the framework's accounts: $accounts"
# Still there, and logged in: it supervises the framework rather than having left it behind.
agent_alive=""; kill -0 "$agent_pid" 2>/dev/null && agent_alive=1
for p in $(in_root_pids); do kill -TERM "$p" 2>/dev/null || true; done
wait "$agent_pid" 2>/dev/null || true
for _ in $(seq 1 50); do [[ -z "$(in_root_pids)" ]] && break; sleep 0.1; done
for p in $(in_root_pids); do kill -KILL "$p" 2>/dev/null || true; done
agent_pid=""
kill "$cloud_pid" 2>/dev/null || true
wait "$cloud_pid" 2>/dev/null || true
[[ -n "$ok" ]] || { cat "$root/tmp/agent.out" >&2; fail "the agent's framework did not answer /healthz"; }
[[ -n "$agent_alive" ]] || { cat "$root/tmp/agent.out" >&2; fail "the agent ended while its framework ran"; }
grep -q "节点已登录" "$root/tmp/agent.out" || { cat "$root/tmp/agent.out" >&2; fail "the agent did not log in"; }
[[ "$(owner '%U:%G %a' /var/lib/talvik-node/config.yaml)" == "talvik-agent:talvik 640" ]] \
  || fail "config.yaml is $(owner '%U:%G %a' /var/lib/talvik-node/config.yaml)"
[[ "$(owner '%U' /var/lib/talvik-node/data/talvik.db)" == "talvik" ]] \
  || fail "the framework's database missing or not its account's"
grep -q "install-test-token" "$root/tmp/agent.out" && fail "the agent wrote its token out"

# A node laid out as earlier versions did (inside the framework's folder, one account for
# both) is moved by the next upgrade's configure step, the bots' data intact.
in_root sh -c 'mv /var/lib/talvik-node /var/lib/talvik/node && chown -R talvik:talvik /var/lib/talvik/node'
in_root env DPKG_MAINTSCRIPT_PACKAGE=talvik DPKG_MAINTSCRIPT_NAME=postinst \
  /var/lib/dpkg/info/talvik.postinst configure 0.9.0 || fail "postinst configure (upgrade)"
[[ ! -e "$root/var/lib/talvik/node" ]] || fail "the old node folder was not moved"
[[ "$(owner '%U:%G %a' /var/lib/talvik-node)" == "talvik-agent:talvik 710" ]] \
  || fail "moved node folder is $(owner '%U:%G %a' /var/lib/talvik-node)"
[[ "$(owner '%U:%G %a' /var/lib/talvik-node/config.yaml)" == "talvik-agent:talvik 640" ]] \
  || fail "moved config.yaml is $(owner '%U:%G %a' /var/lib/talvik-node/config.yaml)"
[[ "$(owner '%U' /var/lib/talvik-node/data/talvik.db)" == "talvik" ]] \
  || fail "the moved database is not the framework's"

in_root dpkg --purge talvik >/dev/null
[[ ! -e "$root/var/lib/talvik" ]] || fail "purge left /var/lib/talvik"
[[ ! -e "$root/var/lib/talvik-node" ]] || fail "purge left /var/lib/talvik-node"
[[ ! -e "$root/etc/talvik/config.yaml" ]] || fail "purge left /etc/talvik/config.yaml"
echo "install_test: installed; the framework and the agent's framework started as their units run them and answered /healthz; purged ($root)"
