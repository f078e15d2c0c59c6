#!/usr/bin/env bash
# The service unit: systemd parses every line of it, its exposure score stays
# at 2.0 or below, and no hardening that would break the agent (or a secret)
# has crept in: a better score must never come from hiding /proc/net/arp, the
# host's network or the host's user namespace from it.
#
# Usage: unit_security_test.sh UNIT_FILE
# Exit 77 (skipped) without systemd-analyze; under CI=true that is a failure.
set -euo pipefail

unit=${1:?usage: unit_security_test.sh UNIT_FILE}
limit=2.0

. "$(dirname "$0")/lib.sh"
if ! command -v systemd-analyze >/dev/null; then
  skip "systemd-analyze is not installed (Debian package systemd)"
fi
[ -r "$unit" ] || fail "cannot read $unit"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The unit under the name it is installed as, so that both tools name it so.
cp "$unit" "$tmp/ipset-allowlist-agent.service"

# Syntax: an unknown or misspelt directive is only a warning to systemd, and
# a silently dropped hardening line. The missing binary and manual page are
# expected here.
verify() {
  systemd-analyze verify "$1" >"$tmp/verify" 2>&1 || true
  if grep -v -e 'Command /usr/sbin/ipset-allowlist-agent is not executable' \
    -e "Command 'man ipset-allowlist-agent(8)' failed with code 16" "$tmp/verify" | grep -q .; then
    fail "systemd-analyze verify: $(cat "$tmp/verify")"
  fi
}
verify "$tmp/ipset-allowlist-agent.service"
# The key as a credential, as the unit's comment shows it: the line, taken in,
# parses too.
credential='LoadCredential=api-key:/etc/ipset-allowlist-agent/api-key'
grep -qx "#$credential" "$unit" || fail "the unit does not show $credential"
mkdir "$tmp/credential"
sed "s|^#$credential\$|$credential|" "$unit" >"$tmp/credential/ipset-allowlist-agent.service"
grep -qx "$credential" "$tmp/credential/ipset-allowlist-agent.service" || fail "could not take $credential in"
verify "$tmp/credential/ipset-allowlist-agent.service"

systemd-analyze security --offline=true --no-pager "$tmp/ipset-allowlist-agent.service" >"$tmp/security" 2>&1 ||
  fail "systemd-analyze security failed: $(cat "$tmp/security")"
line=$(grep 'Overall exposure level for ipset-allowlist-agent.service:' "$tmp/security") ||
  fail "no overall exposure line in: $(cat "$tmp/security")"
score=$(sed -E 's/.*ipset-allowlist-agent\.service: ([0-9]+\.[0-9]+).*/\1/' <<<"$line")
[[ $score =~ ^[0-9]+\.[0-9]+$ ]] || fail "cannot read the score from: $line"
awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }' ||
  fail "exposure $score is above $limit:
$(grep '✗' "$tmp/security")"

# Directives whose absence (or presence) breaks the agent or leaks the key:
# ProcSubset=pid hides /proc/net/arp, PrivateNetwork= the host's set and
# sockets, PrivateUsers= makes CAP_NET_ADMIN useless on the host, and a fixed
# IPAddressDeny= cuts off a remote WEB_HOST or remote callers.
# name | want: "=value" exactly that, "!" absent
rules=(
  "DynamicUser|=yes"
  "AmbientCapabilities|=CAP_NET_ADMIN"
  "CapabilityBoundingSet|=CAP_NET_ADMIN"
  "NoNewPrivileges|=yes"
  "ProtectSystem|=strict"
  "EnvironmentFile|=/etc/ipset-allowlist-agent/ipset-allowlist-agent.env"
  "RestartPreventExitStatus|=1"
  "StateDirectory|=ipset-allowlist-agent"
  "RestrictAddressFamilies|=AF_UNIX AF_NETLINK AF_INET AF_INET6"
  "ProcSubset|!"
  "PrivateNetwork|!"
  "PrivateUsers|!"
  "IPAddressDeny|!"
)
value_of() { sed -n -E "s/^[[:space:]]*$1=(.*)$/\1/p" "$unit" | tail -n 1; }
for r in "${rules[@]}"; do
  IFS='|' read -r name want <<<"$r"
  have=$(value_of "$name")
  case $want in
    "!") [ -z "$have" ] || fail "$name=$have must not be set" ;;
    =*) [ "$have" = "${want#=}" ] || fail "$name is '$have', want '${want#=}'" ;;
  esac
done
# Below 2 × 4,096 + 64 descriptors the agent lowers its documented
# connection caps (engine::DefaultLimits).
nofile=$(value_of LimitNOFILE)
[[ $nofile =~ ^[0-9]+$ ]] && [ "$nofile" -ge 8256 ] ||
  fail "LimitNOFILE is '$nofile', want 8256 or more: below it the connection caps shrink"
# The key comes from the env file or a credential's file, never from the unit.
if grep -E '^[[:space:]]*((Environment|SetCredential)=.*API_KEY|SetCredential=api-key)' "$unit"; then
  fail "the unit carries an API key"
fi

echo "PASS: exposure $score (limit $limit)"
