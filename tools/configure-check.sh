#!/usr/bin/env bash
# usage: bash tools/configure-check.sh
#
# A build tree configured by hand is used by the scripts as it is when it is
# what they would configure, and configured from scratch when it is not. Each
# case configures a scratch tree by hand, marks it, and lets
# camcfg_configure_preset (tools/bootstrap.sh) configure it as the plain
# tree: `cmake --preset plain` and CONTRIBUTING's `cmake -S . -B DIR
# -DCMAKE_CXX_COMPILER=g++` must be kept (no "configured otherwise", the mark
# still there); a tree with CAMCFG_SANITIZE=ON, with clang++, with a build
# type or with other CXXFLAGS must be wiped. Configures only, builds nothing:
# a few seconds. The lint tier runs it.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"
camcfg_bootstrap

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# case_ NAME kept|wiped ENV... -- CONFIGURE...: the tree that CONFIGURE
# (cmake's arguments but -B, with ENV) makes must be kept or wiped. The cases
# run CAMCFG_JOBS at once; each writes what it found to NAME.result.
cases=()
case_() {
  local name=$1 want=$2
  cases+=("$name $want")
  while [ "$(jobs -rp | wc -l)" -ge "$CAMCFG_JOBS" ]; do wait -n || true; done
  run_case "$@" >"$scratch/$name.result" 2>&1 &
}
run_case() {
  local name=$1 dir=$scratch/$1 env=()
  shift 2
  while [ "$1" != -- ]; do env+=("$1") && shift; done
  shift
  (cd "$CAMCFG_ROOT" && env "${env[@]}" cmake "$@" -B "$dir" >"$scratch/$name.hand.log" 2>&1) ||
    { echo "the configure by hand failed (cmake $*)"; return; }
  touch "$dir/camcfg-mark"
  camcfg_configure_preset plain "$dir" >"$scratch/$name.log" 2>&1 ||
    { echo "camcfg_configure_preset plain failed: $(tail -n 1 "$scratch/$name.log")"; return; }
  if [ -e "$dir/camcfg-mark" ] && ! grep -q 'configured otherwise' "$scratch/$name.log"; then echo kept; else echo wiped; fi
}
case_ preset-plain kept -- --preset plain
case_ contributing-line kept -- -S . -DCMAKE_CXX_COMPILER=g++
case_ sanitizer-on wiped -- -S . -DCMAKE_CXX_COMPILER=g++ -DCAMCFG_SANITIZE=ON
case_ other-compiler wiped -- --preset asan -DCAMCFG_SANITIZE=OFF
case_ build-type wiped -- --preset plain -DCMAKE_BUILD_TYPE=Debug
case_ other-cxxflags wiped CXXFLAGS=-O1 -- --preset plain
wait

failures=()
for entry in "${cases[@]}"; do
  read -r name want <<<"$entry"
  got=$(cat "$scratch/$name.result")
  echo "$name: $got"
  [ "$got" = "$want" ] || failures+=("$name: $got, not $want")
done
[ ${#failures[@]} -eq 0 ] || camcfg_fail "configure: $(printf '%s; ' "${failures[@]}" | sed 's/; $//')"
camcfg_tier_note "hand-configured trees: the 2 the scripts would make kept, the 4 others wiped"
echo "configure-check: the plain preset's and CONTRIBUTING's trees are kept; 4 trees configured otherwise are wiped"
