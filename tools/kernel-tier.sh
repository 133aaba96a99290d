#!/usr/bin/env bash
# usage: bash tools/kernel-tier.sh
#
# The kernel tier: the library against the real V4L2 event core. Builds the
# cfgdev-test module (tests/kernel/) against Debian's kernel headers, packs an
# initramfs with the module, the library, the guest test programs and their
# shared libraries, boots Debian's kernel in qemu (TCG) and runs the tests
# there. Prints the guest's test output and "kernel tier: N passed, N failed".
#
# Exit: 0 when every guest test passed, 1 on any failure (a failed package
# install included), 77 when this machine cannot run the tier (the reason is
# printed: not root and packages missing, not amd64, no qemu).
#
# tools/test.sh calls it (the kernel tier), after the plain build.
#
# As root it installs what it needs where missing: linux-image-amd64
# linux-headers-amd64 qemu-system-x86 busybox-static kmod cpio xz-utils (apt-get
# purge them to undo); it changes nothing else on the machine.
#
#   CAMCFG_QEMU_SYSTEM=PROGRAM   the qemu to boot with (default qemu-system-x86_64)
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"

build_root=$CAMCFG_BUILD_DIR
tier=$build_root/kernel-tier
kernel_packages=(linux-image-amd64 linux-headers-amd64 qemu-system-x86 busybox-static kmod cpio xz-utils)

qemu=${CAMCFG_QEMU_SYSTEM:-qemu-system-x86_64}

skip() { camcfg_skip "$*"; }

# The newest Debian amd64 kernel with a build tree; the running kernel may be
# another one without headers.
kernel_version() {
  local dir
  for dir in $(ls -d /lib/modules/*-amd64 2>/dev/null | sort -V -r); do
    if [ -d "$dir/build" ] && [ -f "/boot/vmlinuz-${dir##*/}" ]; then
      echo "${dir##*/}"
      return 0
    fi
  done
  return 1
}

# An uncompressed vmlinux boots in about 5 s under TCG, the bzImage in 12.
# Falls back to the bzImage when no known payload is found.
kernel_image() {
  local kver=$1 bz=/boot/vmlinuz-$1 out=$tier/vmlinux-$1
  if [ ! -s "$out" ]; then
    local offset
    offset=$(LC_ALL=C grep -abo -P '\xfd7zXZ\x00' "$bz" 2>/dev/null | head -1 | cut -d: -f1 || true)
    if [ -n "$offset" ]; then
      tail -c +"$((offset + 1))" "$bz" | xz -dc --single-stream >"$out.tmp" 2>/dev/null || true
    fi
    if [ -s "$out.tmp" ] && head -c 4 "$out.tmp" | grep -q ELF; then
      mv "$out.tmp" "$out"
    else
      rm -f "$out.tmp"
      echo "$bz"
      return 0
    fi
  fi
  echo "$out"
}

# copy_with_libs ROOT FILE...: FILE and every shared library it loads, at
# their own paths under ROOT.
copy_with_libs() {
  local root=$1 file lib
  shift
  for file in "$@"; do
    cp --parents -L "$file" "$root"
    for lib in $(ldd "$file" | grep -o '/[^ ]*' | sort -u); do
      [ -e "$root$lib" ] || cp --parents -L "$lib" "$root"
    done
  done
}

[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] ||
  skip "the tier boots Debian's amd64 kernel with amd64 test programs; this machine is $(uname -m)"
camcfg_install_missing "${kernel_packages[@]}"
command -v "$qemu" >/dev/null || skip "$qemu (the guest's emulator) is not installed"
kver=$(kernel_version) || skip "no Debian amd64 kernel with headers under /lib/modules"

echo "kernel tier: kernel $kver" >&2
mkdir -p "$tier"
start=$(date +%s)

# The module, built out of the source tree.
rm -rf "$tier/module"
mkdir -p "$tier/module"
cp "$CAMCFG_ROOT"/tests/kernel/{cfgdev-test.c,cfgdev_test_control.h,Kbuild,Makefile} "$tier/module/"
make -j "$CAMCFG_JOBS" -C "/lib/modules/$kver/build" M="$tier/module" modules >"$tier/module-build.log" 2>&1 ||
  { cat "$tier/module-build.log" >&2; exit 1; }

# The guest programs, from the plain build.
camcfg_bootstrap
camcfg_build_plain "$build_root/plain" >"$tier/build.log" 2>&1 ||
  { tail -50 "$tier/build.log" >&2; exit 1; }
guest_tests=("$build_root/plain/tests/kernel/kernel_scenario_test" "$build_root/plain/tests/kernel/kernel_conformance_test")

# The initramfs: busybox, the media core's modules and ours, the programs.
root=$tier/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules}
cp /bin/busybox "$root/bin/busybox"
for ko in $(modprobe -S "$kver" --show-depends videodev | awk '$1 == "insmod" { print $2 }'); do
  cp "$ko" "$root/modules/"
  echo "${ko##*/}" >>"$root/modules/order"
done
cp "$tier/module/cfgdev-test.ko" "$root/modules/"
echo cfgdev-test.ko >>"$root/modules/order"
copy_with_libs "$root" "${guest_tests[@]}" "$build_root/plain/tools/cfgdev-conformance/camcfg-conformance" \
  /usr/lib/x86_64-linux-gnu/android/*.so*
printf '%s\n' "${guest_tests[@]}" >"$root/tests"
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
for ko in $(cat /modules/order); do insmod "/modules/$ko" || echo "CAMCFG-TIER-INSMOD-FAILED $ko"; done
echo CAMCFG-TIER-BEGIN
for t in $(cat /tests); do
  echo "CAMCFG-TIER-RUN $t"
  "$t" --gtest_color=no 2>&1
  echo "CAMCFG-TIER-EXIT $? $t"
done
# The kernel's own complaints, which the console's log level keeps quiet.
dmesg | grep -E 'WARNING:|BUG:|Oops|cfgdev|videodev' | sed 's/^/CAMCFG-TIER-KERNEL /'
echo CAMCFG-TIER-END
# isa-debug-exit; should it be missing, init's end panics and qemu exits (-no-reboot).
printf '\001' | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$tier/initrd.cpio"

image=$(kernel_image "$kver")
log=$tier/serial.log
rm -f "$log"
boot=$(date +%s)
# No KVM here; TCG. Closed stdin with -nographic ends qemu early: serial to a file.
timeout 1200 "$qemu" -accel tcg -m 512 -smp 2 -no-reboot -display none -monitor none \
  -serial "file:$log" -kernel "$image" -initrd "$tier/initrd.cpio" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x01 \
  -append "console=ttyS0 panic=-1 quiet loglevel=4" </dev/null || true
end=$(date +%s)

sed -n '/^CAMCFG-TIER-BEGIN/,/^CAMCFG-TIER-END/p' "$log" | tr -d '\r'
passed=$(grep -c '^\[       OK \] .* ([0-9]* ms)' "$log" || true)
failed=$(grep -c '^\[  FAILED  \] .* ([0-9]* ms)' "$log" || true)
skipped=$(grep -c '^\[  SKIPPED \] .* ([0-9]* ms)' "$log" || true)
problems=()
grep -q '^CAMCFG-TIER-END' "$log" || problems+=("the guest did not finish (see $log)")
grep -q '^CAMCFG-TIER-INSMOD-FAILED' "$log" && problems+=("a module did not load")
grep -q '^CAMCFG-TIER-KERNEL .*\(WARNING:\|BUG:\|Oops\)' "$log" && problems+=("the kernel reported a warning or a bug")
grep '^CAMCFG-TIER-EXIT' "$log" | tr -d '\r' | awk '$2 != 0' | grep -q . && problems+=("a test program failed")
# In the guest nothing may skip: the module is there.
[ "$skipped" -eq 0 ] || problems+=("$skipped tests skipped in the guest")
echo "kernel tier: $passed passed, $failed failed, $skipped skipped (build $((boot - start)) s, boot and tests $((end - boot)) s)"
if [ ${#problems[@]} -ne 0 ] || [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then
  camcfg_fail "${problems[*]:-$failed guest tests failed}"
fi
camcfg_tier_note "$passed guest tests on kernel $kver (module build $((boot - start)) s, boot and tests $((end - boot)) s)"
