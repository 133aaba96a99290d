#!/usr/bin/env bash
# Android.bp, as far as a machine without an Android tree can check it:
#  1. the file is formatted as bpfmt writes it;
#  2. mini-soong turns it into a Makefile that compiles and links the library
#     against Debian's Android libraries (only the library: mini-soong writes
#     no sources for cc_binary modules, and skips cc_test). mini-soong leaves out what Soong
#     would add or honour, so the make line supplies it: cpp_std (mini-soong
#     forces -std=c++11), -Werror (it drops it), --no-undefined (Soong's default
#     for shared libraries), the platform headers' path, and clang;
#  3. that library exports exactly the class methods the CMake build exports:
#     the visibility flags work under Soong. mini-soong ignores version_script,
#     so what only the version script hides (the standard library's vague-
#     linkage symbols) is left out of the comparison.
# tools/test.sh calls it after the plain build; on its own: bash tools/android-bp-check.sh.
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_bootstrap
camcfg_install_missing blueprint-tools mini-soong dpkg-dev
build_root=${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}
out=$build_root/android-bp

echo "bpfmt -d Android.bp"
bpfmt -d "$CAMCFG_ROOT/Android.bp" | tee "$build_root/android-bp.diff"
[ ! -s "$build_root/android-bp.diff" ] || { echo "Android.bp: not as bpfmt writes it" >&2; exit 1; }

# The library is every source under src/: the module must list them all.
if ! diff <(cd "$CAMCFG_ROOT" && find src -name '*.cpp' | sort) \
    <(grep -o '"src/[^"]*\.cpp"' "$CAMCFG_ROOT/Android.bp" | tr -d '"' | sort); then
  echo "Android.bp: srcs differ from the sources in src/ (< src/, > Android.bp)" >&2
  exit 1
fi

# mini-soong reads the Android.bp files under the current directory, and make
# writes next to them: a directory of links keeps the tree clean.
rm -rf "$out"
mkdir -p "$out"
ln -s "$CAMCFG_ROOT"/{Android.bp,src,include,tests} "$out/"
cd "$out"
echo "mini-soong Android.bp Makefile"
mini-soong Android.bp Makefile 2>mini-soong.log
make -s CC=clang \
  CPPFLAGS="-isystem /usr/include/android" \
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) -std=c++17 -Werror" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS) -Wl,--no-undefined -Wl,--as-needed" \
  libcamcfgserver.so

class_methods() {
  nm -DC --defined-only "$1" | cut -d' ' -f3- | grep -E '^(CamCfgDevManager|CameraCfgServer)::' | sort
}
[ -e "$build_root/plain/CMakeCache.txt" ] || camcfg_build "$build_root/plain" >/dev/null
if ! diff <(class_methods libcamcfgserver.so) <(class_methods "$build_root/plain/libcamcfgserver.so"); then
  echo "Android.bp: the library exports other class methods than the CMake build (< Soong, > CMake)" >&2
  exit 1
fi
echo "Android.bp: formatted, builds with mini-soong, exports $(class_methods libcamcfgserver.so | wc -l) class methods"
