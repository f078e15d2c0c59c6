#!/usr/bin/env bash
# The packaged (stripped) binary, installed where the package puts it, still
# names source files and lines in a fault report once the -dbgsym package is
# installed, and only then: the call stack finds the debug file by the
# binary's build ID under /usr/lib/debug. The packages are installed with
# dpkg into a scratch root, which a private mount namespace lays over /usr;
# a fake ipset that fails every add makes POST /allowed-ip/ fault.
#
# Usage: debug_symbols_test.sh DEB_DIR FAKE_IPSET
# Exit 77 (skipped) when it cannot run here; under CI=true that is a failure.
set -euo pipefail

debs=${1:?usage: debug_symbols_test.sh DEB_DIR FAKE_IPSET}
fake=${2:?usage: debug_symbols_test.sh DEB_DIR FAKE_IPSET}
name=ipset-allowlist-agent

. "$(dirname "$0")/lib.sh"

if [ "${AGENT_DEBUG_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (dpkg --root, mount and network namespaces)"
  for tool in unshare ip curl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --net --mount --propagation private true 2>/dev/null ||
    skip "cannot enter a private network and mount namespace"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  deb=$(ls "$debs/${name}"_*.deb) && ddeb=$(ls "$debs/${name}"-dbgsym_*.ddeb) || fail "no packages in $debs"
  root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$work/bin"
  touch "$root/var/lib/dpkg/status"
  cp "$fake" "$work/bin/ipset"
  # The fake's setting goes beside it: the agent passes the tool no variable
  # of its own.
  echo FAKE_IPSET_FAIL_ON=add >"$work/bin/fake-ipset.env"
  dpkg_root() { dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@"; }

  # Installed one after the other: the agent, then its debug package. The
  # agent's own frames show either the binary's name with line 0, or (with
  # the debug file) a source file and line; the fault is raised in the
  # route handler, src/routes.cpp.
  # case | package installed | a frame must match | no frame may match
  cases=(
    "without debug package|$deb|^/usr/sbin/$name:0 \(0x[0-9a-f]+\)$|/src/[a-z_/]+\.cpp:[0-9]"
    "with debug package|$ddeb|/src/routes\.cpp:[1-9][0-9]* \(0x[0-9a-f]+\)$|^/usr/sbin/$name:0 "
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r label package want unwanted <<<"$c"
    dpkg_root -i "$package" >"$work/dpkg" 2>&1 || fail "$label: dpkg -i: $(cat "$work/dpkg")"
    env AGENT_DEBUG_INSIDE=1 AGENT_DEBUG_WORK="$work" \
      unshare --net --mount --propagation private -- "$0" "$@" || fail "$label: the agent did not fault as expected"
    grep -qE "$want" "$work/err" || fail "$label: no frame matches '$want': $(cat "$work/err")"
    if grep -qE "$unwanted" "$work/err"; then fail "$label: a frame matches '$unwanted': $(cat "$work/err")"; fi
  done
  echo "PASS: a fault report names src/routes.cpp and its line with the -dbgsym package, and no line without it"
  exit 0
fi

# --- inside the private namespaces ---------------------------------------

work=$AGENT_DEBUG_WORK
ip link set lo up
# The scratch root's /usr over the host's: the binary at its installed path,
# the debug file (when installed) under /usr/lib/debug/.build-id.
mount -t overlay overlay -o "lowerdir=$work/root/usr:/usr" /usr

env -i PATH="$work/bin:/usr/bin:/bin" API_KEY=k LISTEN_PORT=8096 \
  "/usr/sbin/$name" >"$work/out" 2>"$work/err" </dev/null &
agent=$!
trap 'kill -KILL "$agent" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q 'Agent listening' "$work/out" && curl -s -o /dev/null http://127.0.0.1:8096/ && break
  kill -0 "$agent" 2>/dev/null || fail "the agent ended at start-up: $(cat "$work/err")"
  sleep 0.1
done
status=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' -X POST -H 'X-Api-Key: k' \
  --data-binary 10.0.0.1 http://127.0.0.1:8096/allowed-ip/) || fail "POST failed: $(cat "$work/err")"
kill -TERM "$agent"
wait "$agent" || true
[ "$status" = 500 ] || fail "POST /allowed-ip/ answered $status, want 500"
grep -q 'panic recovered' "$work/err" || fail "no fault report: $(cat "$work/err")"
