#!/usr/bin/env bash
# usage: bash tools/bench.sh [--instructions | --gate | --readme | ARGS...]
#
# Builds the benchmarks (build/plain, as tools/test.sh does) and runs them.
#
#   tools/bench.sh [ARGS...]       the timed benchmarks: the library against its
#                                  baselines in rotated rounds, the table last; the
#                                  loop thread and the driver pinned to the last two
#                                  CPUs, as for docs/performance.md. ARGS go to the
#                                  program: --camcfg_rounds=N, --camcfg_pin=L,D (loop
#                                  thread on CPU L, driver on D; given, it replaces
#                                  the default), --camcfg_short, or Google
#                                  Benchmark's own flags (--benchmark_filter=LogLine,
#                                  tools/bench.sh --benchmark_help lists them).
#   tools/bench.sh --instructions  instructions, system calls and allocations per
#                                  request under callgrind, by subject and by where
#                                  they go; the chart goes to build/plain/
#                                  bench-instructions/instructions.svg.
#   tools/bench.sh --gate          the regression gate: the five figures and limits
#                                  of GATE_LIMITS in tools/bench-instructions.py;
#                                  exit 0 passed, 77 skipped, anything else failed.
#   tools/bench.sh --contention [ARGS...]
#                                  CPU use (cores) of 256 threads notifying DTOF
#                                  messages, alone and while 4 threads replace the
#                                  DTOF callback; ARGS go to the program
#                                  (bench/contention_main.cpp: --notifiers=N,
#                                  --replacers=R, --callback-us=U, --seconds=S,
#                                  --rounds=K).
#   tools/bench.sh --readme        both tables from one run, written into
#                                  docs/performance.md, and the chart into
#                                  bench/instructions.svg: after a change to the
#                                  request path. The only mode that writes files
#                                  under version control.
#   tools/bench.sh --help          this text.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_help "$@"
if [ "${1:-}" = --benchmark_help ]; then set -- --help; fi

build_dir=${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}/plain
# The tracked chart: --readme alone writes it, with the tables of
# docs/performance.md.
readme_chart=$CAMCFG_ROOT/bench/instructions.svg
scratch_chart=$build_dir/bench-instructions/instructions.svg

# The gate's requests: 1,000 between the two runs, about 2 s.
gate_requests=(200 1200)

# Skips with 77 where the tools cannot be installed (not root), fails otherwise.
bench_tools() {
  if ! camcfg_install_missing "${camcfg_bench_packages[@]}"; then
    [ "$(id -u)" -ne 0 ] && return 77
    return 1
  fi
}

build_plain() {
  camcfg_build "$build_dir" -DCMAKE_CXX_COMPILER=g++ >/dev/null
}

# instructions CHART [ARGS...]
instructions() {
  local chart=$1
  shift
  python3 "$CAMCFG_ROOT/tools/bench-instructions.py" --build-dir "$build_dir" --svg "$chart" "$@"
}

# The timed benchmarks, pinned like the table in docs/performance.md unless
# ARGS pin them; unpinned (and saying so in the table) on a host of one CPU.
timed() {
  local pin=() arg cpus
  cpus=$(nproc)
  for arg in "$@"; do [[ $arg == --camcfg_pin=* ]] && cpus=0; done
  [ "$cpus" -ge 2 ] && pin=(--camcfg_pin=$((cpus - 2)),$((cpus - 1)))
  # Google Benchmark warns that it "was built as DEBUG": that is Debian's
  # libbenchmark package, built without NDEBUG, not this build (-O2 -DNDEBUG,
  # the table's first lines). Said once here rather than left to puzzle over.
  "$build_dir/bench/camcfg_bench" "${pin[@]}" "$@" 2> >(sed -u 's/^\*\*\*WARNING\*\*\* Library was built as DEBUG.*/& (Debian'"'"'s libbenchmark, built without NDEBUG; the code measured is built -O2 -DNDEBUG)/' >&2)
}

# One line for tools/test.sh's tier table, when it asks for one.
summary() {
  if [ -n "${CAMCFG_TIER_SUMMARY:-}" ]; then echo "$*" >"$CAMCFG_TIER_SUMMARY" || true; fi
}

case "${1:-}" in
  --gate)
    camcfg_bootstrap
    status=0
    bench_tools || status=$?
    if [ "$status" -ne 0 ]; then
      summary "skipped: valgrind or python3 missing, and not root to install them"
      exit "$status"
    fi
    CAMCFG_TARGETS="camcfg_instructions" build_plain
    exec python3 "$CAMCFG_ROOT/tools/bench-instructions.py" --build-dir "$build_dir" \
      --requests "${gate_requests[@]}" --gate ${CAMCFG_TIER_SUMMARY:+--summary "$CAMCFG_TIER_SUMMARY"}
    ;;
  --instructions)
    shift
    camcfg_bootstrap
    bench_tools
    CAMCFG_TARGETS="camcfg_instructions" build_plain
    instructions "$scratch_chart" "$@"
    ;;
  --contention)
    shift
    camcfg_bootstrap
    CAMCFG_TARGETS="camcfg_contention" build_plain
    exec "$build_dir/bench/camcfg_contention" "$@"
    ;;
  --readme)
    shift
    camcfg_bootstrap
    bench_tools
    build_plain
    counted=$(instructions "$readme_chart")
    echo "$counted"
    measured=$(timed "$@" | tee >(cat >&2) | sed -n '/^==== /,$p')
    python3 - "$CAMCFG_ROOT/docs/performance.md" "$counted" "$measured" <<'EOF'
import re, sys
path, counted, measured = sys.argv[1:]
text = open(path).read()
for name, table in (("instructions", counted), ("timed", measured)):
    block = "<!-- bench:%s -->\n```text\n%s\n```\n<!-- /bench:%s -->" % (name, table.strip("\n"), name)
    text, found = re.subn(r"<!-- bench:%s -->.*?<!-- /bench:%s -->" % (name, name), lambda _: block, text,
                          flags=re.S)
    if found != 1:
        sys.exit("docs/performance.md: no <!-- bench:%s --> block" % name)
open(path, "w").write(text)
print("docs/performance.md: both tables written; %s redrawn" % "bench/instructions.svg")
EOF
    ;;
  *)
    camcfg_bootstrap
    build_plain
    timed "$@"
    ;;
esac
