#!/usr/bin/env bash
# usage: bash tools/sepolicy-check.sh
#
# The device kit (device/) against the library, with Debian's SELinux tools:
#  1. tools/sepolicy/ioctl-list.cpp, built against src/devmanager/CfgDevProtocol.h,
#     prints the node the library opens and every ioctl command it issues;
#  2. device/sepolicy/ and a stand-in for the platform's policy
#     (tools/sepolicy/platform/) go through m4, checkpolicy -C and secilc, the
#     way the platform's build compiles a vendor policy;
#  3. sesearch: the kit's client domain gets exactly those commands through
#     allowxperm (the low 16 bits, as the kernel checks them) and exactly the
#     file permissions the library's calls need; each command name the policy
#     uses stands for the header's full value;
#  4. file_contexts labels the node and is valid against the policy
#     (sefcontext_compile -p), and ueventd.rc gives the node a mode that lets
#     its owner or group open it read-write.
# What only a device's own policy build checks is in README.md, "Putting it on
# a device". tools/test.sh calls it; on its own: bash tools/sepolicy-check.sh.
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_no_arguments "$@"
camcfg_install_missing g++ m4 checkpolicy secilc setools selinux-utils
build_root=${CAMCFG_BUILD_DIR:-$CAMCFG_ROOT/build}
out=$build_root/sepolicy
rm -rf "$out"
mkdir -p "$out"
kit=$CAMCFG_ROOT/device
platform=$CAMCFG_ROOT/tools/sepolicy/platform

# What the library issues, from its protocol header.
g++ -std=c++17 -Wall -Wextra -Werror -I "$CAMCFG_ROOT/include" -I "$CAMCFG_ROOT/src/devmanager" \
  -o "$out/ioctl-list" "$CAMCFG_ROOT/tools/sepolicy/ioctl-list.cpp" ||
  camcfg_fail "tools/sepolicy/ioctl-list.cpp does not build against CfgDevProtocol.h (above)"
"$out/ioctl-list" >"$out/library.txt"
node=$(sed -n 's/^node //p' "$out/library.txt")
sed -n 's/^ioctl //p' "$out/library.txt" >"$out/commands.txt"
# A private command the header gains must be in the program's list too.
unlisted=$(comm -23 <(grep -o 'CFGDEV_IOC_[A-Z_]*' "$CAMCFG_ROOT/src/devmanager/CfgDevProtocol.h" | sort -u) \
  <(cut -d' ' -f1 "$out/commands.txt" | sort -u))
[ -z "$unlisted" ] || camcfg_fail "tools/sepolicy/ioctl-list.cpp does not list $unlisted from CfgDevProtocol.h"
echo "the library opens $node and issues $(wc -l <"$out/commands.txt") ioctl commands:"
cat "$out/commands.txt"

domain=$(sed -n 's/^allowxperm \([^ ]*\) camcfg_device:chr_file ioctl .*/\1/p' "$kit"/sepolicy/*.te | sort -u)
[ "$(wc -w <<<"$domain")" -eq 1 ] ||
  camcfg_fail "device/sepolicy: want one client domain with an allowxperm rule on camcfg_device, found: ${domain:-none}"

# The platform's build hands m4 each policy file name across the policy
# directories in this order; the kit's files come after the platform's.
policy_files=()
for name in security_classes initial_sids access_vectors mls attributes ioctl_defines '*.te' roles users initial_sid_contexts; do
  for file in "$platform"/$name "$kit"/sepolicy/$name; do
    [ -f "$file" ] && policy_files+=("$file")
  done
done
m4 --fatal-warnings -D camcfg_client_domain="$domain" "${policy_files[@]}" >"$out/policy.conf" ||
  camcfg_fail "m4 refuses the kit's policy files (above)"
echo "checkpolicy -M -C, secilc: $out/policy.30"
checkpolicy -M -C -c 30 -o "$out/policy.cil" "$out/policy.conf" ||
  camcfg_fail "checkpolicy refuses the kit's policy (above; m4 output in $out/policy.conf)"
secilc -M true -c 30 -o "$out/policy.30" -f "$out/file_contexts.secilc" "$out/policy.cil" ||
  camcfg_fail "secilc refuses the kit's policy (above; $out/policy.cil)"

# sesearch prints each rule's commands as values and ranges of values.
sesearch --allowxperm -s "$domain" -t camcfg_device -c chr_file "$out/policy.30" | tee "$out/allowxperm.txt"
expand_commands() {
  { grep -oE '0x[0-9a-f]+(-0x[0-9a-f]+)?' || true; } | while IFS=- read -r low high; do
    for ((value = low; value <= ${high:-$low}; value++)); do printf '0x%04x\n' "$value"; done
  done | sort -u
}
granted=$(expand_commands <"$out/allowxperm.txt")
# The kernel looks at the low 16 bits (type and number) only.
wanted=$(while read -r name value; do printf '0x%04x %s\n' $((value & 0xffff)) "$name"; done <"$out/commands.txt" | sort)
lacking=$(join -v 2 <(printf '%s\n' "$granted") <(printf '%s\n' "$wanted"))
extra=$(join -v 1 <(printf '%s\n' "$granted") <(printf '%s\n' "$wanted"))
if [ -n "$lacking" ] || [ -n "$extra" ]; then
  [ -z "$lacking" ] || echo "$domain is denied what the library issues: $(tr '\n' ' ' <<<"$lacking")" >&2
  [ -z "$extra" ] || echo "$domain may issue what the library does not: $(tr '\n' ' ' <<<"$extra")" >&2
  camcfg_fail "allowxperm of $domain on camcfg_device: ${lacking:+lacks $(cut -d' ' -f1 <<<"$lacking" | tr '\n' ' ')}${extra:+allows $(tr '\n' ' ' <<<"$extra")}(want exactly the library's $(wc -l <<<"$wanted"))"
fi

# Each command name the allowlist uses stands for the value the header gives it.
while read -r name value; do
  defined=$(printf '%s\n' "$name" | m4 "$platform/ioctl_defines" "$kit/sepolicy/ioctl_defines" - | grep -v "^#" | tr -d '[:space:]')
  [ "$defined" = "$value" ] ||
    camcfg_fail "ioctl_defines: $name is ${defined/#$name/undefined}, the library's header has $value"
done <"$out/commands.txt"

# realpath() (getattr), open(O_RDWR) and ioctl(): nothing more, nothing less.
sesearch --allow -s "$domain" -t camcfg_device -c chr_file "$out/policy.30" | tee "$out/allow.txt"
perms=$(sed -n 's/.*chr_file {*\([^};]*\)}*;.*/\1/p' "$out/allow.txt" | tr ' ' '\n' | grep . | sort -u | tr '\n' ' ')
[ "$perms" = "getattr ioctl open read write " ] ||
  camcfg_fail "allow $domain camcfg_device:chr_file grants { ${perms}}, want { getattr ioctl open read write }"

# The node's label and its ueventd line.
[ "$(awk -v node="$node" '$1 == node { print $2 }' "$kit/sepolicy/file_contexts")" = u:object_r:camcfg_device:s0 ] ||
  camcfg_fail "device/sepolicy/file_contexts does not label $node u:object_r:camcfg_device:s0"
sefcontext_compile -p "$out/policy.30" -o "$out/file_contexts.bin" "$kit/sepolicy/file_contexts" ||
  camcfg_fail "device/sepolicy/file_contexts has a context the policy does not know (above)"
read -r mode owner group < <(awk -v node="$node" '$1 == node { print $2, $3, $4 }' "$kit/ueventd.rc") || true
if ! [[ ${mode:-} =~ ^0[0-7]{3}$ ]] || [ -z "${group:-}" ]; then
  camcfg_fail "device/ueventd.rc has no '$node <mode> <user> <group>' line"
fi
(((mode & 0600) == 0600 || (mode & 0060) == 0060)) ||
  camcfg_fail "device/ueventd.rc: mode $mode lets neither $owner nor group $group open $node read-write"

count=$(wc -l <<<"$wanted")
camcfg_tier_note "policy compiled (checkpolicy, secilc); $domain: exactly the $count ioctls the library issues; $node labelled, ueventd $mode $owner $group"
echo "sepolicy: $domain gets exactly the $count ioctl commands the library issues on $node"
