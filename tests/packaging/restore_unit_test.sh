#!/usr/bin/env bash
# The unit that restores the agent's set at boot: systemd parses both units
# as they reference each other; the restore unit runs before
# network-pre.target and the firewall services, stays as hardened as a root
# oneshot can be (exposure 2.0 or below) and never loses the host's network.
# Then its ExecCondition and ExecStart, run as systemd would run them (the
# set's name from the agent's env file, else allowedIps; only the unit's
# bounding set; a snapshot that belongs to another user, mode 0600, as the
# agent's dynamic user leaves it), in a private network namespace: they
# rebuild what `ipset save` wrote, members and capacity, leave an existing set
# in place, and skip (status 1, not a failure) when that set has no snapshot.
# Last, the reason for the boot order: the firewall rule file shown in
# docs/operations.md is refused whole while the set is missing, and loads
# once the restore has run.
#
# Usage: restore_unit_test.sh AGENT_UNIT RESTORE_UNIT ENV_FILE
# Exit 77 (skipped) when it cannot run here; under CI=true that is a failure.
set -euo pipefail

main_unit=${1:?usage: restore_unit_test.sh AGENT_UNIT RESTORE_UNIT ENV_FILE}
unit=${2:?usage: restore_unit_test.sh AGENT_UNIT RESTORE_UNIT ENV_FILE}
example_env=${3:?usage: restore_unit_test.sh AGENT_UNIT RESTORE_UNIT ENV_FILE}
name=ipset-allowlist-agent
limit=2.0

. "$(dirname "$0")/lib.sh"

value_of() { sed -n -E "s/^[[:space:]]*$1=(.*)$/\1/p" "$unit"; }

if [ "${AGENT_RESTORE_INSIDE:-}" != 1 ]; then
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian package systemd)"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # Under the names they are installed as, side by side, so that the agent's
  # After= and Also= find the restore unit.
  cp "$main_unit" "$tmp/$name.service"
  cp "$unit" "$tmp/$name-restore.service"
  systemd-analyze verify "$tmp/$name.service" "$tmp/$name-restore.service" >"$tmp/verify" 2>&1 || true
  if grep -v -e "Command /usr/sbin/$name is not executable" \
    -e "Command 'man $name(8)' failed with code 16" "$tmp/verify" | grep -q .; then
    fail "systemd-analyze verify: $(cat "$tmp/verify")"
  fi

  systemd-analyze security --offline=true --no-pager "$tmp/$name-restore.service" >"$tmp/security" 2>&1 ||
    fail "systemd-analyze security failed: $(cat "$tmp/security")"
  score=$(sed -n -E "s/.*Overall exposure level for $name-restore\.service: ([0-9]+\.[0-9]+).*/\1/p" "$tmp/security")
  [ -n "$score" ] || fail "no overall exposure line in: $(cat "$tmp/security")"
  awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }' ||
    fail "exposure $score is above $limit: $(grep '✗' "$tmp/security")"

  # Boot order: a firewall whose rules name the set must find it. The set is
  # the host's: no private network or user namespace.
  before=" $(value_of Before | tr '\n' ' ') "
  for want in network-pre.target netfilter-persistent.service iptables.service ufw.service \
    firewalld.service nftables.service shutdown.target; do
    [[ $before == *" $want "* ]] || fail "the restore unit is not Before=$want (Before:$before)"
  done
  for r in "DefaultDependencies|no" "Type|oneshot" "RemainAfterExit|yes"; do
    IFS='|' read -r key want <<<"$r"
    [ "$(value_of "$key")" = "$want" ] || fail "the restore unit has $key='$(value_of "$key")', want '$want'"
  done
  for key in PrivateNetwork PrivateUsers; do
    [ -z "$(value_of "$key")" ] || fail "the restore unit sets $key="
  done
  grep -qx "After=$name-restore.service" "$main_unit" || fail "the agent's unit does not start after the restore"
  grep -qx "Also=$name-restore.service" "$main_unit" || fail "enabling the agent does not enable the restore"

  [ "$(id -u)" -eq 0 ] || skip "needs root to run the unit's command (verify and security passed: exposure $score)"
  for tool in unshare setpriv ipset iptables-restore; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --net true 2>/dev/null || skip "cannot enter a private network namespace"
  status=0
  env AGENT_RESTORE_INSIDE=1 AGENT_RESTORE_WORK="$tmp" unshare --net -- "$0" "$@" || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  echo "PASS: both units verify, restore exposure $score (limit $limit), its command restores the set"
  exit 0
fi

# --- inside a private network namespace: the sets here are this test's ------

work=$AGENT_RESTORE_WORK
state=$work/state
envfile=$work/agent.env

# The unit's command lines as systemd runs them: "$$" a "$" for the shell,
# IPSET_NAME from Environment=, overridden by the env file when that exists
# and sets it (its other variables too), extra NAME=value words last; the
# state directory moved into $work; only the unit's bounding set.
default_name=$(value_of Environment | sed -n 's/^IPSET_NAME=//p')
[ -n "$default_name" ] || fail "the restore unit gives IPSET_NAME no default"
[ "$(value_of EnvironmentFile)" = "-/etc/$name/$name.env" ] ||
  fail "the restore unit does not read the agent's env file (optional): $(value_of EnvironmentFile)"
# The unit's CapabilityBoundingSet= in setpriv's form: +net_admin,...
caps=$(value_of CapabilityBoundingSet | tr 'A-Z' 'a-z' | sed -E 's/cap_/+/g; s/ +/,/g')
# run_as_unit KEY LINE [NAME=value...]: the unit's LINEth KEY= command.
run_as_unit() {
  local key=$1 n=$2 line l
  shift 2
  local -a argv envs=(PATH=/usr/sbin:/usr/bin:/sbin:/bin "IPSET_NAME=$default_name")
  if [ -f "$envfile" ]; then
    while IFS= read -r l; do [[ ! $l =~ ^[A-Z0-9_]+= ]] || envs+=("$l"); done <"$envfile"
  fi
  line=$(value_of "$key" | sed -n "${n}p" | sed -e "s|/var/lib/$name/|$state/|g" -e 's/\$\$/$/g')
  [ -n "$line" ] || fail "the restore unit has no $key= line $n"
  eval "argv=($line)"
  env -i "${envs[@]}" "$@" setpriv --bounding-set=-all,"$caps" --inh-caps=-all --no-new-privs -- "${argv[@]}"
}
# Every ExecStart= in turn, as systemd runs them: the first failure fails the unit.
run_all_starts() {
  local n
  for n in $(seq "$(value_of ExecStart | wc -l)"); do run_as_unit ExecStart "$n" "$@" || return; done
}

# Snapshots as the agent keeps them: `ipset save` of a set, one file per set
# named after it, owned by the agent's (dynamic) user, in its 0700 directory.
# spec: "name maxelem member..."
make_snapshot() {
  local set maxelem
  read -r set maxelem members <<<"$1"
  ipset create "$set" hash:ip maxelem "$maxelem"
  for m in $members; do ipset add "$set" "$m"; done
  ipset save "$set" >"$state/$set.save"
  ipset destroy "$set"
  chown nobody: "$state/$set.save"
  chmod 0600 "$state/$set.save"
}
# What the kernel holds: "name maxelem member..." per set, members sorted.
kernel_sets() {
  local set
  for set in $(ipset list -n | sort); do
    printf '%s %s' "$set" "$(ipset list -t "$set" | sed -n 's/.*maxelem \([0-9]*\).*/\1/p')"
    ipset list "$set" -output save | awk '$1 == "add" {print $3}' | sort -V | sed 's/^/ /' | tr -d '\n'
    printf ';'
  done
}

# case | env file ("none", "example": the shipped one, else its one line) |
# snapshots ("name maxelem members", ;-separated) | set made before the run |
# want: "skip", or the kernel's sets after the run
cases=(
  "no env file|none|allowedIps 131072 10.0.0.1 10.0.0.2 192.0.2.7||allowedIps 131072 10.0.0.1 10.0.0.2 192.0.2.7;"
  "the shipped env file|example|allowedIps 65536 10.0.0.3||allowedIps 65536 10.0.0.3;"
  "the configured set only|IPSET_NAME=edgeSet|edgeSet 70000 10.1.0.1;allowedIps 65536 10.9.9.9||edgeSet 70000 10.1.0.1;"
  "an empty snapshot|none|allowedIps 65536||allowedIps 65536;"
  "a set that exists already|none|allowedIps 65536 10.0.0.1 10.0.0.2|allowedIps 65536 10.0.0.2 10.0.0.5|allowedIps 65536 10.0.0.1 10.0.0.2 10.0.0.5;"
  "no snapshot of the configured set|IPSET_NAME=edgeSet|allowedIps 65536 10.0.0.1||skip"
  "no snapshot at all|none|||skip"
)
for c in "${cases[@]}"; do
  IFS='|' read -r label env snapshots existing want <<<"$c"
  ipset destroy 2>/dev/null || true
  rm -rf "$state" "$envfile"
  mkdir -m 0700 "$state"
  case $env in
    none) ;;
    example) cp "$example_env" "$envfile" ;;
    *) printf 'API_KEY=k\n%s\n' "$env" >"$envfile" ;;
  esac
  IFS=';' read -r -a specs <<<"$snapshots"
  for s in "${specs[@]}"; do [ -z "$s" ] || make_snapshot "$s"; done
  chown nobody: "$state"
  if [ -n "$existing" ]; then
    read -r set maxelem members <<<"$existing"
    ipset create "$set" hash:ip maxelem "$maxelem"
    for m in $members; do ipset add "$set" "$m"; done
  fi

  # ExecCondition: 0 runs the unit, 1-254 skip it quietly, anything else
  # fails it.
  status=0
  run_as_unit ExecCondition 1 >"$work/out" 2>&1 || status=$?
  if [ "$want" = skip ]; then
    [ "$status" -ge 1 ] && [ "$status" -le 254 ] || fail "$label: ExecCondition status $status, want 1-254 (skip)"
    [ -z "$(ipset list -n)" ] || fail "$label: sets appeared: $(ipset list -n)"
    continue
  fi
  [ "$status" -eq 0 ] || fail "$label: ExecCondition status $status, want 0: $(cat "$work/out")"
  run_all_starts >"$work/out" 2>&1 || fail "$label: ExecStart failed: $(cat "$work/out")"
  have=$(kernel_sets)
  [ "$have" = "$want" ] || fail "$label: the kernel holds '$have', want '$want'"
done

# With IPV6=1 in the env file, the unit's second command restores the IPv6
# set's snapshot too, run as systemd runs it: "$$" unescaped, the variables
# of the env file in its environment.
ipset destroy
rm -rf "$state"
mkdir -m 0700 "$state"
for six in "allowedIps6|" "edge6|IPSET_NAME6=edge6"; do
  IFS='|' read -r set6 line6 <<<"$six"
  ipset create "$set6" hash:ip family inet6
  ipset add "$set6" 2001:db8::7
  ipset save "$set6" >"$state/$set6.save"
  ipset destroy "$set6"
  for ipv6 in 0 1; do
    run_as_unit ExecStart 2 IPV6=$ipv6 ${line6:+"$line6"} >"$work/out" 2>&1 ||
      fail "IPv6 restore of $set6 with IPV6=$ipv6 failed: $(cat "$work/out")"
    want=""
    [ "$ipv6" = 0 ] || want="$set6 65536 2001:db8::7;"
    [ "$(kernel_sets)" = "$want" ] || fail "IPv6 restore of $set6 with IPV6=$ipv6: the kernel holds '$(kernel_sets)', want '$want'"
  done
  ipset destroy
done

# The first rule file is for iptables (IPv4).
rules=$work/rules.v4
awk '/^    \*filter$/ {f = 1} f {sub(/^    /, ""); print} f && /^COMMIT$/ {exit}' "$(dirname "$0")/../../docs/operations.md" >"$rules"
grep -q -- '--match-set allowedIps src' "$rules" || fail "no rule file naming the set in docs/operations.md: $(cat "$rules")"
ipset destroy
rm -rf "$state" "$envfile"
mkdir -m 0700 "$state"
make_snapshot "allowedIps 65536 192.0.2.1"
if iptables-restore <"$rules" >"$work/out" 2>&1; then fail "iptables-restore loaded rules naming a missing set"; fi
[ -z "$(iptables -S INPUT | grep -v '^-P')" ] || fail "a refused rule file left rules: $(iptables -S INPUT)"
run_all_starts >"$work/out" 2>&1 || fail "the restore before the firewall: $(cat "$work/out")"
iptables-restore <"$rules" >"$work/out" 2>&1 || fail "iptables-restore after the restore: $(cat "$work/out")"
iptables -S INPUT | grep -q -- '--match-set allowedIps src -j ACCEPT' || fail "the set's rule is not loaded: $(iptables -S INPUT)"

# SET_BACKEND=nft: the snapshots are nft scripts as the agent writes them;
# the ipset ones are left alone. An existing table keeps its chains.
iptables -F
ipset destroy
nft flush ruleset
rm -rf "$state" "$envfile"
mkdir -m 0700 "$state"
nft_snapshot() {  # set type members
  printf 'table inet allowlist_agent {\n\tset %s {\n\t\ttype %s\n\t}\n}\nflush set inet allowlist_agent %s\n' "$1" "$2" "$1"
  [ -z "$3" ] || printf 'add element inet allowlist_agent %s { %s }\n' "$1" "$3"
}
nft_snapshot allowedIps ipv4_addr "10.0.0.1, 10.0.0.2" >"$state/allowedIps.nft"
nft_snapshot allowedIps6 ipv6_addr "2001:db8::7" >"$state/allowedIps6.nft"
make_snapshot "allowedIps 65536 192.0.2.1"
chown -R nobody: "$state"
chmod 0600 "$state"/*
status=0
run_as_unit ExecCondition 1 SET_BACKEND=nft >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "nft: ExecCondition status $status, want 0: $(cat "$work/out")"
nft add table inet allowlist_agent
nft add chain inet allowlist_agent keep
run_all_starts SET_BACKEND=nft IPV6=1 >"$work/out" 2>&1 || fail "nft: ExecStart failed: $(cat "$work/out")"
[ -z "$(ipset list -n)" ] || fail "nft: ipset sets appeared: $(ipset list -n)"
[[ $(nft list set inet allowlist_agent allowedIps) == *"elements = { 10.0.0.1, 10.0.0.2 }"* ]] ||
  fail "nft: the IPv4 set is not restored: $(nft list ruleset)"
[[ $(nft list set inet allowlist_agent allowedIps6) == *"elements = { 2001:db8::7 }"* ]] ||
  fail "nft: the IPv6 set is not restored: $(nft list ruleset)"
nft list chain inet allowlist_agent keep >/dev/null 2>&1 || fail "nft: the table's chain is gone: $(nft list ruleset)"
# The /etc/nftables.conf of docs/operations.md loads over the restored sets,
# twice (a reload), and keeps their members.
conf=$work/nftables.conf
awk '/^    #!\/usr\/sbin\/nft -f$/ {f = 1} f {sub(/^    /, ""); print} f && /^}$/ && ++n == 2 {exit}' \
  "$(dirname "$0")/../../docs/operations.md" >"$conf"
grep -q 'ip saddr @allowedIps accept' "$conf" || fail "no nftables.conf in docs/operations.md: $(cat "$conf")"
nft -f "$conf" && nft -f "$conf" || fail "nft: the documented nftables.conf does not load"
[[ $(nft list set inet allowlist_agent allowedIps) == *"elements = { 10.0.0.1, 10.0.0.2 }"* ]] ||
  fail "nft: the documented nftables.conf lost the members: $(nft list ruleset)"
[ "$(nft list chain inet allowlist_agent input | grep -c 'saddr @allowedIps accept')" = 1 ] ||
  fail "nft: a reload of the documented nftables.conf doubled its rules: $(nft list ruleset)"
rm "$state"/*.nft
status=0
run_as_unit ExecCondition 1 SET_BACKEND=nft >"$work/out" 2>&1 || status=$?
[ "$status" -ge 1 ] && [ "$status" -le 254 ] || fail "nft without a snapshot: ExecCondition status $status, want 1-254 (skip)"
echo "restore command: ${#cases[@]} cases and nft; the firewall's rule file loads after it"
