# shellcheck shell=bash
# What every script in tools/ shares (sourced, never run): the Debian packages
# the build needs, the build trees, and the tier protocol of tools/test.sh.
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

CAMCFG_JOBS=${CAMCFG_JOBS:-$(nproc)}
# cmake, make and ctest each reject a bad count with their whole usage text.
if ! [[ $CAMCFG_JOBS =~ ^[1-9][0-9]*$ ]]; then
  echo "libcamcfgserver: CAMCFG_JOBS='$CAMCFG_JOBS': must be a whole number of parallel jobs, 1 or more (unset: nproc)" >&2
  exit 2
fi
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

# The plain build tree's options: every script that uses build/plain passes
# the same, so that none of them reconfigures it for the others.
camcfg_plain_options=(-DCMAKE_CXX_COMPILER=g++)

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
  camcfg_configure_source "$CAMCFG_ROOT" "$@"
}

# camcfg_configure_source SOURCE DIR [cmake options...]: the same for another
# project (a client of the library, in tools/package-check.sh).
camcfg_configure_source() {
  local source=$1 dir=$2
  shift 2
  local stamp
  stamp=$(camcfg_configure_stamp "$@")
  if [ -e "$dir/CMakeCache.txt" ] && ! cmp -s <(printf '%s\n' "$stamp") "$dir/camcfg-configure.stamp"; then
    echo "libcamcfgserver: $dir was configured otherwise; configuring it from scratch" >&2
    diff <(cat "$dir/camcfg-configure.stamp" 2>/dev/null) <(printf '%s\n' "$stamp") | sed -n 's/^[<>] /  /p' >&2 || true
    rm -rf "$dir"
  fi
  cmake -S "$source" -B "$dir" "$@" >/dev/null || return 1
  local opt name value cached
  for opt in "$@"; do
    [[ $opt == -D*=* ]] || continue
    name=${opt#-D}
    value=${name#*=}
    name=${name%%=*}
    name=${name%%:*}
    cached=$(sed -n "s/^$name:[A-Z]*=//p" "$dir/CMakeCache.txt")
    [ "$name" = CMAKE_CXX_COMPILER ] && value=$(camcfg_resolve_program "$value") && cached=$(camcfg_resolve_program "$cached")
    if [ "$cached" != "$value" ]; then
      echo "libcamcfgserver: $dir: $name is '$cached' in the cache, not '$value'; run: rm -rf $dir" >&2
      return 1
    fi
  done
  printf '%s\n' "$stamp" >"$dir/camcfg-configure.stamp"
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
  local dir=$1
  shift
  local targets=()
  [ -n "${CAMCFG_TARGETS:-}" ] && read -r -a targets <<<"$CAMCFG_TARGETS" && targets=(--target "${targets[@]}")
  camcfg_configure "$dir" "$@" &&
    cmake --build "$dir" -j "$CAMCFG_JOBS" "${targets[@]}"
}

# camcfg_build_plain DIR: build/plain, as every script configures it.
camcfg_build_plain() {
  camcfg_build "$1" "${camcfg_plain_options[@]}"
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
