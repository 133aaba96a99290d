#!/usr/bin/env bash
# usage: bash tools/arm64.sh
#
# The library and the whole suite cross-built for arm64 (aarch64) and run under
# qemu-user: tools/test.sh calls it (the arm64 tier).
#
# The arm64 libraries come from Debian's multiarch packages. Two of them need
# care: libc6:arm64 must be the host's libc6 version (apt would otherwise
# upgrade the host's), and arm64 libbacktrace needs p7zip's 7z.so, which
# cannot be installed for both architectures: it is unpacked into an overlay
# that qemu looks in first (-L). The overlay is the only -L prefix: the arm64
# loader and libraries themselves come from the multiarch paths.
#
# What it changes on the machine, as root and only where missing (as another
# user it prints the commands and skips): the arm64 dpkg architecture, the
# packages g++-aarch64-linux-gnu qemu-user-static libc6:arm64
# android-libutils-dev:arm64 android-liblog-dev:arm64 libgtest-dev:arm64,
# and qemu-aarch64's binfmt_misc handler. To undo:
#   echo -1 >/proc/sys/fs/binfmt_misc/qemu-aarch64
#   apt-get purge g++-aarch64-linux-gnu qemu-user-static \
#     $(dpkg-query -W -f '${binary:Package}\n' | grep ':arm64$')
#   dpkg --remove-architecture arm64 && apt-get update
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"

build_root=$CAMCFG_BUILD_DIR
build=$build_root/arm64
overlay=$build_root/arm64-overlay

# As root, the arm64 architecture and packages are added; as another user,
# the tier is skipped with the commands to run.
arm64_packages() {
  local libc
  libc=$(dpkg-query -W -f='${Version}' libc6:amd64)
  local packages=(g++-aarch64-linux-gnu qemu-user-static "libc6:arm64=$libc"
    android-libutils-dev:arm64 android-liblog-dev:arm64 libgtest-dev:arm64)
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    [ "$(id -u)" -eq 0 ] ||
      camcfg_skip "no arm64 architecture in dpkg; run: sudo dpkg --add-architecture arm64 && sudo apt-get update && sudo apt-get install --no-install-recommends ${packages[*]}"
    dpkg --add-architecture arm64
    apt-get -o DPkg::Lock::Timeout=600 update -qq || camcfg_fail "apt-get update failed after dpkg --add-architecture arm64"
  fi
  camcfg_install_missing "${packages[@]}"
}

arm64_overlay() {
  [ -e "$overlay/usr/lib/p7zip/7z.so" ] && return 0
  local debs
  debs=$(mktemp -d)
  (cd "$debs" && apt-get download -qq p7zip-full:arm64) || camcfg_fail "apt-get download p7zip-full:arm64 failed"
  mkdir -p "$overlay"
  dpkg-deb -x "$debs"/p7zip-full_*_arm64.deb "$overlay"
  rm -rf "$debs"
}

# Tests that start child programs (the lifecycle's exit child, the demo) exec
# arm64 binaries: the kernel hands them to qemu through binfmt_misc, and qemu
# takes the overlay from QEMU_LD_PREFIX.
arm64_binfmt() {
  local misc=/proc/sys/fs/binfmt_misc
  if [ ! -e "$misc/qemu-aarch64" ]; then
    [ "$(id -u)" -eq 0 ] ||
      camcfg_skip "no qemu-aarch64 binfmt_misc handler; run: sudo sh -c 'mountpoint -q $misc || mount -t binfmt_misc binfmt_misc $misc; cat /usr/lib/binfmt.d/qemu-aarch64.conf >$misc/register'"
    mountpoint -q "$misc" || mount -t binfmt_misc binfmt_misc "$misc"
    [ -e "$misc/qemu-aarch64" ] || cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$misc/register"
  fi
  grep -qx enabled "$misc/qemu-aarch64" || camcfg_fail "the qemu-aarch64 binfmt_misc handler is disabled ($misc/qemu-aarch64)"
}

camcfg_bootstrap
arm64_packages
arm64_overlay
arm64_binfmt

camcfg_build "$build" -DCMAKE_TOOLCHAIN_FILE="$CAMCFG_ROOT/cmake/aarch64-linux-gnu.cmake" \
  -DCAMCFG_QEMU_LD_PREFIX="$overlay"
# Left out under qemu-user: cases that read the host kernel's view of a thread.
#  IdleScenario.TheWaitingLoopThreadUsesNoCpu: /proc/<tid>/syscall names the
#    syscall qemu itself blocks in, by its x86-64 number, never arm64's
#    epoll_pwait.
host_only='IdleScenario\.TheWaitingLoopThreadUsesNoCpu'

# Every case runs once: one that fails under emulation fails the tier, so a
# timing-dependent check shows as a failure instead of passing on a retry.
log=$build/ctest.log
if ! QEMU_LD_PREFIX=$overlay ctest --test-dir "$build" --output-on-failure -j "$CAMCFG_JOBS" \
  -E "$host_only" | tee "$log"; then
  camcfg_fail "$(grep -o '[0-9]* tests failed out of [0-9]*' "$log" || echo 'ctest failed') under qemu-user"
fi
camcfg_tier_note "$(grep -o 'out of [0-9]*' "$log" | sed 's/out of //') tests under qemu-aarch64, each once; the host-only idle case left out"
