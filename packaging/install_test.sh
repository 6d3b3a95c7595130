#!/usr/bin/env bash
# Installs a talvik .deb into a throwaway Debian 12 root, as `apt install ./talvik.deb` would on a
# server, and checks what the maintainer scripts did; then starts the framework there as
# talvik.service would (the same command line and account; systemd itself does not run in a
# chroot) and asks /healthz; then purges the package.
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
kill "$pid"; wait "$pid" || true; pid=""

in_root dpkg --purge talvik >/dev/null
[[ ! -e "$root/var/lib/talvik" ]] || fail "purge left /var/lib/talvik"
[[ ! -e "$root/etc/talvik/config.yaml" ]] || fail "purge left /etc/talvik/config.yaml"
echo "install_test: installed, started, answered /healthz and purged in $root"
