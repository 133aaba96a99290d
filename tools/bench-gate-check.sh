#!/usr/bin/env bash
# usage: bash tools/bench-gate-check.sh [CASE...]
#
# The regression gate's own test: each regression below is made in a scratch
# copy of the tree (build/gate-check/tree, built in build/gate-check/build),
# `tools/bench.sh --gate` runs on it, and the figures it names must be the
# ones the regression is for. The copy is of the tree as it stands, the
# uncommitted changes included; the real tree is never edited.
#
#   bash tools/bench-gate-check.sh [CASE...]   the cases named, or all
#
# Exit 0 when every case was judged right, 77 when the gate skipped (valgrind
# missing and not root), 1 otherwise. About 30 s at CAMCFG_JOBS=4: one build of
# the scratch tree, then a rebuild of the edited file and a gate run a case.
# A tier of tools/test.sh (gate-check).
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_help "$@"

work=$CAMCFG_BUILD_DIR/gate-check
tree=$work/tree
request_path=src/devmanager/CamCfgRequest.cpp
parser=src/devmanager/StatusText.cpp

# The gate's figures, as it prints them.
figures=("ratio" "library instr/req" "syscalls/req" "library allocs/req" "Looper allocs/req")

# The cases, in the order they run: the edit, the figures that must fail and
# the figures that must pass ("" none, "*" all: the gate passes).
case_ids=()
declare -A case_edit case_fails case_passes
regression() {
  case_ids+=("$1")
  case_edit[$1]=$2
  case_fails[$1]=$3
  case_passes[$1]=$4
}
#          case           edit                 must fail                              must pass
regression unchanged      ":"                  ""                                     "*"
regression getppid        edit_getppid         "syscalls/req"                         "library allocs/req,Looper allocs/req"
regression clock_gettime  edit_clock_gettime   ""                                     "*"
regression other_vdso     edit_other_vdso      ""                                     "syscalls/req,library allocs/req,Looper allocs/req"
regression vector_push    edit_vector_push     "library allocs/req"                   "syscalls/req,Looper allocs/req"
regression malloc_64      edit_malloc_64       "library instr/req,library allocs/req" "syscalls/req,Looper allocs/req"
regression parser_100     edit_parser_100      "library instr/req"                    "syscalls/req,library allocs/req,Looper allocs/req"
regression log_line       edit_log_line        "ratio"                                "syscalls/req,library allocs/req,Looper allocs/req"

# per_request STATEMENT [HEADER...]: STATEMENT first thing in handleEvent,
# which the event loop calls once a request.
per_request() {
  insert_after "$request_path" 'int CamCfgDevManager::handleEvent(' "    { $1 }"
  shift
  local header
  for header in "$@"; do insert_after "$request_path" '#include <sys/ioctl.h>' "#include $header"; done
}

edit_getppid() { per_request '(void)getppid();' '<unistd.h>'; }
# vDSO calls on a device; system calls under valgrind, which are not counted.
# Valgrind's way through the last three costs 50 instructions, which the
# library's limit may see: their case judges the system calls alone.
edit_clock_gettime() { per_request 'timespec now; clock_gettime(CLOCK_MONOTONIC, &now);' '<time.h>'; }
edit_other_vdso() {
  per_request 'timeval now; gettimeofday(&now, nullptr); (void)time(nullptr); (void)sched_getcpu();' \
    '<sys/time.h>' '<time.h>' '<sched.h>'
}
# libutils allocates for the library: the allocation is the library's.
edit_vector_push() { per_request 'android::Vector<int> pushed; pushed.push(1);' '<utils/Vector.h>'; }
# Through a volatile pointer, so that the compiler keeps the pair.
edit_malloc_64() { per_request 'void* volatile block = malloc(64); free(block);' '<stdlib.h>'; }
# In the parser the baseline loops share: the ratio cannot see it.
edit_parser_100() {
  insert_after "$parser" 'int32_t ParseStatusText(' '    for (volatile int spin = 0; spin < 100; spin = spin + 1) {}'
}
edit_log_line() { per_request 'ALOGD("%s: done", __func__);'; }

edited=()
# insert_after FILE START LINE: LINE after the one line of FILE (in the scratch
# tree) that starts with START.
insert_after() {
  local file=$tree/$1 matches
  matches=$(START=$2 awk 'index($0, ENVIRON["START"]) == 1 { n++ } END { print n + 0 }' "$file")
  [ "$matches" -eq 1 ] || camcfg_fail "$1: $matches lines start with '$2', not one: the case's edit needs a new anchor"
  START=$2 LINE=$3 awk '{ print } index($0, ENVIRON["START"]) == 1 { print ENVIRON["LINE"] }' "$file" >"$file.edited"
  mv "$file.edited" "$file"
  edited+=("$1")
}

# Puts back what the last case edited (a fresh copy, so that make rebuilds it).
restore() {
  local file
  for file in "${edited[@]}"; do cp "$CAMCFG_ROOT/$file" "$tree/$file"; done
  edited=()
}

# verdict LOG NAME: the gate's verdict on one figure, "passed" or "FAILED".
verdict() {
  awk -v name="$2" 'substr($0, 1, length(name) + 1) == name " " { print $NF }' "$1"
}

for id in "$@"; do
  [ -n "${case_edit[$id]:-}" ] || { echo "bench-gate-check: no case '$id' (cases: ${case_ids[*]})" >&2; exit 2; }
done
selected=" ${*:-${case_ids[*]}} "

# The tree as it stands: its tracked files and the new ones not ignored,
# dated now, so that the build left by an earlier check is brought up to date.
rm -rf "$tree"
mkdir -p "$tree"
(cd "$CAMCFG_ROOT" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 tar --no-recursion --ignore-failed-read -cf - 2>/dev/null) | tar -xmf - -C "$tree"

failures=() summary=()
for id in "${case_ids[@]}"; do
  [[ $selected == *" $id "* ]] || continue
  restore
  ${case_edit[$id]}
  log=$work/$id.log
  status=0
  CAMCFG_BUILD_DIR=$work/build bash "$tree/tools/bench.sh" --gate >"$log" 2>&1 || status=$?
  if [ "$status" -eq 77 ]; then
    tail -n 3 "$log" >&2
    camcfg_skip "the gate skipped: $(tail -n 1 "$log")"
  fi
  problems=()
  case $status in 0 | 1) ;; *) problems+=("the gate ended with status $status") ;; esac
  if [ "${case_passes[$id]}" = "*" ] && [ "$status" -ne 0 ]; then problems+=("the gate failed"); fi
  IFS=, read -r -a fails <<<"${case_fails[$id]}"
  IFS=, read -r -a passes <<<"${case_passes[$id]}"
  [ "${case_passes[$id]}" = "*" ] && passes=("${figures[@]}")
  for figure in "${fails[@]}"; do
    [ "$(verdict "$log" "$figure")" = FAILED ] || problems+=("$figure did not fail")
  done
  for figure in "${passes[@]}"; do
    [ "$(verdict "$log" "$figure")" = passed ] || problems+=("$figure did not pass")
  done
  shown=$(sed -n 's/^instruction gate //p' "$log")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok    $id: $shown"
  else
    joined=$(printf '%s; ' "${problems[@]}")
    echo "WRONG $id: ${joined}the gate: ${shown:-no verdict} (log: $log)"
    sed -n '/^ratio /,/^system calls/p' "$log" | sed 's/^/      /'
    failures+=("$id")
  fi
  summary+=("$id")
done
restore

if [ ${#failures[@]} -ne 0 ]; then
  camcfg_fail "the gate misjudged ${#failures[@]} of ${#summary[@]} cases: ${failures[*]}"
fi
camcfg_tier_note "${#summary[@]} cases judged right: ${summary[*]}"
echo "bench-gate-check: ${#summary[@]} cases judged right"
