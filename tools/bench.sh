#!/usr/bin/env bash
# Builds the benchmarks (build/plain, as tools/test.sh does) and runs them:
# libcamcfgserver against its baselines in interleaved rounds, the table last.
# Arguments go to the benchmark program, for instance --camcfg_rounds=15,
# --camcfg_short, or Google Benchmark's own --benchmark_filter=LogLine.
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_bootstrap

build_dir=${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}/plain
camcfg_build "$build_dir" -DCMAKE_CXX_COMPILER=g++ >/dev/null
echo "machine: $(nproc) CPUs, load:$(uptime | sed 's/.*load average://')"
"$build_dir/bench/camcfg_bench" "$@"
