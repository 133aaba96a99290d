#!/usr/bin/env bash
# Builds libcamcfgserver and runs every test tier, then prints one table: each
# tier, passed / skipped (and why) / failed, and its time. The exit status is
# 1 if any tier failed.
#
#   bash tools/test.sh                # every tier
#   bash tools/test.sh plain asan     # only these (the others show as skipped)
#
#   CAMCFG_JOBS=N            parallel jobs for builds, ctest and tools (default: nproc)
#   CAMCFG_SKIP_<TIER>=1     leave a tier out, e.g. CAMCFG_SKIP_KERNEL=1, CAMCFG_SKIP_ARM64=1
#   CI=true                  (set by .ci/run) a skipped tier fails the run, unless
#   CAMCFG_ALLOW_SKIP=a,b    names it: CAMCFG_ALLOW_SKIP=kernel,arm64
#
# A tier is a command run from the top of the tree; it exits 0 (passed), 77
# (skipped: it could not run here) or anything else (failed), and may write
# one line for the table to the file CAMCFG_TIER_SUMMARY names (see
# tools/bootstrap.sh). Each tier's output is also kept in build/tiers/<tier>.log.
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"

build_root=${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}
export CAMCFG_BUILD_DIR=$build_root

# suite NAME: one build configuration and its whole CTest suite. The
# sanitizer builds are checked to be instrumented before they count.
suite() {
  local name=$1 dir=$build_root/$1 env=() sanitizer=
  case $name in
    plain) options=("${camcfg_plain_options[@]}") ;;
    asan)
      options=(-DCMAKE_CXX_COMPILER=clang++ -DCAMCFG_SANITIZE=ON) sanitizer=asan
      env=(ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1) ;;
    tsan)
      options=(-DCMAKE_CXX_COMPILER=clang++ -DCAMCFG_TSAN=ON) sanitizer=tsan
      env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
    # The whole project as a client builds it with its own flags: g++'s
    # AddressSanitizer, a shared runtime, where clang links it in.
    gcc-asan)
      options=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS=-fsanitize=address) sanitizer=asan
      env=(ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1) ;;
  esac
  camcfg_bootstrap
  camcfg_build "$dir" "${options[@]}"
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
tier asan       "ASan + UBSan build (clang), CTest"             "suite asan"
tier tsan       "TSan build (clang), CTest"                     "suite tsan"
tier gcc-asan   "g++ build with -fsanitize=address, CTest"      "suite gcc-asan"
tier fuzz       "libFuzzer targets, a minute each"              "bash tools/fuzz.sh"
tier kernel     "kernel tier: cfgdev-test module under qemu"    "bash tools/kernel-tier.sh"
tier lint       "clang-format and clang-tidy"                   "bash tools/lint.sh"
tier model      "call gate's rules, model-checked with SPIN"    "bash tools/model-check.sh"
tier android-bp "Android.bp: format, each module compiled"      "bash tools/android-bp-check.sh"
tier package    "installed package and subproject consumers"    "bash tools/package-check.sh"
tier arm64      "arm64 cross build, CTest under qemu-user"      "bash tools/arm64.sh"

ci=false
case ${CI:-} in "" | false | 0) ;; *) ci=true ;; esac
allowed=",${CAMCFG_ALLOW_SKIP:-},"
selected=${*:+ $* }
for id in "$@"; do
  [ -n "${tier_title[$id]:-}" ] || { echo "test.sh: no tier '$id' (tiers: ${tier_ids[*]})" >&2; exit 2; }
done

mkdir -p "$build_root/tiers"
declare -A result detail seconds
run_tier() {
  local id=$1 var note
  var=CAMCFG_SKIP_$(tr 'a-z-' 'A-Z_' <<<"$id")
  note=$build_root/tiers/$id.summary
  : >"$note"
  local started=$SECONDS status=0
  if [ -n "$selected" ] && [[ $selected != *" $id "* ]]; then
    status=77
    echo "not selected on the command line" >"$note"
  elif [ -n "${!var:-}" ] && [ "${!var}" != 0 ]; then
    status=77
    echo "$var=${!var}" >"$note"
  else
    echo
    echo "== tier $id: ${tier_title[$id]} =="
    local command
    read -r -a command <<<"${tier_command[$id]}"
    set +e
    (
      set -e
      cd "$CAMCFG_ROOT"
      export CAMCFG_TIER_SUMMARY=$note
      "${command[@]}"
    ) 2>&1 | tee "$build_root/tiers/$id.log"
    status=${PIPESTATUS[0]}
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
        detail[$id]="exit status $status: $(grep -v '^[[:space:]]*$' "$build_root/tiers/$id.log" | tail -n 1 | cut -c 1-100)"
      detail[$id]+="; output: ${build_root#"$CAMCFG_ROOT"/}/tiers/$id.log" ;;
  esac
  echo "-- tier $id: ${result[$id]} (${seconds[$id]} s)"
}

for id in "${tier_ids[@]}"; do
  run_tier "$id"
done

passed=0 skipped=0 failed=0
echo
printf '%-11s %-8s %6s  %s\n' tier result time detail
for id in "${tier_ids[@]}"; do
  case ${result[$id]} in
    passed) passed=$((passed + 1)) ;;
    skipped) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
  printf '%-11s %-8s %4d s  %s\n' "$id" "${result[$id]}" "${seconds[$id]}" "${detail[$id]}"
done
echo "test.sh: $passed passed, $skipped skipped, $failed failed$($ci && echo ' under CI'), $SECONDS s, CAMCFG_JOBS=$CAMCFG_JOBS"
[ "$failed" -eq 0 ]
