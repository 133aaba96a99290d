#!/usr/bin/env bash
# The library as a client project gets it: installed (find_package and
# pkg-config), built as a subproject, and built with the client's own
# -fsanitize=address. tools/test.sh calls it after the plain build; on its own:
# bash tools/package-check.sh (it builds build/plain first if needed).
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_bootstrap
camcfg_install_missing pkg-config
build_root=${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}
consumer=$CAMCFG_ROOT/tests/consumer
out=$build_root/package
rm -rf "$out"

# consumer_build DIR [cmake options...]: configures, builds and runs the consumer.
consumer_build() {
  local dir=$1
  shift
  cmake -S "$consumer" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
  ctest --test-dir "$dir" --output-on-failure
}

echo "== installed package: find_package(camcfgserver) =="
[ -e "$build_root/plain/CMakeCache.txt" ] || camcfg_build "$build_root/plain"
cmake --build "$build_root/plain" --target camcfgserver >/dev/null
cmake --install "$build_root/plain" --prefix "$out/prefix" >/dev/null
consumer_build "$out/find-package" -DCMAKE_PREFIX_PATH="$out/prefix"

echo "== installed package: pkg-config camcfgserver =="
mkdir -p "$out/pkg-config"
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++17 "$consumer/main.cpp" -o "$out/pkg-config/camcfgconsumer" \
  $(PKG_CONFIG_PATH=$out/prefix/lib/pkgconfig pkg-config --cflags --libs camcfgserver)
"$out/pkg-config/camcfgconsumer" 2>/dev/null

echo "== subproject (add_subdirectory), library only =="
consumer_build "$out/subproject" -DCAMCFG_SOURCE_DIR="$CAMCFG_ROOT"

echo "== subproject built by clang with the client's -fsanitize=address =="
consumer_build "$out/subproject-asan" -DCAMCFG_SOURCE_DIR="$CAMCFG_ROOT" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-fsanitize=address

echo "== whole project built by g++ with the client's -fsanitize=address =="
camcfg_build "$out/gcc-asan" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS=-fsanitize=address >/dev/null
ctest --test-dir "$out/gcc-asan" --output-on-failure -j "$(nproc)" >"$out/gcc-asan/ctest.log" ||
  { tail -n 60 "$out/gcc-asan/ctest.log"; exit 1; }
tail -n 3 "$out/gcc-asan/ctest.log"
