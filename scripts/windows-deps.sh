#!/usr/bin/env bash
# Cross-builds the libraries of the Windows programs from Debian's own source packages, once,
# into a cache outside the work tree, and prints the prefix they are installed in.
#   scripts/windows-deps.sh            builds what is missing, prints the prefix
#   TALVIK_WIN_CACHE=/some/dir ...     another cache folder
# The cache is keyed by a digest of this script, the toolchain file, the cross compiler's version
# and the versions of the source packages, so that a change to any of them builds anew beside the
# old prefix instead of mixing the two. The host's Boost headers serve as they are (Boost.JSON and
# Boost.URL are compiled from their sources by the tree itself); zlib comes from
# libz-mingw-w64-dev and GoogleTest from the sources libgtest-dev ships.
# Needs the packages of `scripts/deps.sh win32` and a deb-src list, which it adds if missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64.cmake
host=x86_64-w64-mingw32
jobs=${JOBS:-$(nproc)}
((jobs > 4)) && jobs=4

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
if [[ -z "${TALVIK_WIN_CACHE:-}" ]]; then
  if [[ $(id -u) -eq 0 ]]; then TALVIK_WIN_CACHE=/var/cache/talvik-win
  else TALVIK_WIN_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/talvik-win; fi
fi

# The source packages, in build order.
packages=(openssl sqlite3 protobuf libzip fmtlib spdlog yaml-cpp prometheus-cpp)

log() { echo "windows-deps: $*" >&2; }

# A deb-src list for the archive the binary packages come from, so that `apt-get source` gets
# the very versions Debian builds.
ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  log "adding a deb-src list of the configured Debian archive"
  local list=/etc/apt/sources.list.d/talvik-deb-src.sources
  local src=/etc/apt/sources.list.d/debian.sources
  if [[ -f $src ]]; then
    sed -E 's/^Types:.*/Types: deb-src/' "$src" | $sudo tee "$list" >/dev/null
  else
    sed -nE 's/^deb (.*)/deb-src \1/p' /etc/apt/sources.list |
      $sudo tee /etc/apt/sources.list.d/talvik-deb-src.list >/dev/null
  fi
  $sudo apt-get update -q </dev/null >&2
}

src_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1
}

ensure_deb_src
versions=""
for p in "${packages[@]}"; do
  v=$(src_version "$p")
  if [[ -z $v ]]; then
    $sudo apt-get update -q </dev/null >&2
    v=$(src_version "$p")
  fi
  [[ -n $v ]] || { log "no source package $p in the apt lists"; exit 1; }
  versions+="$p=$v"$'\n'
done
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null ||
                dpkg-query -W -f='${Version}' libgtest-dev)
cxx_version=$($host-g++-posix -dumpfullversion)
key=$( { cat "$0" "$toolchain"; echo "$versions"; echo "zlib=$zlib_version gtest=$gtest_version";
         echo "g++=$cxx_version"; } | sha256sum | cut -c1-16)
prefix=$TALVIK_WIN_CACHE/$key/prefix
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

work=$TALVIK_WIN_CACHE/$key/work
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
log "building the Windows libraries into $prefix (once; a few minutes)"
start=$SECONDS

cmake_dep() {  # cmake_dep <source dir> [cmake options...]
  local dir=$1; shift
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH=/ -DTALVIK_WIN_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$dir/_build.log" 2>&1 ||
    { tail -30 "$dir/_build.log" >&2; exit 1; }
  cmake --build "$dir/_build" -j "$jobs" >>"$dir/_build.log" 2>&1 ||
    { tail -30 "$dir/_build.log" >&2; exit 1; }
  cmake --install "$dir/_build" >>"$dir/_build.log" 2>&1
}

fetch() {  # fetch <source package>: prints the unpacked folder (Debian's patches applied)
  local p=$1 d
  mkdir -p "$work/$p"
  (cd "$work/$p" && apt-get source -q --only-source "$p" </dev/null >apt-source.log 2>&1) ||
    { tail -20 "$work/$p/apt-source.log" >&2; exit 1; }
  d=$(find "$work/$p" -mindepth 1 -maxdepth 1 -type d | head -n1)
  echo "$d"
}

# zlib: the static library of libz-mingw-w64-dev, copied so that the prefix is whole and no
# link can pick the DLL's import library instead.
mkdir -p "$prefix/lib" "$prefix/include"
cp /usr/$host/lib/libz.a "$prefix/lib/"
cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"

for p in "${packages[@]}"; do
  log "$p"
  d=$(fetch "$p")
  case $p in
    openssl)
      # No system CA path exists on Windows: the programs load the Windows ROOT store.
      (cd "$d" && ./Configure mingw64 no-shared no-tests no-module no-engine \
          --cross-compile-prefix=$host- CC=gcc-posix CXX=g++-posix \
          --prefix="$prefix" --libdir=lib >"$d/_build.log" 2>&1 &&
        make -j "$jobs" build_libs >>"$d/_build.log" 2>&1 &&
        make install_dev >>"$d/_build.log" 2>&1) || { tail -30 "$d/_build.log" >&2; exit 1; }
      ;;
    sqlite3)
      # The amalgamation is made with the host's compiler and tclsh, then compiled for Windows
      # with the options Debian's own build uses that matter here.
      (cd "$d" && mkdir -p _host && cd _host && ../configure >"$d/_build.log" 2>&1 &&
        make sqlite3.c >>"$d/_build.log" 2>&1) || { tail -30 "$d/_build.log" >&2; exit 1; }
      $host-gcc-posix -O2 -c "$d/_host/sqlite3.c" -o "$d/_host/sqlite3.o" \
        -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS5 \
        -DSQLITE_ENABLE_JSON1 -DSQLITE_ENABLE_RTREE -DSQLITE_SECURE_DELETE \
        -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_MAX_SCHEMA_RETRY=25 \
        -DSQLITE_OMIT_LOOKASIDE=0 -DSQLITE_WIN64=1
      $host-ar rcs "$prefix/lib/libsqlite3.a" "$d/_host/sqlite3.o"
      cp "$d/_host/sqlite3.h" "$d/src/sqlite3ext.h" "$prefix/include/" 2>/dev/null ||
        cp "$d/_host/sqlite3.h" "$d/_host/sqlite3ext.h" "$prefix/include/"
      ;;
    protobuf)
      # The library only: the host's protoc (the same 3.21) generates the code.
      cmake_dep "$d" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
        -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF
      ;;
    libzip)
      cmake_dep "$d" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
        -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
        -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_COMMONCRYPTO=OFF -DBUILD_TOOLS=OFF \
        -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
        -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"
      ;;
    fmtlib)
      cmake_dep "$d" -DFMT_TEST=OFF -DFMT_DOC=OFF
      ;;
    spdlog)
      # Wide file names: the log file's folder may be named outside the ANSI code page.
      cmake_dep "$d" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
        -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_WCHAR_FILENAMES=ON
      ;;
    yaml-cpp)
      cmake_dep "$d" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
        -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
      ;;
    prometheus-cpp)
      cmake_dep "$d" -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF \
        -DENABLE_TESTING=OFF -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF
      ;;
  esac
done

log "googletest"
cp -r /usr/src/googletest "$work/googletest"
cmake_dep "$work/googletest" -DBUILD_GMOCK=ON

rm -rf "$work"
echo "$versions" >"$prefix/VERSIONS"
touch "$prefix/.complete"
# Prefixes of earlier keys are never used again.
for old in "$TALVIK_WIN_CACHE"/*; do
  name=$(basename "$old")
  if [[ $name =~ ^[0-9a-f]{16}$ && $name != "$key" ]]; then rm -rf "$old"; fi
done
log "done in $((SECONDS - start)) s"
echo "$prefix"
