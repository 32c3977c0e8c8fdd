#!/usr/bin/env bash
# Builds the base library as a user would and uses it from outside:
#   - static and shared builds installed into temporary prefixes;
#   - a consumer with find_package (against both), one with pkg-config (both),
#     one with add_subdirectory and its own `platform` target, and a consumer
#     shared library that links the static archive.
# Every consumer program runs, each in a system namespace of its own.
# Usage: tests/consumer/run.sh [work-dir]   (default build/consumer)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
work="${1:-$source_dir/build/consumer}"
jobs="${JOBS:-2}"
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

ns="nlos2-consumer-$$"
export NLOS2_NAMESPACE="/$ns"
trap 'rm -f /dev/shm/"$ns"*' EXIT

configure() {  # source build-dir [cmake args...]
  local src="$1" build="$2"
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >"$build.log" 2>&1 ||
    { cat "$build.log"; return 1; }
}
build() { cmake --build "$1" -j "$jobs" >>"$1.log" 2>&1 || { tail -50 "$1.log"; return 1; }; }
step() { printf '\n== %s\n' "$*"; }

for kind in static shared; do
  step "library, $kind build, installed into $work/prefix-$kind"
  shared=$([ "$kind" = shared ] && echo ON || echo OFF)
  configure "$source_dir" "$work/lib-$kind" -DBUILD_SHARED_LIBS="$shared" \
    -DKARVO_BUILD_TESTS=OFF -DKARVO_BUILD_BENCH=OFF -DKARVO_BUILD_EXAMPLES=OFF \
    -DCMAKE_INSTALL_PREFIX="$work/prefix-$kind"
  build "$work/lib-$kind"
  cmake --install "$work/lib-$kind" >/dev/null
  (cd "$work/prefix-$kind" && find . -path ./bin -prune -o -path ./share -prune -o -print |
     grep -E 'lib|include/(nlos2bas|platform)$' | sort)
  # The library's own warnings, -Werror and sanitizers must stay in its build.
  if grep -rqE -- '-Werror|-fsanitize|karvo_options' "$work/prefix-$kind"/lib*/cmake/nlos2bas; then
    echo "the installed package passes the library's own build flags on" >&2
    exit 1
  fi
done

for kind in static shared; do
  prefix="$work/prefix-$kind"
  step "find_package consumer (asks for C++17) against the $kind install"
  configure "$here/app" "$work/app-$kind" -DCMAKE_PREFIX_PATH="$prefix"
  build "$work/app-$kind"
  "$work/app-$kind/app"

  step "pkg-config consumer against the $kind install"
  pcdir="$(dirname "$(find "$prefix" -name nlos2bas.pc)")"
  flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs nlos2bas)"
  echo "pkg-config --cflags --libs nlos2bas: $flags"
  # shellcheck disable=SC2086  # the flags are words
  g++ -std=c++20 -DCONSUMER_NAME='"pkg-config"' "$here/app/main.cpp" "$here/app/check.cpp" \
    -o "$work/pc-$kind" $flags -Wl,-rpath,"$(PKG_CONFIG_PATH="$pcdir" pkg-config \
    --variable=libdir nlos2bas)"
  "$work/pc-$kind"
done

step "shared library of a consumer over the static archive"
configure "$here/plugin" "$work/plugin" -DCMAKE_PREFIX_PATH="$work/prefix-static"
build "$work/plugin"
"$work/plugin/host"

step "add_subdirectory consumer with its own target named platform"
configure "$here/embed" "$work/embed" -DNLOS2BAS_SOURCE_DIR="$source_dir"
build "$work/embed"
"$work/embed/embed"

printf '\nall consumers built and ran\n'
