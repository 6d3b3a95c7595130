#!/usr/bin/env bash
# Checks a built talvik .deb: what it installs, with which modes, which files are conffiles, its
# maintainer scripts and dependencies, and that systemd accepts its units.
#   packaging/check_package.sh build/release/talvik_1.0.4_amd64.deb
set -euo pipefail
deb="$1"
fail() { echo "check_package: $*" >&2; exit 1; }
[[ -f "$deb" ]] || fail "no package at $deb"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb --contents "$deb" > "$work/contents"
dpkg-deb --extract "$deb" "$work/root"
dpkg-deb --control "$deb" "$work/control"

# path and mode (as dpkg-deb lists them) of every file that must be there
expect=(
  "-rwxr-xr-x ./usr/bin/talvik"
  "-rwxr-xr-x ./usr/bin/talvik-app-worker"
  "-rwxr-xr-x ./usr/bin/talvik-node-agent"
  "-rwxr-xr-x ./usr/bin/talvik-provider"
  "-rwxr-xr-x ./usr/bin/talvik-pack"
  "-rw-r--r-- ./usr/share/TalvikSDK/include/talvik/app.h"
  "-rw-r--r-- ./usr/share/TalvikSDK/proto/talvik/app/v2/app.proto"
  "-rw-r--r-- ./usr/share/TalvikSDK/TalvikSDKConfig.cmake"
  "-rw-r--r-- ./usr/share/talvik/examples/echo/echo.so"
  "-rw-r--r-- ./usr/share/talvik/examples/echo/echo.cpp"
  "-rw-r--r-- ./etc/talvik/config.yaml"
  "-rw------- ./etc/talvik/talvik.env"
  "-rw------- ./etc/talvik/node.env"
  "-rw-r--r-- ./lib/systemd/system/talvik.service"
  "-rw-r--r-- ./lib/systemd/system/talvik-node-agent.service"
  "-rw-r--r-- ./usr/share/doc/talvik/talvik-alerts.yml"
  "-rw-r--r-- ./usr/share/doc/talvik/talvik-dashboard.json"
  "-rw-r--r-- ./usr/share/doc/talvik/copyright"
  "-rw-r--r-- ./usr/share/doc/talvik/changelog.Debian.gz"
  "-rw-r--r-- ./usr/share/doc/talvik/README.md"
  "-rw-r--r-- ./usr/share/doc/talvik/docs/panel.md"
  "-rwxr-xr-x ./usr/bin/talvik-fakeqq"
)
for line in "${expect[@]}"; do
  mode="${line%% *}"
  path="${line#* }"
  got="$(awk -v p="$path" '$NF == p { print $1 }' "$work/contents")"
  [[ -n "$got" ]] || fail "missing $path"
  [[ "$got" == "$mode" ]] || fail "$path has mode $got, expected $mode"
done
# Every image README.md and the docs link is there, at the path the link names.
for doc in README.md docs/panel.md docs/apps.md; do
  dir="$(dirname "$work/root/usr/share/doc/talvik/$doc")"
  while IFS= read -r img; do
    [[ -f "$dir/$img" ]] || fail "$doc links $img, which the package lacks"
  done < <(grep -o '!\[[^]]*\]([^)]*\.png)' "$work/root/usr/share/doc/talvik/$doc" | sed 's/.*(\(.*\))/\1/')
done
# The changelog's newest entry is this package's version.
version="$(sed -n 's/^Version: //p' "$work/control/control")"
zcat "$work/root/usr/share/doc/talvik/changelog.Debian.gz" | head -1 | grep -q "^talvik ($version) " \
  || fail "changelog.Debian.gz does not begin with version $version"
# Everything belongs to root in the archive; the service account owns only what postinst makes.
if awk '$2 != "root/root"' "$work/contents" | grep -q .; then
  fail "files not owned by root/root: $(awk '$2 != "root/root"' "$work/contents" | head -3)"
fi
# Nothing of the build's own leaks in: no test programs, no benchmarks, no object files.
if grep -Eq '_test$|_bench$|standin|\.o$|\.a$' "$work/contents"; then
  fail "build leftovers in the package: $(grep -E '_test$|_bench$|standin|\.o$|\.a$' "$work/contents" | head -3)"
fi

diff <(sort "$work/control/conffiles") \
     <(printf '%s\n' /etc/talvik/config.yaml /etc/talvik/node.env /etc/talvik/talvik.env) \
  || fail "conffiles differ"
for s in postinst prerm postrm; do
  [[ -x "$work/control/$s" ]] || fail "maintainer script $s missing or not executable"
  sh -n "$work/control/$s" || fail "maintainer script $s does not parse"
done
grep -q '^Depends:.*adduser' "$work/control/control" || fail "Depends lacks adduser"
grep -q '^Depends:.*libssl3 (>= 3.0.14)' "$work/control/control" \
  || fail "Depends lets in an OpenSSL whose SSL_free_buffers is unsafe"
grep -q '^Depends:.*libsqlite3' "$work/control/control" \
  || fail "Depends lacks the libraries dpkg-shlibdeps should have found"
grep -q '^Version: ' "$work/control/control" || fail "no Version"
# A CMake list slipped into a control field shows as ';'.
if grep -q ';' "$work/control/control"; then fail "';' in the control file: $(grep ';' "$work/control/control")"; fi

# systemd's own check, with the unit's programs pointing at the unpacked ones.
mkdir -p "$work/units"
for u in talvik.service talvik-node-agent.service; do
  sed "s|/usr/bin/|$work/root/usr/bin/|g" "$work/root/lib/systemd/system/$u" > "$work/units/$u"
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$work/units/talvik.service" "$work/units/talvik-node-agent.service" \
    || fail "systemd-analyze verify"
  # The units' sandboxing, as systemd scores it (0 is the most confined, 10 none): the figures
  # are in docs/operations.md; a unit edit that loosens it past 2.0 fails here.
  for u in talvik.service talvik-node-agent.service; do
    systemd-analyze security --offline=yes --threshold=20 "$work/units/$u" > "$work/security.txt" \
      || { cat "$work/security.txt" >&2; fail "systemd-analyze security: $u above 2.0"; }
    grep 'Overall exposure level' "$work/security.txt" | sed 's/^→ /check_package: /'
  done
else
  echo "check_package: systemd-analyze not installed; units not verified" >&2
fi
# The program starts: every library it needs resolves on this machine.
"$work/root/usr/bin/talvik" --help >/dev/null || fail "talvik --help"
echo "check_package: $(basename "$deb") ok ($(grep -c . "$work/contents") entries)"
