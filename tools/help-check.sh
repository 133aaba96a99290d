#!/usr/bin/env bash
# usage: bash tools/help-check.sh
#
# Every script a user runs (each tracked *.sh and *.py, and .ci/run) answers
# --help and -h with its usage and exit status 0, and does nothing else. Each
# runs in a clean clone of this tree (a git clone, with the working tree's
# uncommitted changes to tracked files laid over it; no build/), from the
# clone's top, with an empty environment but PATH, on which apt-get, apt,
# dpkg, cmake, ctest, make and the compilers are traps. The check fails on a
# trap that is run (the trap writes what it was asked and exits 1), an exit
# status other than 0, an answer with no "usage: " line naming the script,
# and a file the runs leave in the clone. The lint tier runs it: a second or
# two.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"
camcfg_install_missing git python3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
clone=$scratch/clone
git clone -q --no-hardlinks "$CAMCFG_ROOT" "$clone"
# The working tree as it is: changed and new files copied over, removed ones
# removed, so that what is checked is what would be committed.
(
  cd "$CAMCFG_ROOT"
  git ls-files -z --modified --others --exclude-standard | while IFS= read -r -d '' file; do
    [ -e "$file" ] && mkdir -p "$clone/$(dirname "$file")" && cp -p "$file" "$clone/$file"
  done
  git ls-files -z --deleted | while IFS= read -r -d '' file; do rm -f "$clone/$file"; done
)
mapfile -t scripts < <(cd "$clone" && git ls-files --cached --others --exclude-standard -- '*.sh' '*.py' .ci/run |
  while read -r file; do [ -e "$file" ] && echo "$file"; done | sort -u)
[ ${#scripts[@]} -ne 0 ] || camcfg_fail "no script found in the clone"

traps=$scratch/traps marks=$scratch/marks
mkdir -p "$traps" "$marks"
for program in apt-get apt dpkg cmake ctest make gcc g++ clang clang++ mount; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/%s"\nexit 1\n' "$program" "$marks" "$program" >"$traps/$program"
  chmod +x "$traps/$program"
done

before=$(git -C "$clone" status --porcelain --ignored)
failures=()
for script in "${scripts[@]}"; do
  case $script in *.py) runner=python3 ;; *) runner=bash ;; esac
  for flag in --help -h; do
    status=0
    (cd "$clone" && env -i PATH="$traps:$PATH" HOME="$scratch" PYTHONDONTWRITEBYTECODE=1 \
      "$runner" "$script" "$flag" >"$scratch/out" 2>"$scratch/err") || status=$?
    problem=
    if [ -n "$(ls "$marks")" ]; then
      problem="ran $(cat "$marks"/* | paste -sd ',' | sed 's/,/, /g')"
      rm -f "$marks"/*
    elif [ "$status" -ne 0 ]; then
      problem="exit status $status: $(head -c 200 "$scratch/err" | head -n 1)"
    elif ! grep -q "^usage: .*${script##*/}" "$scratch/out"; then
      problem="no 'usage: ... ${script##*/}' line on stdout"
    fi
    if [ -n "$problem" ]; then
      echo "$runner $script $flag: $problem" >&2
      failures+=("$script $flag")
    fi
  done
done
after=$(git -C "$clone" status --porcelain --ignored)
if [ "$before" != "$after" ]; then
  echo "the runs changed the clone:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed -n 's/^> /  /p' >&2
  failures+=("the clone changed")
fi
[ ${#failures[@]} -eq 0 ] || camcfg_fail "--help: ${failures[*]}"
camcfg_tier_note "--help and -h of ${#scripts[@]} scripts: usage, exit 0, nothing installed, built or written"
echo "help-check: --help and -h of ${#scripts[@]} scripts answer with their usage and change nothing: ${scripts[*]}"
