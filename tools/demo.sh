#!/usr/bin/env bash
# usage: bash tools/demo.sh
#
# Builds what the demo needs (in the plain build tree of test.sh) and runs it: the
# client CamCfgDemo with a simulated configuration driver preloaded, which plays
# a short session against it and prints what the library did at each step,
# then the process's Android log. The exit status is the demo's.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"
camcfg_bootstrap

build_root=$CAMCFG_BUILD_DIR
build_log="$build_root/demo-build.log"
mkdir -p "$build_root"

echo "Building into $build_root/plain (output in $build_log) ..."
if ! CAMCFG_TARGETS="camcfgdemo camcfgdemodriver" \
  camcfg_build_plain "$build_root/plain" >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "libcamcfgserver: the build failed; see $build_log" >&2
  exit 1
fi
echo

exec "$build_root/plain/tools/run-camcfgdemo"
