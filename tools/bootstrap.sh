# shellcheck shell=bash
# usage: source "$CAMCFG_ROOT/tools/bootstrap.sh" (from a script in tools/)
#
# What every script in tools/ shares (sourced, never run): the Debian packages
# the build needs, the build trees, the checks of the CAMCFG_* variables, the
# answer to --help, and the tier protocol of tools/test.sh.
#
# Packages: as root the missing ones are installed with apt-get, and a failed
# install ends the script with status 1; as another user the script prints the
# `apt-get install` line to run and ends with status 77 (skipped).
#
# Tier protocol (tools/test.sh): a script exits 0 when it passed, 77 when it
# could not run here (it says why), anything else when it failed. test.sh
# points CAMCFG_TIER_SUMMARY at a fresh file for each tier; camcfg_tier_note
# writes the one line the tier table prints beside the result.
#
#   CAMCFG_JOBS       parallel jobs of builds, ctest and tools (default: nproc)
#   CAMCFG_BUILD_DIR  where the build trees go (default: build/); a relative
#                     path is taken from the directory the script was run in
#
# Every script sources this file before it changes directory, and exports
# both, already checked and absolute, to the scripts and tiers it starts.
# Sourced at a script's top level it sees the script's arguments: with -h or
# --help first it checks nothing, and the script's camcfg_help answers.
# A numeric variable that is not a whole number ends the script with one line
# naming it and status 2; a CAMCFG_* variable in the environment that no
# script reads is reported with the nearest name that one does, and the run
# goes on.

# Run rather than sourced: only the usage above.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  sed -n '2,/^[^#]/{/^#/!d;s/^# \{0,1\}//;p}' "$0"
  case ${1:-} in -h | --help) exit 0 ;; esac
  echo "tools/bootstrap.sh: the scripts in tools/ source this file; it does nothing on its own" >&2
  exit 2
fi

# camcfg_help ARG...: with -h or --help first, prints the script's usage (its
# header comment, from the "usage:" line to the first line that is not a
# comment) and ends it with status 0, before it installs, builds or changes
# anything.
camcfg_help() {
  case ${1:-} in -h | --help) camcfg_usage; exit 0 ;; esac
}

# camcfg_no_arguments ARG...: camcfg_help, for a script that takes no
# arguments: any other argument ends it with status 2 (a mistyped --help must
# not start a build).
camcfg_no_arguments() {
  camcfg_help "$@"
  [ $# -eq 0 ] && return 0
  echo "${BASH_SOURCE[-1]##*/}: takes no arguments, not '$*' ($(sed -n '2s/^# usage: //p' "${BASH_SOURCE[-1]}") --help says what it does)" >&2
  exit 2
}

camcfg_usage() {
  sed -n '2,/^[^#]/{/^#/!d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[-1]}"
}

# camcfg_count NAME DEFAULT WHAT: the variable NAME (DEFAULT when unset or
# empty) must be a whole number, 1 or more: WHAT it counts. It is left set to
# that number; anything else ends the script with one line and status 2.
camcfg_count() {
  local name=$1 default=$2 what=$3 value
  value=${!1:-$default}
  # Nine digits at most: bash's arithmetic would wrap a longer one.
  if ! [[ $value =~ ^[1-9][0-9]{0,8}$ ]]; then
    echo "libcamcfgserver: $name='$value': must be a whole number of $what, 1 or more (unset: $default)" >&2
    exit 2
  fi
  printf -v "$name" '%s' "$value"
}

# camcfg_known_variables: every CAMCFG_* name the project reads from the
# environment, one a line, sorted: found in the scripts themselves, so that
# the list cannot go stale. A script reads one as ${CAMCFG_NAME:-...} (set -u
# allows no other read of a variable that may be unset) or through
# camcfg_count; a program through getenv("CAMCFG_NAME"); and tools/test.sh
# reads CAMCFG_SKIP_<TIER> for each of its tiers.
camcfg_known_variables() {
  {
    cat "$CAMCFG_ROOT"/tools/*.sh "$CAMCFG_ROOT/.ci/run" | grep -v '^[[:space:]]*#' |
      grep -oE '\$\{CAMCFG_[A-Z0-9_]+:?[-+]|camcfg_count CAMCFG_[A-Z0-9_]+' | grep -oE 'CAMCFG_[A-Z0-9_]+'
    grep -rhoE --include='*.cpp' --include='*.h' --include='*.py' \
      '(getenv|environ\.get)\("CAMCFG_[A-Z0-9_]+"' "$CAMCFG_ROOT"/src "$CAMCFG_ROOT"/tests "$CAMCFG_ROOT"/tools |
      grep -oE 'CAMCFG_[A-Z0-9_]+'
    sed -n 's/^tier \([a-z0-9-]*\) .*/\1/p' "$CAMCFG_ROOT/tools/test.sh" | tr 'a-z-' 'A-Z_' | sed 's/^/CAMCFG_SKIP_/'
  } | sort -u
}

# camcfg_warn_unknown_variables: a warning on stderr for each CAMCFG_* variable
# of the environment that nothing reads (a misspelt CAMCFG_SKIP_KERNAL=1 would
# otherwise leave the kernel tier in without a word), with the nearest known
# name. Under tools/test.sh (CAMCFG_TIER_SUMMARY set) test.sh has said it.
camcfg_warn_unknown_variables() {
  [ -z "${CAMCFG_TIER_SUMMARY:-}" ] || return 0
  local unknown
  unknown=$(comm -23 <(compgen -e | grep '^CAMCFG_' | sort -u) <(camcfg_known_variables)) || true
  [ -n "$unknown" ] || return 0
  local name
  for name in $unknown; do
    if grep -qE "^ *option\($name " "$CAMCFG_ROOT/CMakeLists.txt"; then
      echo "libcamcfgserver: warning: $name is a CMake option (cmake -D$name=...), not a variable any script reads; going on without it" >&2
    else
      echo "libcamcfgserver: warning: $name is not a variable any script reads (did you mean $(camcfg_nearest "$name")?); going on without it" >&2
    fi
  done
}

# camcfg_nearest NAME: the known name with the fewest edits from NAME.
camcfg_nearest() {
  camcfg_known_variables | awk -v want="$1" '
    function distance(a, b,   i, j, n, m, d, cost) {
      n = length(a); m = length(b)
      for (i = 0; i <= n; i++) d[i, 0] = i
      for (j = 0; j <= m; j++) d[0, j] = j
      for (i = 1; i <= n; i++)
        for (j = 1; j <= m; j++) {
          cost = substr(a, i, 1) != substr(b, j, 1)
          d[i, j] = d[i - 1, j - 1] + cost
          if (d[i - 1, j] + 1 < d[i, j]) d[i, j] = d[i - 1, j] + 1
          if (d[i, j - 1] + 1 < d[i, j]) d[i, j] = d[i, j - 1] + 1
        }
      return d[n, m]
    }
    { score = distance(want, $0); if (best == "" || score < best_score) { best = $0; best_score = score } }
    END { print best }'
}

case ${1:-} in
  -h | --help) ;;
  *)
    # cmake, make and ctest each reject a bad count with their whole usage text.
    camcfg_count CAMCFG_JOBS "$(nproc)" "parallel jobs"
    camcfg_warn_unknown_variables ;;
esac
export CAMCFG_JOBS

CAMCFG_BUILD_DIR=$(realpath -m -s -- "${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}")
export CAMCFG_BUILD_DIR

camcfg_required_packages=(
  cmake make g++ clang binutils
  libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev
  android-libutils-dev android-liblog-dev
  libbenchmark-dev
  python3
)

# What tools/bench.sh --instructions and --gate need on top: callgrind, the C
# library's symbols (libc6-dbg: the vDSO's calls, which are system calls under
# valgrind, are known by name), and Python for reading the profiles and
# drawing the chart.
camcfg_bench_packages=(valgrind libc6-dbg python3)

# What tools/model-check.sh needs: SPIN, and a C compiler for the verifier it
# writes.
camcfg_model_packages=(spin gcc)

camcfg_bootstrap() {
  camcfg_install_missing "${camcfg_required_packages[@]}"
}

# camcfg_tier_note TEXT: the line tools/test.sh prints in the tier's row (the
# last one written wins); outside test.sh, nothing.
camcfg_tier_note() {
  [ -n "${CAMCFG_TIER_SUMMARY:-}" ] && printf '%s\n' "$*" >"$CAMCFG_TIER_SUMMARY"
  return 0
}

# camcfg_skip REASON: ends the script as skipped (77), with the reason on
# stderr and in the tier table.
camcfg_skip() {
  echo "libcamcfgserver: SKIPPED: $*" >&2
  camcfg_tier_note "$*"
  exit 77
}

# camcfg_fail REASON: ends the script as failed (1), the reason in the table.
camcfg_fail() {
  echo "libcamcfgserver: FAILED: $*" >&2
  camcfg_tier_note "$*"
  exit 1
}

# camcfg_install_missing PKG...: installs those of the Debian packages (name or
# name:arch, optionally =version) that are not installed yet.
camcfg_install_missing() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "${pkg%%=*}" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  [ "$(id -u)" -eq 0 ] ||
    camcfg_skip "missing Debian packages; install them with: sudo apt-get install --no-install-recommends ${missing[*]}"
  echo "libcamcfgserver: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq &&
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    camcfg_fail "apt-get could not install ${missing[*]}"
}

# camcfg_configure DIR [cmake options...]: configures DIR with exactly these
# options. A tree configured otherwise (other options, another compiler, other
# CXXFLAGS/LDFLAGS in the environment, which CMake reads only once) is wiped
# and configured from scratch: when the compiler changes, CMake drops its
# cache and with it every -D option, so reusing such a tree would build, say,
# an unsanitized library in the sanitizer tree. Afterwards every -DNAME=VALUE
# must be in the cache as given.
camcfg_configure() {
  camcfg_configure_tree "$CAMCFG_ROOT" "$1" "" "${@:2}"
}

# camcfg_configure_preset NAME DIR: the same through the configure preset
# NAME of CMakePresets.json (cmake --preset NAME -B DIR), whose cache
# variables are the options; so a tree that `cmake --preset NAME` made by hand
# is used as it is, and the reverse.
camcfg_configure_preset() {
  local options
  options=$(camcfg_preset_options "$1") || return 1
  mapfile -t options <<<"$options"
  camcfg_configure_tree "$CAMCFG_ROOT" "$2" "$1" "${options[@]}"
}

# camcfg_configure_source SOURCE DIR [cmake options...]: the same for another
# project (a client of the library, in tools/package-check.sh).
camcfg_configure_source() {
  camcfg_configure_tree "$1" "$2" "" "${@:3}"
}

# camcfg_preset_options NAME: the cache variables of the configure preset
# NAME, the inherited ones first, as -DNAME=VALUE lines.
camcfg_preset_options() {
  python3 - "$CAMCFG_ROOT/CMakePresets.json" "$1" <<'EOF'
import json, sys
path, name = sys.argv[1:]
presets = {p["name"]: p for p in json.load(open(path))["configurePresets"]}
if name not in presets:
    sys.exit(f"{path}: no configure preset {name!r}")
def variables(name):
    preset, found = presets[name], {}
    parents = preset.get("inherits", [])
    for parent in reversed([parents] if isinstance(parents, str) else parents):
        found.update(variables(parent))
    found.update(preset.get("cacheVariables", {}))
    return found
for key, value in variables(name).items():
    if isinstance(value, dict):
        key, value = (f"{key}:{value['type']}" if "type" in value else key), value["value"]
    print(f"-D{key}={'ON' if value is True else 'OFF' if value is False else value}")
EOF
}

# camcfg_configure_tree SOURCE DIR PRESET [cmake options...]: configures DIR
# from SOURCE with the options, through PRESET when one is named (the options
# are then its cache variables). The options, the compiler and the
# environment's flags are kept in DIR/camcfg-configure.stamp. A tree with a
# cache and no stamp was configured by hand: it is used as it is when its
# cache holds what these options give (camcfg_cache_agrees).
camcfg_configure_tree() {
  local source=$1 dir=$2 preset=$3
  shift 3
  local stamp
  stamp=$(camcfg_configure_stamp "$@")
  if [ -e "$dir/CMakeCache.txt" ] && [ ! -e "$dir/camcfg-configure.stamp" ] &&
    camcfg_cache_agrees "$source" "$dir" "$@"; then
    printf '%s\n' "$stamp" >"$dir/camcfg-configure.stamp"
  fi
  if [ -e "$dir/CMakeCache.txt" ] && ! cmp -s <(printf '%s\n' "$stamp") "$dir/camcfg-configure.stamp"; then
    echo "libcamcfgserver: $dir was configured otherwise; configuring it from scratch" >&2
    diff <(cat "$dir/camcfg-configure.stamp" 2>/dev/null) <(printf '%s\n' "$stamp") | sed -n 's/^[<>] /  /p' >&2 || true
    rm -rf "$dir"
  fi
  if [ -n "$preset" ]; then
    cmake -S "$source" --preset "$preset" -B "$dir" >/dev/null || return 1
  else
    cmake -S "$source" -B "$dir" "$@" >/dev/null || return 1
  fi
  local opt name
  for opt in "$@"; do
    [[ $opt == -D*=* ]] || continue
    camcfg_cache_holds "$dir" "$opt" || {
      name=${opt#-D}
      echo "libcamcfgserver: $dir: ${name%%=*} is '$(camcfg_cached "$dir" "$opt")' in the cache, not '${opt#*=}'; run: rm -rf $dir" >&2
      return 1
    }
  done
  printf '%s\n' "$stamp" >"$dir/camcfg-configure.stamp"
}

# camcfg_cached DIR -DNAME[:TYPE][=VALUE]: NAME's value in DIR's cache.
camcfg_cached() {
  local name=${2#-D}
  name=${name%%=*}
  sed -n "s/^${name%%:*}:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# camcfg_cache_holds DIR -DNAME[:TYPE]=VALUE: the cache has NAME as VALUE (a
# compiler: the same program).
camcfg_cache_holds() {
  local value=${2#*=} cached
  cached=$(camcfg_cached "$1" "$2")
  if [[ $2 == -DCMAKE_CXX_COMPILER[=:]* ]]; then
    value=$(camcfg_resolve_program "$value")
    cached=$(camcfg_resolve_program "$cached")
  fi
  [ "$cached" = "$value" ]
}

# camcfg_cache_agrees SOURCE DIR [cmake options...]: DIR's cache holds what a
# configure from scratch with these options gives: each option as given; the
# compiler CXX names (or c++), CXXFLAGS and LDFLAGS as the flags, no build type
# and no toolchain file, each of SOURCE's option()s at its default, for what
# no option sets.
camcfg_cache_agrees() {
  local source=$1 dir=$2
  shift 2
  local given=" " opt name value
  for opt in "$@"; do
    [[ $opt == -D*=* ]] || return 1
    name=${opt#-D}
    name=${name%%=*}
    given+="${name%%:*} "
  done
  local defaults=("CMAKE_CXX_COMPILER=${CXX:-c++}" "CMAKE_CXX_FLAGS=${CXXFLAGS:-}"
    "CMAKE_EXE_LINKER_FLAGS=${LDFLAGS:-}" "CMAKE_SHARED_LINKER_FLAGS=${LDFLAGS:-}"
    CMAKE_BUILD_TYPE= CMAKE_TOOLCHAIN_FILE=)
  # option(NAME "help" OFF) is OFF unless set; the others follow
  # PROJECT_IS_TOP_LEVEL, which is true in a tree of the project's own.
  while read -r name value; do
    defaults+=("$name=$([ "$value" = OFF ] && echo OFF || echo ON)")
  done < <(sed -n 's/^ *option(\([A-Za-z0-9_]*\) "[^"]*" \([^ )]*\)).*/\1 \2/p' "$source/CMakeLists.txt")
  for opt in "${defaults[@]}"; do
    [[ $given == *" ${opt%%=*} "* ]] || set -- "$@" "-D$opt"
  done
  for opt in "$@"; do
    camcfg_cache_holds "$dir" "$opt" || return 1
  done
}

# What decides a tree's configuration: the options, the compiler they or the
# environment name (resolved to the file it runs), and the environment's flags.
camcfg_configure_stamp() {
  local compiler=${CXX:-c++} opt
  for opt in "$@"; do
    case $opt in
      -DCMAKE_CXX_COMPILER=*) compiler=${opt#*=} ;;
      -DCMAKE_TOOLCHAIN_FILE=*) compiler="toolchain ${opt#*=}" ;;
    esac
  done
  [[ $compiler == toolchain* ]] || compiler=$(camcfg_resolve_program "$compiler")
  printf 'option %s\n' "$@"
  printf 'compiler %s\n' "$compiler"
  printf 'env CXXFLAGS=%s LDFLAGS=%s\n' "${CXXFLAGS:-}" "${LDFLAGS:-}"
}

camcfg_resolve_program() {
  local path
  path=$(command -v "$1" 2>/dev/null) && readlink -f "$path" || echo "$1"
}

# camcfg_build DIR [cmake options...]: configures (camcfg_configure) and builds
# DIR; with CAMCFG_TARGETS set (blank-separated), only those targets.
camcfg_build() {
  camcfg_configure "$@" && camcfg_compile "$1"
}

# camcfg_build_preset NAME DIR: the same through the preset NAME
# (camcfg_configure_preset).
camcfg_build_preset() {
  camcfg_configure_preset "$1" "$2" && camcfg_compile "$2"
}

camcfg_compile() {
  local targets=()
  [ -n "${CAMCFG_TARGETS:-}" ] && read -r -a targets <<<"$CAMCFG_TARGETS" && targets=(--target "${targets[@]}")
  cmake --build "$1" -j "$CAMCFG_JOBS" "${targets[@]}"
}

# camcfg_build_plain DIR: build/plain, as every script configures it: through
# the plain preset, so that none of them reconfigures it for the others, nor
# for someone who ran cmake --preset plain.
camcfg_build_plain() {
  camcfg_build_preset plain "$1"
}

# camcfg_check_instrumented DIR asan|tsan: the library and every test program
# that CTest runs in DIR carry the sanitizer's instrumentation (calls into
# __asan_* or __tsan_*), so that a sanitizer tier cannot pass unsanitized.
camcfg_check_instrumented() {
  local dir=$1 sanitizer=$2 program bare=()
  local programs
  programs=$(ctest --test-dir "$dir" --show-only=json-v1 2>/dev/null |
    python3 -c 'import json,sys; print("\n".join(sorted({t["command"][0] for t in json.load(sys.stdin)["tests"] if t.get("command")})))')
  for program in "$dir/libcamcfgserver.so" $programs; do
    [ "$(head -c 4 "$program" 2>/dev/null | tail -c 3)" = ELF ] || continue
    # grep -c reads all of nm's output: grep -q would end the pipe early.
    [ "$(nm "$program" 2>/dev/null | grep -c " __${sanitizer}_")" -gt 0 ] || bare+=("${program#"$dir"/}")
  done
  if [ ${#bare[@]} -ne 0 ]; then
    echo "libcamcfgserver: $dir is not built with ${sanitizer^^}: no __${sanitizer}_ symbol in ${bare[*]}" >&2
    echo "libcamcfgserver: configure it from scratch: rm -rf $dir, then run this script again" >&2
    return 1
  fi
  echo "$sanitizer: instrumented: libcamcfgserver.so and $(wc -w <<<"$programs") test programs"
}
