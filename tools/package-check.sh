#!/usr/bin/env bash
# usage: bash tools/package-check.sh
#
# The library as a client project gets it, each way with the same target
# (camcfgserver::camcfgserver) and the same include form (<CameraCfgServer.h>):
# installed (find_package, pkg-config), as a subproject (add_subdirectory,
# FetchContent from a git clone and from a source tree), and a subproject built
# with the client's own -fsanitize=address. The installed tree must hold
# camcfg-conformance. Nothing here builds the tests: the install comes from
# build/release (docs/dependency.md's recipe: the library and the tool), and
# each consumer builds the library alone. tools/test.sh calls it; on its own:
# bash tools/package-check.sh.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"
camcfg_bootstrap
camcfg_install_missing pkg-config git
build_root=$CAMCFG_BUILD_DIR
consumer=$CAMCFG_ROOT/tests/consumer
out=$build_root/package
# The consumers' build trees are kept, so that a rerun builds only what
# changed (rm -rf build/package starts them afresh); the install prefixes are
# made anew each time, so that a file the install no longer has cannot linger.
mkdir -p "$out"
rm -rf "$out/prefix" "$out/git" "$out/pkg-config-consumer" "$out"/*/installed
checked=()

# consumer_build NAME [cmake options...]: configures, builds and runs the consumer.
consumer_build() {
  local name=$1 dir=$out/$1
  shift
  echo "== $name =="
  camcfg_configure_source "$consumer" "$dir" "$@" >"$out/$name.log" 2>&1 &&
    cmake --build "$dir" -j "$CAMCFG_JOBS" >>"$out/$name.log" 2>&1 ||
    { tail -n 40 "$out/$name.log" >&2; camcfg_fail "the $name consumer does not build (see $out/$name.log)"; }
  ctest --test-dir "$dir" --output-on-failure || camcfg_fail "the $name consumer's test failed"
  checked+=("$name")
}

# without_android NAME SOURCE [cmake options...]: configures SOURCE as on a
# machine without Debian's libutils and liblog (their directories ignored);
# it must fail, naming the two packages to install.
without_android() {
  local name=$1 source=$2 dir=$out/$1
  shift 2
  echo "== $name: without libutils and liblog =="
  rm -rf "$dir"
  if cmake -S "$source" -B "$dir" -DCMAKE_IGNORE_PATH="$android_dirs" "$@" >"$out/$name.log" 2>&1; then
    camcfg_fail "$name: configured without Debian's libutils and liblog"
  fi
  # CMake wraps the message's lines.
  local text
  text=$(tr -s ' \n' ' ' <"$out/$name.log")
  [[ $text == *"Install them with: apt-get install android-libutils-dev android-liblog-dev"* ]] ||
    { tail -n 20 "$out/$name.log" >&2; camcfg_fail "$name: the configure error does not name the Debian packages"; }
  checked+=("$name")
}

# The install recipe of docs/dependency.md: a release tree without
# the tests builds the library and camcfg-conformance, nothing else.
echo "== install: CAMCFG_BUILD_TESTING=OFF, cmake --install =="
camcfg_build "$build_root/release" -DCMAKE_BUILD_TYPE=Release -DCAMCFG_BUILD_TESTING=OFF >/dev/null
cmake --install "$build_root/release" --prefix "$out/prefix" >/dev/null
for file in bin/camcfg-conformance include/camcfgserver/CameraCfgServer.h lib/libcamcfgserver.so \
  lib/cmake/camcfgserver/camcfgserverConfig.cmake lib/pkgconfig/camcfgserver.pc; do
  [ -e "$out/prefix/$file" ] || camcfg_fail "the installed tree has no $file"
done
{ "$out/prefix/bin/camcfg-conformance" --help 2>&1 || true; } | grep -qi '^usage: camcfg-conformance' ||
  camcfg_fail "the installed camcfg-conformance does not start"

consumer_build find-package -DCMAKE_PREFIX_PATH="$out/prefix"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build_root/release/CMakeCache.txt"; }
android_dirs="$(cache ANDROID_PLATFORM_INCLUDE_DIR);$(dirname "$(cache ANDROID_utils_LIBRARY)");$(dirname "$(cache ANDROID_log_LIBRARY)")"
without_android no-android-project "$CAMCFG_ROOT"
without_android no-android-find-package "$consumer" -DCMAKE_PREFIX_PATH="$out/prefix"

echo "== pkg-config =="
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++17 "$consumer/consumer_test.cpp" -o "$out/pkg-config-consumer" \
  $(PKG_CONFIG_PATH=$out/prefix/lib/pkgconfig pkg-config --cflags --libs camcfgserver gtest_main) ||
  camcfg_fail "the pkg-config consumer does not build"
"$out/pkg-config-consumer" --gtest_brief=1 || camcfg_fail "the pkg-config consumer's test failed"
checked+=(pkg-config)

consumer_build add-subdirectory -DCAMCFG_SOURCE_DIR="$CAMCFG_ROOT"
# Installed, the client's binary and the library beside it: the binary runs.
cmake --install "$out/add-subdirectory" --prefix "$out/add-subdirectory/installed" >/dev/null
"$out/add-subdirectory/installed/bin/camcfgconsumer_test" --gtest_brief=1 ||
  camcfg_fail "the add-subdirectory consumer, installed beside the library, does not run"
checked+=(add-subdirectory-installed)
# FetchContent as a client's CMakeLists.txt has it: from a git repository
# (a clone of this one, at its HEAD), and from a source tree on disk.
if git -C "$CAMCFG_ROOT" rev-parse --verify -q HEAD >/dev/null; then
  git clone -q --no-hardlinks "$CAMCFG_ROOT" "$out/git"
  consumer_build fetchcontent-git -DCAMCFG_FETCH_GIT="file://$out/git" -DCAMCFG_FETCH_TAG="$(git -C "$out/git" rev-parse HEAD)"
fi
consumer_build fetchcontent-dir -DCAMCFG_FETCH_DIR="$CAMCFG_ROOT"
consumer_build subproject-asan -DCAMCFG_SOURCE_DIR="$CAMCFG_ROOT" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-fsanitize=address

camcfg_tier_note "installed tree has camcfg-conformance; consumers: ${checked[*]}"
echo "package check: ${checked[*]} passed"
