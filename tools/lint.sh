#!/usr/bin/env bash
# usage: bash tools/lint.sh
#
# Lint of the library's own sources (src/, include/): clang-format must leave
# them as they are, and clang-tidy (checks in .clang-tidy) must find nothing;
# of the documents: tools/doc-check.py must find them true to the tree, and
# its own test (tests/doccheck/) must see it fail on each fault; and of the
# scripts: each answers --help and does nothing else (tools/help-check.sh),
# and a tree configured by hand is kept or configured anew as it should be
# (tools/configure-check.sh).
# Called by tools/test.sh; on its own: bash tools/lint.sh.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"
cd "$CAMCFG_ROOT"
camcfg_bootstrap
camcfg_install_missing clang-format-14 clang-tidy-14
build=$CAMCFG_BUILD_DIR/lint

mapfile -t files < <(find src include -name '*.cpp' -o -name '*.h' | sort)
mapfile -t units < <(printf '%s\n' "${files[@]}" | grep '\.cpp$')

status=0
# Their lines go to the log, not to the tier table.
help=$(CAMCFG_TIER_SUMMARY=/dev/null bash tools/help-check.sh) || status=1
echo "$help"
CAMCFG_TIER_SUMMARY=/dev/null bash tools/configure-check.sh || status=1

echo "clang-format-14 --dry-run --Werror on ${#files[@]} files"
clang-format-14 --dry-run --Werror "${files[@]}" || status=1

echo "python3 tools/doc-check.py, then tests/doccheck/doc_check_test.py"
documents=$(python3 tools/doc-check.py) || status=1
echo "$documents"
python3 tests/doccheck/doc_check_test.py || status=1

# The compile commands of the clang build; headers are checked through the
# sources that include them (HeaderFilterRegex).
camcfg_configure "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
echo "clang-tidy-14 -p $build --quiet on ${#units[@]} sources"
printf '%s\n' "${units[@]}" |
  xargs -P "$CAMCFG_JOBS" -n 1 clang-tidy-14 -p "$build" --quiet 2>/dev/null || status=1
[ "$status" -eq 0 ] || camcfg_fail "lint: findings in src/, include/, the documents, or the scripts' --help or configure (above)"
documents=${documents##*doc-check: }
camcfg_tier_note "no findings: clang-format on ${#files[@]} files, clang-tidy on ${#units[@]} sources, documents: ${documents%%: *}; --help of $(grep -o 'of [0-9]* scripts' <<<"$help" | cut -d' ' -f2) scripts; hand-configured trees kept or wiped as expected"
echo "lint: no findings"
