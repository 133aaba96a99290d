# Installs the Debian packages the build needs (sourced by demo.sh and test.sh).
#
# As root the missing packages are installed with apt-get; otherwise the script
# names them and stops, since nothing can be built without them.

camcfg_required_packages=(
  cmake make g++ clang binutils
  libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev
  android-libutils-dev android-liblog-dev
  libbenchmark-dev
)

# What tools/bench.sh --instructions and --gate need on top: callgrind, and
# Python for reading its profiles and drawing the chart.
camcfg_bench_packages=(valgrind python3)

camcfg_bootstrap() {
  camcfg_install_missing "${camcfg_required_packages[@]}"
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

  if [ "$(id -u)" -ne 0 ]; then
    echo "libcamcfgserver: missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "libcamcfgserver: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq &&
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# camcfg_build DIR [cmake options...]: configures and builds into DIR; with
# CAMCFG_TARGETS set (blank-separated), only those targets.
camcfg_build() {
  local dir=$1
  shift
  local targets=()
  [ -n "${CAMCFG_TARGETS:-}" ] && read -r -a targets <<<"$CAMCFG_TARGETS" && targets=(--target "${targets[@]}")
  cmake -S "$CAMCFG_ROOT" -B "$dir" "$@" >/dev/null &&
    cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}
