#!/usr/bin/env bash
# usage: bash tools/model-check.sh [--force] [NAME...]
#
# Checks the call gate's rules with SPIN over every interleaving of the model
# tools/model/gate.pml (what it models: tools/model/README.md):
#   - the rules as the library has them must pass: assertions and end states,
#     no cycle of steps at all (no thread busy-waits, fair or not), and the
#     LTL property that every removal and every thread wait returns, under
#     weak fairness;
#   - each variant with one piece of the library's old behaviour must fail,
#     with a counterexample trail, and the tier fails if one passes.
# Pan's files and trails stay under $CAMCFG_BUILD_DIR/model (default
# build/model); each check's story, told from its trail, is printed below.
#
#   bash tools/model-check.sh           # every check, CAMCFG_JOBS at once
#   bash tools/model-check.sh NAME...   # only these
#   bash tools/model-check.sh --force   # every check, even if nothing changed
#
# A pass of every check is kept ($CAMCFG_BUILD_DIR/model/passed: a hash of
# tools/model/ and this script, the date, the summary); while those files
# hash the same, a rerun of every check reports that pass ("passed,
# unchanged since ...") instead of checking again. A changed model always
# runs. --help lists the checks.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"

help=false force=false selected=()
for arg in "$@"; do
  case $arg in
    -h | --help) help=true ;;
    --force) force=true ;;
    -*) echo "model-check.sh: no option $arg (bash tools/model-check.sh --help)" >&2; exit 2 ;;
    *) selected+=("$arg") ;;
  esac
done

model=$CAMCFG_ROOT/tools/model/gate.pml
work=${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}/model

# name | spin -D macros | how it is checked | what it must find ("pass", or
# the words of pan's first error)
checks=(
  "rules||safety|pass"
  "rules-no-busy-wait||cycles|pass"
  "rules-waits-return|REQUESTS=1|ltl|pass"
  "join-holds-lock|TODAY_JOIN_HOLDS_LOCK|safety|invalid end state"
  "join-unseen|TODAY_JOIN_UNSEEN|safety|invalid end state"
  "join-unseen-never-returns|TODAY_JOIN_UNSEEN|ltl|acceptance cycle"
  "fork-copies-lock|TODAY_FORK_COPIES_LOCK|safety|invalid end state"
  "child-spins|TODAY_TRYLOCK TODAY_CHILD_IS_LOOP TODAY_FORK_COPIES_LOCK CHILD_BESIDE_PARENT|fair-cycles|non-progress cycle"
  "loop-spins|TODAY_TRYLOCK|cycles|non-progress cycle"
  "child-forgets-waiter|TODAY_CHILD_FORGETS_WAITER|safety|assertion violated"
  "split-leave|SPLIT_LEAVE|safety|invalid end state"
  "wake-at-zero|WAKE_AT_ZERO ROW_SELF_REPLACE|safety|invalid end state"
  "hazard-yields|TODAY_HAZARD_YIELDS|cycles|non-progress cycle"
  "hazard-no-reread|HAZARD_NO_REREAD|safety|assertion violated"
  "hazard-no-wait|HAZARD_NO_WAIT|safety|assertion violated"
  "hazard-no-wake|HAZARD_NO_WAKE|safety|invalid end state"
  "hazard-wakes-last|HAZARD_WAKES_LAST|safety|invalid end state"
  "exit-no-loop-wake|EXIT_NO_LOOP_WAKE ROW_EXIT_LOCK_CSI|safety|invalid end state"
  "line-no-turn|LINE_NO_TURN ROW_FORK_SINK|safety|assertion violated"
  "today-uninit|TODAY ROW_UNINIT|safety|invalid end state"
  "today-exit|TODAY ROW_EXIT|safety|invalid end state"
  "today-exit-worker|TODAY ROW_WORKER|safety|invalid end state"
  "today-exit-in-dtof|TODAY ROW_EXIT_IN_DTOF|safety|invalid end state"
  "today-child-of-loop|TODAY_JOIN_HOLDS_LOCK TODAY_JOIN_UNSEEN TODAY_FORK_COPIES_LOCK TODAY_TRYLOCK TODAY_CHILD_IS_LOOP ROW_CHILD_OF_LOOP CHILD_BESIDE_PARENT|fair-cycles|non-progress cycle"
  "today-fork-held-lock|TODAY ROW_FORK_HELD_LOCK|safety|invalid end state"
  "today-contention|TODAY ROW_CONTENTION|cycles|non-progress cycle"
  "today-child-returns|TODAY_CHILD_POLLS ROW_CHILD_RETURNS CHILD_BESIDE_PARENT REQUESTS=1|safety|invalid end state"
  "today-child-steals|TODAY_CHILD_POLLS ROW_CHILD_STEALS CHILD_BESIDE_PARENT|safety|assertion violated"
  "today-child-reinit|TODAY_CHILD_POLLS ROW_CHILD_REINIT|safety|assertion violated"
  "today-exit-lock-csi|TODAY_EXIT_WAITS ROW_EXIT_LOCK_CSI|safety|invalid end state"
  "today-exit-lock-dtof|TODAY_EXIT_WAITS ROW_EXIT_LOCK_DTOF|safety|invalid end state"
  "today-exit-worker-csi|TODAY_EXIT_WAITS ROW_EXIT_WORKER_CSI|safety|invalid end state"
  "today-exit-worker-dtof|TODAY_EXIT_WAITS ROW_EXIT_WORKER_DTOF|safety|invalid end state"
  "today-exit-in-uninit|TODAY_EXIT_WAITS ROW_EXIT_IN_UNINIT|safety|invalid end state"
  "today-fork-sink|TODAY_LINE_UNDER_LOCK ROW_FORK_SINK|safety|invalid end state"
  "rules-uninit|ROW_UNINIT|safety|pass"
  "rules-exit-worker|ROW_WORKER|safety|pass"
  "rules-child-of-loop|ROW_CHILD_OF_LOOP CHILD_BESIDE_PARENT|fair-cycles|pass"
  "rules-child-returns|ROW_CHILD_RETURNS CHILD_BESIDE_PARENT|safety|pass"
  "rules-child-reinit|ROW_CHILD_REINIT|safety|pass"
  "rules-reinit|ROW_REINIT|safety|pass"
  "rules-exit-lock-csi|ROW_EXIT_LOCK_CSI|safety|pass"
  "rules-exit-lock-dtof|ROW_EXIT_LOCK_DTOF|safety|pass"
  "rules-exit-worker-csi|ROW_EXIT_WORKER_CSI|safety|pass"
  "rules-exit-worker-dtof|ROW_EXIT_WORKER_DTOF|safety|pass"
  "rules-exit-in-uninit|ROW_EXIT_IN_UNINIT|safety|pass"
  "rules-fork-sink|ROW_FORK_SINK|safety|pass"
)

if $help; then
  camcfg_usage
  printf '\nThe checks:\n'
  printf '  %s\n' "${checks[@]%%|*}"
  exit 0
fi

# check NAME MACROS MODE EXPECT: compiles and runs pan in $work/NAME; pan.out
# is its report, story.txt the trail in words. A variant stops at its first
# error, a few thousand states in: its pan is compiled without optimisation,
# which takes a tenth of the time.
check() {
  local name=$1 macros=$2 mode=$3 dir=$work/$1 defines=() cflags=(-O2 -DCOLLAPSE) run=(-m100000 -w25)
  [ "$4" = pass ] || cflags=(-O0 -DCOLLAPSE)
  local macro
  for macro in $macros; do defines+=("-D$macro"); done
  case $mode in
    safety) cflags+=(-DNOCLAIM) ;;
    cycles) cflags+=(-DNOCLAIM -DNP) run+=(-l) ;;
    fair-cycles) cflags+=(-DNOCLAIM -DNP -DNFAIR=3) run+=(-l -f) ;;
    ltl) cflags+=(-DNFAIR=3) run+=(-a -f -N returns) ;;
  esac
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$model" "$dir/gate.pml"
  (
    cd "$dir"
    spin -a "${defines[@]}" gate.pml >spin.out 2>&1 || { cat spin.out; exit 1; }
    gcc "${cflags[@]}" -o pan pan.c >gcc.out 2>&1 || { cat gcc.out; exit 1; }
    # A hang here would be the checker's, not the model's: ten minutes at most.
    timeout 600 ./pan "${run[@]}" >pan.out 2>&1 || true
    if [ -e gate.pml.trail ]; then
      # The model's own lines as pan's trail replays them, then where each
      # thread that never ended stands.
      spin -T -t "${defines[@]}" gate.pml 2>&1 | sed -n -e '/^ltl /d' -e '/claim .* (ignored)/d' \
        -e '/^Never claim moves/d' -e '/^spin: trail ends/q' -e 'p' >story.txt
      spin -t -g "${defines[@]}" gate.pml >final.txt 2>&1 || true
      stuck "$name" >>story.txt
    fi
  )
}

# stuck NAME: where each thread of the trail's last state stands that has
# not ended (the inline it is in), and who holds each lock.
stuck() {
  local dir=$work/$1 proc line where
  grep -E '^ *[0-9]+:[[:space:]]+proc +[0-9]+ \((Loop|NewLoop|Main|Client|Child)' "$dir/final.txt" |
    grep -v '<valid end state>' | sed -E 's/.*\((Loop|NewLoop|Main|Client|Child):[0-9]+\) gate.pml:([0-9]+).*/\1 \2/' |
    while read -r proc line; do
      where=$(head -n "$line" "$dir/gate.pml" | grep -E '^(inline|proctype) ' | tail -n 1 | sed -E 's/^(inline|proctype) ([A-Za-z]+).*/\2/')
      printf 'last state: %s stands in %s (gate.pml:%s)\n' "$proc" "$where" "$line"
    done
  # owner[] holds each world's locks in gate.pml's order (NL of them).
  local index holder lock locks=(m_initMutex m_clientMutex m_dtoMutex "the log sink's lock" "the client's lock")
  local names=(loop main client "the new loop")
  for index in $(seq 0 $((2 * ${#locks[@]} - 1))); do
    holder=$(sed -n "s/^[[:space:]]*owner\[$index\] = //p" "$dir/final.txt" | tail -n 1)
    if [ -z "$holder" ] || [ "$holder" = 255 ]; then continue; fi
    lock=${locks[$((index % ${#locks[@]}))]}
    [ "$index" -lt ${#locks[@]} ] || lock="the child's $lock"
    printf 'last state: %s is held by %s\n' "$lock" "${names[$holder]:-thread $holder}"
  done
  return 0
}

# The figures of a finished check: "errors states seconds".
figures() {
  local out=$work/$1/pan.out
  printf '%s %s %s\n' \
    "$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$out" | head -n 1)" \
    "$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' "$out" | head -n 1)" \
    "$(sed -n 's/^pan: elapsed time \([0-9.e+]*\) seconds.*/\1/p' "$out" | head -n 1)"
}

wanted() {
  [ ${#selected[@]} -eq 0 ] && return 0
  local s
  for s in "${selected[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}

# The model and this script, as one hash: what a kept pass stands for.
model_hash=$(cd "$CAMCFG_ROOT" && find tools/model tools/model-check.sh -type f | LC_ALL=C sort |
  xargs sha256sum | sha256sum | cut -d' ' -f1)
passed=$work/passed
if [ ${#selected[@]} -eq 0 ] && ! $force && [ "$(sed -n 1p "$passed" 2>/dev/null)" = "$model_hash" ]; then
  note="passed, unchanged since $(sed -n 2p "$passed"): $(sed -n 3p "$passed")"
  echo "model-check: tools/model/ and tools/model-check.sh unchanged since their last pass here ($passed; --force checks again)"
  echo "model-check: $note"
  camcfg_tier_note "$note"
  exit 0
fi

camcfg_install_missing "${camcfg_model_packages[@]}"
mkdir -p "$work"
# A full run that fails must not leave an older pass to report.
[ ${#selected[@]} -ne 0 ] || rm -f "$passed"
echo "model-check: $(spin -V), $(wc -l <"$model") lines of model, $CAMCFG_JOBS at once"
names=()
running=0
for entry in "${checks[@]}"; do
  IFS='|' read -r name macros mode expect <<<"$entry"
  wanted "$name" || continue
  names+=("$name")
  check "$name" "$macros" "$mode" "$expect" >"$work/$name.log" 2>&1 &
  running=$((running + 1))
  if [ "$running" -ge "$CAMCFG_JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
[ ${#names[@]} -gt 0 ] || camcfg_fail "no check named ${selected[*]}"

failed=()
passed_rules=0 rules_states=0 found=0 variants=0 slowest=0
printf '\n%-26s %-20s %-8s %12s %8s\n' check expected result states seconds
for entry in "${checks[@]}"; do
  IFS='|' read -r name macros mode expect <<<"$entry"
  wanted "$name" || continue
  dir=$work/$name
  read -r errors states seconds < <(figures "$name") || true
  result=FAILED
  if [ -s "$work/$name.log" ] || [ -z "${errors:-}" ]; then
    result="BROKEN"
  elif [ "$expect" = pass ]; then
    if [ "$errors" = 0 ] && ! grep -q 'Search not completed' "$dir/pan.out"; then result=passed; fi
  elif [ "$errors" != 0 ] && grep -q "pan:1: $expect" "$dir/pan.out"; then
    result=found
  fi
  printf '%-26s %-20s %-8s %12s %8s\n' "$name" "${expect:0:20}" "$result" "${states:-?}" "${seconds:-?}"
  case $result in
    passed) passed_rules=$((passed_rules + 1)) rules_states=$(awk -v a="$rules_states" -v b="$states" 'BEGIN { print (b > a ? b : a) }') ;;
    found) found=$((found + 1)) ;;
    *) failed+=("$name") ;;
  esac
  [ "$expect" = pass ] || variants=$((variants + 1))
  slowest=$(awk -v a="$slowest" -v b="${seconds:-0}" 'BEGIN { print (b > a ? b : a) }')
done

for name in "${names[@]}"; do
  dir=$work/$name
  if [ -s "$work/$name.log" ]; then
    echo
    echo "== $name: could not be checked =="
    cat "$work/$name.log"
  fi
  [ -e "$dir/story.txt" ] || continue
  echo
  echo "== $name: $(grep -m 1 '^pan:1:' "$dir/pan.out"); trail ${dir#"$CAMCFG_ROOT"/}/gate.pml.trail =="
  cat "$dir/story.txt"
done

echo
rules_total=0
for name in "${names[@]}"; do case $name in rules*) rules_total=$((rules_total + 1)) ;; esac; done
summary="rules: $passed_rules of $rules_total checks pass (up to $(printf '%.0f' "$rules_states") states); old behaviour: $found of $variants variants fail with a trail; slowest check ${slowest} s"
if [ ${#failed[@]} -ne 0 ]; then
  camcfg_fail "model: not as expected: ${failed[*]}; $summary"
fi
echo "model-check: $summary"
camcfg_tier_note "$summary"
if [ ${#selected[@]} -eq 0 ]; then
  printf '%s\n%s\n%s\n' "$model_hash" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$summary" >"$passed"
fi
