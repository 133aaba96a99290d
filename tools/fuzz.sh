#!/usr/bin/env bash
# usage: bash tools/fuzz.sh
#
# Builds the fuzz targets (build/fuzz: clang, libFuzzer, ASan, UBSan, the
# library built the same way) and runs each from its seed corpus in
# tests/fuzz/corpus (written by tests/fuzz/seeds.py). Any finding fails the
# script (exit status 1, not libFuzzer's 77, which reads as a skipped tier);
# the input that caused it is kept in build/fuzz/artifacts.
#
#   CAMCFG_FUZZ_SECONDS  time per target (default 60)
#   CAMCFG_FUZZ_JOBS     parallel fuzzing processes per target (default 1)
#   CAMCFG_FUZZ_NO_WAIT_IN_CALLBACK=1  the request fuzzer accepts that a
#                        removal made inside another client callback does not
#                        wait for the removed callable's running call
#
# A long run, for instance: CAMCFG_FUZZ_SECONDS=600 CAMCFG_FUZZ_JOBS=4 bash tools/fuzz.sh
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"
# libFuzzer takes -max_total_time=0 (or junk, read as 0) as "no limit".
camcfg_count CAMCFG_FUZZ_SECONDS 60 "seconds per target"
camcfg_count CAMCFG_FUZZ_JOBS 1 "fuzzing processes per target"
seconds=$CAMCFG_FUZZ_SECONDS
jobs=$CAMCFG_FUZZ_JOBS
camcfg_bootstrap

build_dir=$CAMCFG_BUILD_DIR/fuzz
fuzz_src=$CAMCFG_ROOT/tests/fuzz
targets=(request status_text)
# A request script runs at most 16 operations (tests/fuzz/FuzzInput.h), which
# 1 KiB holds in most mixes; a status text is 128 bytes.
declare -A max_len=([request]=1024 [status_text]=128)

camcfg_configure "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DCAMCFG_SANITIZE=ON -DCAMCFG_FUZZ=ON
cmake --build "$build_dir" -j "$CAMCFG_JOBS" --target "${targets[@]/%/_fuzzer}"

artifacts=$build_dir/artifacts
mkdir -p "$artifacts"
parallel=() runs=()
[ "$jobs" -gt 1 ] && parallel=(-fork="$jobs")
for target in "${targets[@]}"; do
  echo "== fuzz $target: ${seconds}s, $jobs job(s) =="
  # New inputs go to a scratch corpus; the tree's seeds stay as committed.
  work=$build_dir/corpus/$target
  mkdir -p "$work"
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build_dir/tests/fuzz/${target}_fuzzer" "${parallel[@]}" \
      -max_total_time="$seconds" -max_len="${max_len[$target]}" -dict="$fuzz_src/request.dict" \
      -artifact_prefix="$artifacts/" -print_final_stats=1 \
      -error_exitcode=1 -timeout_exitcode=1 \
      "$work" "$fuzz_src/corpus/$target" 2>&1 | tee "$work.log" | grep -Ev '^#[0-9]+.*(NEW|REDUCE|pulse)'
  runs+=("$target $(sed -n 's/^stat::number_of_executed_units: *//p' "$work.log" | tail -n 1) runs")
done
camcfg_tier_note "${seconds} s per target, no finding: ${runs[*]}"
