#!/usr/bin/env bash
# Builds libcamcfgserver and runs every test three times: a plain build, one with
# AddressSanitizer and UndefinedBehaviorSanitizer that stops at the first report,
# and one with ThreadSanitizer.
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_bootstrap

build_root=${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}

echo "== plain build (g++) =="
camcfg_build "$build_root/plain" -DCMAKE_CXX_COMPILER=g++
ctest --test-dir "$build_root/plain" --output-on-failure -j "$(nproc)"
# The benchmarks, one short round: they must run; their figures are not judged here.
"$build_root/plain/bench/camcfg_bench" --camcfg_short --camcfg_rounds=1 --benchmark_min_time=0.05

echo "== ASan + UBSan build (clang) =="
camcfg_build "$build_root/asan" -DCMAKE_CXX_COMPILER=clang++ -DCAMCFG_SANITIZE=ON
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$build_root/asan" --output-on-failure -j "$(nproc)"

echo "== TSan build (clang) =="
camcfg_build "$build_root/tsan" -DCMAKE_CXX_COMPILER=clang++ -DCAMCFG_TSAN=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$build_root/tsan" --output-on-failure -j "$(nproc)"

# Fuzz targets (tools/fuzz.sh: libFuzzer with ASan and UBSan), a minute each.
bash "$CAMCFG_ROOT/tools/fuzz.sh"

echo "== kernel tier (qemu guest with the cfgdev-test module) =="
# 77: this machine cannot run a guest; the script said why.
bash "$CAMCFG_ROOT/tools/kernel-tier.sh" || [ $? -eq 77 ]

# The device-image checks: lint, the Android.bp, the library as a client project
# gets it, and the whole suite on arm64 under qemu-user.
for check in lint android-bp-check package-check arm64; do
  echo "== tools/$check.sh =="
  started=$SECONDS
  bash "$CAMCFG_ROOT/tools/$check.sh"
  echo "tools/$check.sh: $((SECONDS - started)) s"
done
