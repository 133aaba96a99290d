#!/usr/bin/env bash
# usage: bash tools/sepolicy-check.sh [--kit DIR --out DIR]
#
# The device kit (device/) against the library, with Debian's SELinux tools:
#  1. tools/sepolicy/ioctl-list.cpp, built against src/devmanager/CfgDevProtocol.h,
#     prints the node the library opens and every ioctl command it issues;
#  2. device/sepolicy/ and a stand-in for the platform's policy
#     (tools/sepolicy/platform/) go through m4, checkpolicy -C and secilc, the
#     way the platform's build compiles a vendor policy;
#  3. sesearch: each client domain (each domain that a .te file of the kit
#     lets at camcfg_device; any number of files and domains) gets exactly
#     those commands through allowxperm (the low 16 bits, as the kernel checks
#     them) and exactly the file permissions the library's calls need; each
#     command name the policy uses stands for the header's full value;
#  4. file_contexts labels the node and is valid against the policy
#     (sefcontext_compile -p);
#  5. each service of the kit's init .rc files (device/*.rc but ueventd.rc,
#     at least one: device/camcfg-client.rc) runs in a client domain
#     (seclabel) as a user, and ueventd.rc's line gives it read-write on the
#     node: through its groups, which hold the node's group, or as the node's
#     owner. Mode 0600 or 0640 with group camera locks such a client out.
# Then it checks itself: altered copies of the kit (build/sepolicy/self-test/)
# must fail (modes 0600 and 0640, a second client domain short of a command,
# a service in another group or another domain) or pass (two client domains).
#
#   --kit DIR --out DIR   check the kit in DIR (laid out as device/) and write
#                         to DIR given by --out; no self-test
#
# What only a device's own policy build checks is in docs/device.md, "What the
# tiers check, and what only a real tree checks". tools/test.sh calls it (the
# sepolicy tier).
[ -n "${BASH_VERSION:-}" ] || { echo "$0: this script needs bash: bash $0" >&2; exit 2; }
set -euo pipefail
CAMCFG_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$CAMCFG_ROOT/tools/bootstrap.sh"
camcfg_help "$@"
kit=$CAMCFG_ROOT/device
out=$CAMCFG_BUILD_DIR/sepolicy
self_test=true
if [ $# -ne 0 ]; then
  if [ $# -ne 4 ] || [ "$1" != --kit ] || [ "$3" != --out ]; then
    echo "sepolicy-check.sh: want no arguments or --kit DIR --out DIR, not '$*' (bash tools/sepolicy-check.sh --help)" >&2
    exit 2
  fi
  kit=$(realpath -- "$2") out=$(realpath -m -- "$4") self_test=false
fi
camcfg_install_missing g++ m4 checkpolicy secilc setools selinux-utils
rm -rf "$out"
mkdir -p "$out"
platform=$CAMCFG_ROOT/tools/sepolicy/platform
shown=${kit#"$CAMCFG_ROOT"/}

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

# The client domains: every domain a rule of the kit lets at the node's type.
mapfile -t domains < <(sed -n -E 's/^(allow|allowxperm) ([A-Za-z0-9_]+) camcfg_device:chr_file .*/\2/p' \
  "$kit"/sepolicy/*.te | sort -u)
[ ${#domains[@]} -ne 0 ] ||
  camcfg_fail "$shown/sepolicy: no client domain: no .te file has an allow or allowxperm rule on camcfg_device"
echo "client domains: ${domains[*]}"

# The platform (or the device's other policy) declares each client domain the
# kit does not declare itself, as system/sepolicy does hal_camera_default.
comm -23 <(printf '%s\n' "${domains[@]}") <(sed -n -E 's/^type ([A-Za-z0-9_]+)[ ,;].*/\1/p' "$kit"/sepolicy/*.te | sort -u) |
  sed 's/.*/type &, domain;/' >"$out/client_domains.te"

# The platform's build hands m4 each policy file name across the policy
# directories in this order; the kit's files come after the platform's.
policy_files=()
for name in security_classes initial_sids access_vectors mls attributes ioctl_defines '*.te' roles users initial_sid_contexts; do
  for file in "$platform"/$name; do [ -f "$file" ] && policy_files+=("$file"); done
  [ "$name" != '*.te' ] || policy_files+=("$out/client_domains.te")
  for file in "$kit"/sepolicy/$name; do [ -f "$file" ] && policy_files+=("$file"); done
done
m4 --fatal-warnings "${policy_files[@]}" >"$out/policy.conf" ||
  camcfg_fail "m4 refuses the kit's policy files (above)"
echo "checkpolicy -M -C, secilc: $out/policy.30"
checkpolicy -M -C -c 30 -o "$out/policy.cil" "$out/policy.conf" ||
  camcfg_fail "checkpolicy refuses the kit's policy (above; m4 output in $out/policy.conf)"
secilc -M true -c 30 -o "$out/policy.30" -f "$out/file_contexts.secilc" "$out/policy.cil" ||
  camcfg_fail "secilc refuses the kit's policy (above; $out/policy.cil)"

# sesearch prints each rule's commands as values and ranges of values.
expand_commands() {
  { grep -oE '0x[0-9a-f]+(-0x[0-9a-f]+)?' || true; } | while IFS=- read -r low high; do
    for ((value = low; value <= ${high:-$low}; value++)); do printf '0x%04x\n' "$value"; done
  done | sort -u
}
# The kernel looks at the low 16 bits (type and number) only.
wanted=$(while read -r name value; do printf '0x%04x %s\n' $((value & 0xffff)) "$name"; done <"$out/commands.txt" | sort)
count=$(wc -l <<<"$wanted")

# fault REASON: one more reason the kit fails; all are told at the end.
: >"$out/faults.txt"
fault() {
  echo "libcamcfgserver: $*" >&2
  echo "$*" >>"$out/faults.txt"
}

# check_domain DOMAIN: what the library needs, and nothing more.
check_domain() {
  local domain=$1 granted lacking extra perms
  sesearch --allowxperm -s "$domain" -t camcfg_device -c chr_file "$out/policy.30" | tee "$out/allowxperm.$domain.txt"
  granted=$(expand_commands <"$out/allowxperm.$domain.txt")
  lacking=$(join -v 2 <(printf '%s\n' "$granted") <(printf '%s\n' "$wanted"))
  extra=$(join -v 1 <(printf '%s\n' "$granted") <(printf '%s\n' "$wanted"))
  if [ -n "$lacking" ] || [ -n "$extra" ]; then
    [ -z "$lacking" ] || echo "$domain is denied what the library issues: $(tr '\n' ' ' <<<"$lacking")" >&2
    [ -z "$extra" ] || echo "$domain may issue what the library does not: $(tr '\n' ' ' <<<"$extra")" >&2
    fault "allowxperm of $domain on camcfg_device: ${lacking:+lacks $(cut -d' ' -f1 <<<"$lacking" | tr '\n' ' ')}${extra:+allows $(tr '\n' ' ' <<<"$extra")}(want exactly the library's $count)"
  fi
  # realpath() (getattr), open(O_RDWR) and ioctl(): nothing more, nothing less.
  sesearch --allow -s "$domain" -t camcfg_device -c chr_file "$out/policy.30" | tee "$out/allow.$domain.txt"
  perms=$(sed -n 's/.*chr_file {*\([^};]*\)}*;.*/\1/p' "$out/allow.$domain.txt" | tr ' ' '\n' | grep . | sort -u | tr '\n' ' ')
  [ "$perms" = "getattr ioctl open read write " ] ||
    fault "allow $domain camcfg_device:chr_file grants { ${perms}}, want { getattr ioctl open read write }"
  return 0
}
for domain in "${domains[@]}"; do check_domain "$domain"; done

# Each command name the allowlist uses stands for the value the header gives it.
while read -r name value; do
  defined=$(printf '%s\n' "$name" | m4 "$platform/ioctl_defines" "$kit/sepolicy/ioctl_defines" - | grep -v "^#" | tr -d '[:space:]')
  [ "$defined" = "$value" ] ||
    fault "ioctl_defines: $name is ${defined/#$name/undefined}, the library's header has $value"
done <"$out/commands.txt"

# The node's label.
[ "$(awk -v node="$node" '$1 == node { print $2 }' "$kit/sepolicy/file_contexts")" = u:object_r:camcfg_device:s0 ] ||
  fault "$shown/sepolicy/file_contexts does not label $node u:object_r:camcfg_device:s0"
sefcontext_compile -p "$out/policy.30" -o "$out/file_contexts.bin" "$kit/sepolicy/file_contexts" ||
  fault "$shown/sepolicy/file_contexts has a context the policy does not know (above)"

# The node's ueventd line, and the clients that open the node.
read -r mode owner group < <(awk -v node="$node" '$1 == node { print $2, $3, $4 }' "$kit/ueventd.rc") || true
[[ ${mode:-} =~ ^0[0-7]{3}$ ]] && [ -n "${group:-}" ] ||
  camcfg_fail "$shown/ueventd.rc has no '$node <mode> <user> <group>' line"

# The services of the kit's init scripts: file|name|user|groups|seclabel.
services=$(for rc in "$kit"/*.rc; do
  [ "${rc##*/}" != ueventd.rc ] || continue
  awk -v file="$shown/${rc##*/}" '
    $1 == "service" { name = $2; order[++n] = name; next }
    $1 == "on" || $1 == "import" { name = ""; next }
    name != "" && $1 == "user" { user[name] = $2 }
    name != "" && $1 == "group" { $1 = ""; groups[name] = substr($0, 2) }
    name != "" && $1 == "seclabel" { seclabel[name] = $2 }
    END { for (i = 1; i <= n; i++) printf "%s|%s|%s|%s|%s\n", file, order[i], user[order[i]], groups[order[i]], seclabel[order[i]] }' "$rc"
done)
[ -n "$services" ] || fault "$shown/ has no init .rc with a client service (as device/camcfg-client.rc)"

# rwx NNN OCTAL-DIGIT: the three letters ls -l shows for one digit of a mode.
rwx() {
  local bits=$1
  printf '%s%s%s' "$([ $((bits & 4)) -ne 0 ] && echo r || echo -)" \
    "$([ $((bits & 2)) -ne 0 ] && echo w || echo -)" "$([ $((bits & 1)) -ne 0 ] && echo x || echo -)"
}
owner_bits=$(((mode >> 6) & 7)) group_bits=$(((mode >> 3) & 7))
clients=()
while IFS='|' read -r file name user groups seclabel; do
  [ -n "$name" ] || continue
  who="$name ($file: user ${user:-none}, group ${groups:-none})"
  [ -n "$user" ] || fault "$who has no user line: init would start it as root"
  domain=$(sed -n 's/^u:r:\([A-Za-z0-9_]*\):s0$/\1/p' <<<"$seclabel")
  if [ -z "$domain" ]; then
    fault "$who has no seclabel u:r:<domain>:s0 naming its domain"
  elif ! printf '%s\n' "${domains[@]}" | grep -qx "$domain"; then
    fault "$who runs in $domain, which the kit's policy does not let at $node (client domains: ${domains[*]})"
  fi
  if [[ " $groups " == *" $group "* ]]; then
    [ $((group_bits & 6)) -eq 6 ] ||
      fault "$shown/ueventd.rc: mode $mode gives group $group $(rwx "$group_bits"), not rw: $who cannot open $node read-write"
  elif [ "$user" = "$owner" ]; then
    [ $((owner_bits & 6)) -eq 6 ] ||
      fault "$shown/ueventd.rc: mode $mode gives its owner $owner $(rwx "$owner_bits"), not rw: $who cannot open $node read-write"
  else
    fault "$who: neither the node's owner $owner nor in its group $group ($shown/ueventd.rc), so it cannot open $node"
  fi
  clients+=("$name")
done <<<"$services"

[ ! -s "$out/faults.txt" ] || camcfg_fail "$(paste -sd ';' "$out/faults.txt" | sed 's/;/; /g')"
summary="policy compiled (checkpolicy, secilc); ${domains[*]}: exactly the $count ioctls the library issues; $node labelled, ueventd $mode $owner $group; rw for ${clients[*]}"
echo "sepolicy: ${domains[*]}: exactly the $count ioctl commands the library issues on $node; ${clients[*]} open it read-write"
if ! $self_test; then
  camcfg_tier_note "$summary"
  exit 0
fi

# The self-test: the same check on altered copies of the kit. Each copy must
# differ from the kit, so that an alteration that no longer applies (the kit
# changed) fails here instead of testing nothing.
self_dir=$out/self-test
# altered NAME: a fresh copy of the kit as NAME, for the alteration that follows.
altered() {
  rm -rf "${self_dir:?}/$1"
  mkdir -p "$self_dir/$1"
  cp -r "$kit" "$self_dir/$1/kit"
  echo "$self_dir/$1/kit"
}
# expect NAME pass|fail TEXT: the check of that copy is to pass, or to fail
# with a reason holding TEXT; passing, its summary holds TEXT. The checks run
# at once; judge tells.
expected=()
expect() {
  local name=$1 dir=$self_dir/$1
  if diff -r -q "$kit" "$dir/kit" >/dev/null; then
    camcfg_fail "self-test $name: the alteration no longer applies to the kit; update it in ${BASH_SOURCE[0]#"$CAMCFG_ROOT"/}"
  fi
  expected+=("$1|$2|$3")
  while [ "$(jobs -rp | wc -l)" -ge "$CAMCFG_JOBS" ]; do wait -n || true; done
  (
    status=0
    CAMCFG_TIER_SUMMARY=$dir/summary bash "${BASH_SOURCE[0]}" --kit "$dir/kit" --out "$dir/out" >"$dir/log" 2>&1 || status=$?
    echo "$status" >"$dir/status"
  ) &
}
judge() {
  wait
  local entry name want text dir status said results=()
  for entry in "${expected[@]}"; do
    IFS='|' read -r name want text <<<"$entry"
    dir=$self_dir/$name
    status=$(cat "$dir/status") said=$(cat "$dir/summary" 2>/dev/null || true)
    echo "self-test $name: exit $status: $said"
    if { [ "$want" = pass ] && [ "$status" -ne 0 ]; } || { [ "$want" = fail ] && [ "$status" -ne 1 ]; } ||
      [[ $said != *"$text"* ]]; then
      camcfg_fail "self-test $name: want it to $want with '$text', got exit $status: ${said:-no reason} (log: $dir/log)"
    fi
    results+=("$name $([ "$want" = pass ] && echo passes || echo fails)")
  done
  camcfg_tier_note "$summary; self-test: ${#results[@]} altered kits as expected"
  echo "sepolicy self-test: $(printf '%s, ' "${results[@]}" | sed 's/, $//')"
}

copy=$(altered mode-0600)
sed -i -E "s|^($node +)0660 |\\10600 |" "$copy/ueventd.rc"
expect mode-0600 fail "mode 0600 gives group $group ---, not rw"
copy=$(altered mode-0640)
sed -i -E "s|^($node +)0660 |\\10640 |" "$copy/ueventd.rc"
expect mode-0640 fail "mode 0640 gives group $group r--, not rw"
# A second daemon in a domain of its own, with its own .te file and service.
second_client() {
  sed "s/${domains[0]}/camcfg_second_client/g" "$kit/sepolicy/${domains[0]}.te" >"$1/sepolicy/camcfg_second_client.te"
  sed -e "s/${domains[0]}/camcfg_second_client/g" -e 's/^service \([^ ]*\)/service \1-second/' \
    "$kit/camcfg-client.rc" >"$1/camcfg-second-client.rc"
}
copy=$(altered two-clients)
second_client "$copy"
expect two-clients pass "$(printf '%s\n' "${domains[@]}" camcfg_second_client | sort | paste -sd ' '): exactly the $count ioctls"
copy=$(altered second-client-short)
second_client "$copy"
sed -i '/^ *CFGDEV_IOC_ACK_REQ$/d' "$copy/sepolicy/camcfg_second_client.te"
expect second-client-short fail "allowxperm of camcfg_second_client on camcfg_device: lacks 0x41e0"
copy=$(altered service-other-group)
sed -i -E "s/^( +group) $group\$/\\1 audio/" "$copy/camcfg-client.rc"
expect service-other-group fail "neither the node's owner $owner nor in its group $group"
copy=$(altered service-other-domain)
sed -i -E 's/^( +seclabel) u:r:[a-z_]+:s0$/\1 u:r:untrusted_app:s0/' "$copy/camcfg-client.rc"
expect service-other-domain fail "runs in untrusted_app, which the kit's policy does not let at $node"

judge
