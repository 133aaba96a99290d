#!/usr/bin/env bash
# Builds the benchmarks (build/plain, as tools/test.sh does) and runs them.
#
#   tools/bench.sh [ARGS...]       the timed benchmarks: the library against its
#                                  baselines in rotated rounds, the table last. ARGS go
#                                  to the program: --camcfg_rounds=N, --camcfg_pin=L,D
#                                  (loop thread on CPU L, driver on D), --camcfg_short,
#                                  or Google Benchmark's --benchmark_filter=LogLine.
#   tools/bench.sh --instructions  instructions per request under callgrind, by subject
#                                  and by where they go; writes bench/instructions.svg.
#   tools/bench.sh --gate          the regression gate (see below); exit 0 passed,
#                                  77 skipped, anything else failed.
#   tools/bench.sh --readme        both tables from one run, written into README.md
#                                  (and the chart): after a change to the request path.
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"

build_dir=${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}/plain
chart=$CAMCFG_ROOT/bench/instructions.svg

# The gate: library / looper+lines in instructions per request, at most 1.08.
# Both serve the same requests with the same ten lines through the same
# android::Looper, so the ratio is the library's own structure over a loop
# that has none. Measured at 1.045 (12,063 against 11,546 with g++ 12 -O2,
# Debian's liblog): the library's registry lock, callback gate, singletons and
# thread-locals, about 520 instructions. One more formatted line per request
# costs 850 to 1,250 (by its format and arguments) and takes the ratio to 1.12
# to 1.15; the limit sits between, leaving about 400 instructions (3.5%) for
# small changes to the request path before a line's worth fails. Counted
# instructions do not depend on the load or the scheduler (they move by a few
# per request at these counts at most), so the gate cannot flake; a compiler or
# libc that changes the lines' cost changes both sides alike.
gate_limit=1.08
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

instructions() {
  python3 "$CAMCFG_ROOT/tools/bench-instructions.py" --build-dir "$build_dir" --svg "$chart" "$@"
}

timed() {
  "$build_dir/bench/camcfg_bench" "$@"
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
      --requests "${gate_requests[@]}" --gate "$gate_limit" ${CAMCFG_TIER_SUMMARY:+--summary "$CAMCFG_TIER_SUMMARY"}
    ;;
  --instructions)
    shift
    camcfg_bootstrap
    bench_tools
    CAMCFG_TARGETS="camcfg_instructions" build_plain
    instructions "$@"
    ;;
  --readme)
    shift
    camcfg_bootstrap
    bench_tools
    build_plain
    counted=$(instructions)
    echo "$counted"
    cpus=$(nproc)
    measured=$(timed --camcfg_pin=$((cpus - 2)),$((cpus - 1)) "$@" | tee /dev/stderr | sed -n '/^==== /,$p')
    python3 - "$CAMCFG_ROOT/README.md" "$counted" "$measured" <<'EOF'
import re, sys
path, counted, measured = sys.argv[1:]
text = open(path).read()
for name, table in (("instructions", counted), ("timed", measured)):
    block = "<!-- bench:%s -->\n```text\n%s\n```\n<!-- /bench:%s -->" % (name, table.strip("\n"), name)
    text, found = re.subn(r"<!-- bench:%s -->.*?<!-- /bench:%s -->" % (name, name), lambda _: block, text,
                          flags=re.S)
    if found != 1:
        sys.exit("README.md: no <!-- bench:%s --> block" % name)
open(path, "w").write(text)
print("README.md: both tables written; %s redrawn" % "bench/instructions.svg")
EOF
    ;;
  *)
    camcfg_bootstrap
    build_plain
    timed "$@"
    ;;
esac
