#!/usr/bin/env bash
# Builds libcamcfgserver and runs the test tiers, one line as each starts and
# ends, then one table: each tier passed / skipped (and why) / failed, and its
# time. The exit status is 1 if any tier failed, 2 on a bad argument.
# `bash tools/test.sh --help` lists the tiers and the variables.
#
# A tier is a command run from the top of the tree; it exits 0 (passed), 77
# (skipped: it could not run here) or anything else (failed), and may write
# one line for the table to the file CAMCFG_TIER_SUMMARY names (see
# tools/bootstrap.sh). Each tier's output goes to build/tiers/<tier>.log.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"

build_root=$CAMCFG_BUILD_DIR

# suite NAME: one build configuration (the configure preset NAME of
# CMakePresets.json) and its whole CTest suite. The sanitizer builds are
# checked to be instrumented before they count.
suite() {
  local name=$1 dir=$build_root/$1 env=() sanitizer=
  case $name in
    asan)
      sanitizer=asan
      env=(ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1) ;;
    tsan)
      sanitizer=tsan
      env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
    # The whole project as a client builds it with its own flags: g++'s
    # AddressSanitizer, a shared runtime, where clang links it in.
    gcc-asan)
      sanitizer=asan
      env=(ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1) ;;
  esac
  camcfg_bootstrap
  camcfg_build_preset "$name" "$dir"
  local instrumented=
  if [ -n "$sanitizer" ]; then
    instrumented=$(camcfg_check_instrumented "$dir" "$sanitizer") ||
      camcfg_fail "$dir is not instrumented for ${sanitizer^^}; run: rm -rf $dir"
    echo "$instrumented"
  fi
  if ! env "${env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$CAMCFG_JOBS" | tee "$dir/ctest.log"; then
    camcfg_fail "$(grep -o '[0-9]* tests failed out of [0-9]*' "$dir/ctest.log" || echo 'ctest failed')"
  fi
  camcfg_tier_note "$(grep -o 'out of [0-9]*' "$dir/ctest.log" | sed 's/out of //') tests${instrumented:+; ${instrumented#*: }}"
}

# The benchmarks, one short round: they must run; their figures are not judged here.
bench_short() {
  camcfg_bootstrap
  CAMCFG_TARGETS=camcfg_bench camcfg_build_plain "$build_root/plain" >/dev/null
  "$build_root/plain/bench/camcfg_bench" --camcfg_short --camcfg_rounds=1 --benchmark_min_time=0.05 |
    tee "$build_root/plain/bench-short.log"
  camcfg_tier_note "$(grep -cE '^[A-Z][^ ]* +[0-9.]+ [nmu]s ' "$build_root/plain/bench-short.log") benchmarks ran once; figures not judged"
}

# The tiers, in the order they run: id, what it is, the command.
tier_ids=()
declare -A tier_title tier_command
tier() {
  tier_ids+=("$1")
  tier_title[$1]=$2
  tier_command[$1]=$3
}
tier plain      "plain build (g++), CTest"                      "suite plain"
tier bench      "benchmarks, one short round"                   "bench_short"
tier bench-gate "benchmarks: instruction-count regression gate" "bash tools/bench.sh --gate"
tier gate-check "the gate's own test: known regressions fail it" "bash tools/bench-gate-check.sh"
tier asan       "ASan + UBSan build (clang), CTest"             "suite asan"
tier tsan       "TSan build (clang), CTest"                     "suite tsan"
tier gcc-asan   "g++ build with -fsanitize=address, CTest"      "suite gcc-asan"
tier fuzz       "libFuzzer targets, a minute each"              "bash tools/fuzz.sh"
tier kernel     "kernel tier: cfgdev-test module under qemu"    "bash tools/kernel-tier.sh"
tier lint       "clang-format, clang-tidy, documents, --help"   "bash tools/lint.sh"
tier model      "call gate's rules, model-checked with SPIN"    "bash tools/model-check.sh"
tier android-bp "Android.bp: format, each module compiled"      "bash tools/android-bp-check.sh"
tier sepolicy   "device kit: SELinux policy, file_contexts, ueventd" "bash tools/sepolicy-check.sh"
tier package    "installed package and subproject consumers"    "bash tools/package-check.sh"
tier arm64      "arm64 cross build, CTest under qemu-user"      "bash tools/arm64.sh"

usage() {
  cat <<EOF
usage: bash tools/test.sh [TIER...]

Runs the tiers named, or every tier, in this order:
$(for id in "${tier_ids[@]}"; do printf '  %-11s %s\n' "$id" "${tier_title[$id]}"; done)

Each tier's whole output goes to \$CAMCFG_BUILD_DIR/tiers/<tier>.log; the
terminal gets one line as a tier starts and one as it ends, and the last
$tail_lines lines of the log of a tier that failed.

  CAMCFG_JOBS=N          parallel jobs of builds, ctest and tools (default: nproc)
  CAMCFG_BUILD_DIR=DIR   where the build trees and logs go (default: build/)
  CAMCFG_VERBOSE=1       every tier's output on the terminal too
  CAMCFG_SKIP_<TIER>=1   leave a tier out: CAMCFG_SKIP_KERNEL=1, CAMCFG_SKIP_ANDROID_BP=1
  CAMCFG_FUZZ_SECONDS=N  fuzz each target N seconds instead of 60 (a quicker rerun)
  CI=true                (set by .ci/run) a tier that is skipped fails the run,
  CAMCFG_ALLOW_SKIP=a,b  unless this names it: CAMCFG_ALLOW_SKIP=kernel,arm64;
                         tiers left off the command line are not selected, not
                         skipped

The trees plain, asan, tsan and gcc-asan are the presets of CMakePresets.json:
cmake --preset plain && cmake --build --preset plain -j N builds the same tree
this script uses, and neither reconfigures it for the other.

A quick rerun after a change: bash tools/test.sh plain lint, or
CAMCFG_FUZZ_SECONDS=5 bash tools/test.sh.
EOF
}

tail_lines=40
verbose=false
case ${CAMCFG_VERBOSE:-} in "" | false | 0) ;; *) verbose=true ;; esac
ci=false
case ${CI:-} in "" | false | 0) ;; *) ci=true ;; esac
allowed=",${CAMCFG_ALLOW_SKIP:-},"
for id in "$@"; do
  case $id in -h | --help) usage; exit 0 ;; esac
  [ -n "${tier_title[$id]:-}" ] || {
    echo "test.sh: no tier '$id' (tiers: ${tier_ids[*]}; bash tools/test.sh --help)" >&2
    exit 2
  }
done
# The tiers to run: those named, or all.
selected=" ${*:-${tier_ids[*]}} "

# run_command ID NOTE: the tier's command, from the top of the tree.
run_command() {
  local command
  read -r -a command <<<"${tier_command[$1]}"
  (
    set -e
    cd "$CAMCFG_ROOT"
    export CAMCFG_TIER_SUMMARY=$2
    "${command[@]}"
  )
}

mkdir -p "$build_root/tiers"
declare -A result detail seconds
run_tier() {
  local id=$1 var note log
  var=CAMCFG_SKIP_$(tr 'a-z-' 'A-Z_' <<<"$id")
  note=$build_root/tiers/$id.summary
  log=$build_root/tiers/$id.log
  : >"$note"
  local started=$SECONDS status=0
  if [ -n "${!var:-}" ] && [ "${!var}" != 0 ]; then
    status=77
    echo "$var=${!var}" >"$note"
    : >"$log"
  else
    echo "== tier $id: ${tier_title[$id]} (log: $log)"
    set +e
    if $verbose; then
      run_command "$id" "$note" 2>&1 | tee "$log"
      status=${PIPESTATUS[0]}
    else
      run_command "$id" "$note" >"$log" 2>&1
      status=$?
    fi
    set -e
  fi
  seconds[$id]=$((SECONDS - started))
  detail[$id]=$(head -n 1 "$note")
  case $status in
    0) result[$id]=passed ;;
    77)
      result[$id]=skipped
      if $ci && [[ $allowed != *",$id,"* ]]; then
        result[$id]="SKIPPED"
        detail[$id]+=" (CI: not allowed; CAMCFG_ALLOW_SKIP=$id allows it)"
      fi ;;
    *)
      result[$id]=FAILED
      [ -n "${detail[$id]}" ] ||
        detail[$id]="exit status $status: $(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | cut -c 1-100)"
      $verbose || { echo "-- the last $tail_lines lines of $log:"; tail -n "$tail_lines" "$log"; }
      detail[$id]+="; output: ${log#"$CAMCFG_ROOT"/}" ;;
  esac
  echo "-- tier $id: ${result[$id]} (${seconds[$id]} s)${detail[$id]:+: ${detail[$id]}}"
}

for id in "${tier_ids[@]}"; do
  if [[ $selected == *" $id "* ]]; then run_tier "$id"; fi
done

passed=0 skipped=0 failed=0
echo
printf '%-11s %-8s %6s  %s\n' tier result time detail
for id in "${tier_ids[@]}"; do
  [ -n "${result[$id]:-}" ] || continue
  case ${result[$id]} in
    passed) passed=$((passed + 1)) ;;
    skipped) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
  printf '%-11s %-8s %4d s  %s\n' "$id" "${result[$id]}" "${seconds[$id]}" "${detail[$id]}"
done
unselected=$((${#tier_ids[@]} - passed - skipped - failed))
[ "$unselected" -eq 0 ] && unselected= || unselected=", $unselected not selected"
echo "test.sh: $passed passed, $skipped skipped, $failed failed$($ci && echo ' under CI')$unselected, $SECONDS s, CAMCFG_JOBS=$CAMCFG_JOBS"
[ "$failed" -eq 0 ]
