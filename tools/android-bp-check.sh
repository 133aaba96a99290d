#!/usr/bin/env bash
# usage: bash tools/android-bp-check.sh
#
# Android.bp, as far as a machine without an Android tree can check it:
#  1. the file is formatted as bpfmt writes it;
#  2. the library module lists every source under src/;
#  3. every cc_* module builds from exactly the srcs, include directories and
#     flags the Android.bp gives it (tools/android-bp-build.py: a small
#     Blueprint reader; the compile and link lines are Soong's defaults plus
#     the module's own properties, against Debian's libutils and liblog), and
#     the cc_test's tests pass;
#  4. that library exports exactly the class methods the CMake build exports:
#     the visibility flags and the version script work as the module has them.
# tools/test.sh calls it; on its own: bash tools/android-bp-check.sh.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"
camcfg_bootstrap
camcfg_install_missing blueprint-tools python3
build_root=$CAMCFG_BUILD_DIR
out=$build_root/android-bp
rm -rf "$out"
mkdir -p "$out"

echo "bpfmt -d Android.bp"
bpfmt -d "$CAMCFG_ROOT/Android.bp" | tee "$out/bpfmt.diff"
[ ! -s "$out/bpfmt.diff" ] || camcfg_fail "Android.bp is not as bpfmt writes it (bpfmt -w Android.bp)"

# The library is every source under src/: the module must list them all.
if ! diff <(cd "$CAMCFG_ROOT" && find src -name '*.cpp' | sort) \
  <(sed -n '/^cc_library_shared {/,/^}/p' "$CAMCFG_ROOT/Android.bp" | grep -o '"src/[^"]*\.cpp"' | tr -d '"' | sort); then
  camcfg_fail "Android.bp: srcs differ from the sources in src/ (< src/, > Android.bp)"
fi

echo "tools/android-bp-build.py Android.bp $out"
python3 "$CAMCFG_ROOT/tools/android-bp-build.py" "$CAMCFG_ROOT/Android.bp" "$out" | tee "$out/modules.log" ||
  camcfg_fail "$(tail -n 1 "$out/modules.log")"

class_methods() {
  nm -DC --defined-only "$1" | cut -d' ' -f3- | grep -E '^(CamCfgDevManager|CameraCfgServer)::' | sort
}
CAMCFG_TARGETS=camcfgserver camcfg_build_plain "$build_root/plain" >/dev/null
if ! diff <(class_methods "$out/libcamcfgserver.so") <(class_methods "$build_root/plain/libcamcfgserver.so"); then
  camcfg_fail "Android.bp: the library exports other class methods than the CMake build (< Android.bp, > CMake)"
fi
methods=$(class_methods "$out/libcamcfgserver.so" | wc -l)
camcfg_tier_note "formatted; $(grep -c ': [0-9]* sources built' "$out/modules.log") modules built as declared; library exports $methods class methods as CMake's"
echo "Android.bp: formatted, every module builds as declared, the library exports $methods class methods"
