#!/usr/bin/env bash
# Installs the Debian packages a build needs, skipping those already present.
#   scripts/deps.sh build   compilers, libraries, Node.js for the panel front end
#   scripts/deps.sh test    build + what the tests drive (a browser, zip tools)
#   scripts/deps.sh win32   the Windows cross compiler and what cross-builds the libraries from
#                           Debian's source packages (`make windows`), and Wine, a virtual X
#                           server and X tools for the Windows tests (large; never part of
#                           build or test)
# Never prompts; safe to run again.
set -euo pipefail

build_pkgs=(
  g++ make cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsqlite3-dev libprotobuf-dev protobuf-compiler libzip-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev
  nodejs npm
)
# chromium drives the panel's browser test; the CJK fonts let its screenshots show Chinese text;
# wrk loads the panel from outside (bench/admin, panel_bench --serve); clang-format runs the
# format_check test; python3 runs the docs link check.
test_pkgs=(zip unzip openssl chromium fonts-noto-cjk wrk clang-format python3)
win32_pkgs=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  dpkg-dev tcl perl wine wine64 xvfb xauth xdotool x11-utils imagemagick fonts-wqy-microhei
  fontconfig
)

want=("${build_pkgs[@]}")
if [[ "${1:-build}" == "test" ]]; then
  want+=("${test_pkgs[@]}")
elif [[ "${1:-build}" == "win32" ]]; then
  want=("${win32_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # A command that is already on the PATH (a Node.js from elsewhere, say) is good enough.
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q </dev/null
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
