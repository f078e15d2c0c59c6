#!/usr/bin/env bash
# `cmake --install` into a scratch root, for the prefixes an operator uses:
# every file in place with its mode, the unit pointing at this prefix's
# binary, env file and docs and otherwise unchanged (its syntax is checked by
# unit_security_test.sh), and an env file that the operator has edited left
# alone by a second install.
#
# Usage: install_test.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: install_test.sh BUILD_DIR}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mode_of() { stat -c '%a' "$1"; }

# prefix | env file the unit must name
cases=(
  "/usr|/etc/agent/agent.env"
  "/usr/local|/usr/local/etc/agent/agent.env"
  "/opt/agent|/opt/agent/etc/agent/agent.env"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r prefix envfile <<<"$c"
  n=$((n + 1))
  root=$tmp/root$n
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1 ||
    fail "install to $prefix: $(cat "$tmp/log")"

  bin=$root$prefix/sbin/agent
  unit=$root$prefix/lib/systemd/system/agent.service
  doc=$root$prefix/share/doc/agent
  [ "$(mode_of "$bin" 2>/dev/null)" = 755 ] || fail "$prefix: no executable $bin (mode 0755)"
  [ "$(mode_of "$unit")" = 644 ] || fail "$prefix: unit $unit missing or not 0644"
  [ "$(mode_of "$root$envfile")" = 600 ] || fail "$prefix: env file $root$envfile missing or not 0600"
  for f in operations.md README.md agent.env.example; do
    [ -f "$doc/$f" ] || fail "$prefix: no $doc/$f"
  done

  for want in "ExecStart=$prefix/sbin/agent" "EnvironmentFile=$envfile" \
    "Documentation=file:$prefix/share/doc/agent/operations.md"; do
    grep -qxF "$want" "$unit" || fail "$prefix: unit lacks '$want'"
  done
  # Nothing else changed: undoing the three paths gives the source unit back.
  sed -e "s|^ExecStart=.*|ExecStart=/usr/sbin/agent|" \
    -e "s|^EnvironmentFile=.*|EnvironmentFile=/etc/agent/agent.env|" \
    -e "s|^Documentation=.*|Documentation=file:/usr/share/doc/agent/operations.md|" "$unit" |
    diff -u "$(dirname "$0")/../../packaging/agent.service" - >"$tmp/diff" ||
    fail "$prefix: installed unit differs beyond its paths: $(cat "$tmp/diff")"

done

# A second install keeps the operator's env file (with its key) as it is.
root=$tmp/root1
echo "API_KEY=operators-key" >>"$root/etc/agent/agent.env"
chmod 0640 "$root/etc/agent/agent.env"
cp "$root/etc/agent/agent.env" "$tmp/edited"
DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/log" 2>&1 || fail "second install: $(cat "$tmp/log")"
cmp -s "$root/etc/agent/agent.env" "$tmp/edited" || fail "a second install replaced the edited env file"
[ "$(mode_of "$root/etc/agent/agent.env")" = 640 ] || fail "a second install changed the env file's mode"

echo "PASS: install rules for ${#cases[@]} prefixes"
