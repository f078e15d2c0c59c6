#!/usr/bin/env bash
# `cmake --install` into a scratch root, for the prefixes an operator uses:
# every file in place with its mode, the units pointing at this prefix's
# binary, env file and docs and otherwise unchanged (its syntax is checked by
# unit_security_test.sh), and an env file that the operator has edited left
# alone by a second install.
#
# Usage: install_test.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: install_test.sh BUILD_DIR}

. "$(dirname "$0")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mode_of() { stat -c '%a' "$1"; }

name=ipset-allowlist-agent
# prefix | env file the unit must name
cases=(
  "/usr|/etc/$name/$name.env"
  "/usr/local|/usr/local/etc/$name/$name.env"
  "/opt/$name|/opt/$name/etc/$name/$name.env"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r prefix envfile <<<"$c"
  n=$((n + 1))
  root=$tmp/root$n
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1 ||
    fail "install to $prefix: $(cat "$tmp/log")"

  bin=$root$prefix/sbin/$name
  unit=$root$prefix/lib/systemd/system/$name.service
  doc=$root$prefix/share/doc/$name
  page=$root$prefix/share/man/man8/$name.8.gz
  [ "$(mode_of "$bin" 2>/dev/null)" = 755 ] || fail "$prefix: no executable $bin (mode 0755)"
  [ "$(mode_of "$unit")" = 644 ] || fail "$prefix: unit $unit missing or not 0644"
  [ "$(mode_of "$root$envfile")" = 600 ] || fail "$prefix: env file $root$envfile missing or not 0600"
  for f in operations.md README.md openapi.yaml $name.env.example copyright changelog.gz; do
    [ -f "$doc/$f" ] || fail "$prefix: no $doc/$f"
  done
  [ "$(mode_of "$page")" = 644 ] || fail "$prefix: manual page $page missing or not 0644"

  for want in "ExecStart=$prefix/sbin/$name" "EnvironmentFile=$envfile" \
    "Documentation=man:$name(8) file:$prefix/share/doc/$name/operations.md"; do
    grep -qxF "$want" "$unit" || fail "$prefix: unit lacks '$want'"
  done
  # Nothing else changed: undoing the three paths gives the source unit back.
  sed -e "s|^ExecStart=.*|ExecStart=/usr/sbin/$name|" \
    -e "s|^EnvironmentFile=.*|EnvironmentFile=/etc/$name/$name.env|" \
    -e "s|^Documentation=.*|Documentation=man:$name(8) file:/usr/share/doc/$name/operations.md|" "$unit" |
    diff -u "$(dirname "$0")/../../packaging/$name.service" - >"$tmp/diff" ||
    fail "$prefix: installed unit differs beyond its paths: $(cat "$tmp/diff")"

  # The restore unit reads the same env file (optional) and runs ipset from
  # the system: only its env file and docs follow the prefix.
  restore=$root$prefix/lib/systemd/system/$name-restore.service
  [ "$(mode_of "$restore")" = 644 ] || fail "$prefix: unit $restore missing or not 0644"
  grep -qxF "EnvironmentFile=-$envfile" "$restore" || fail "$prefix: restore unit lacks 'EnvironmentFile=-$envfile'"
  sed -e "s|^EnvironmentFile=.*|EnvironmentFile=-/etc/$name/$name.env|" \
    -e "s|^Documentation=.*|Documentation=man:$name(8) file:/usr/share/doc/$name/operations.md|" "$restore" |
    diff -u "$(dirname "$0")/../../packaging/$name-restore.service" - >"$tmp/diff" ||
    fail "$prefix: installed restore unit differs beyond its paths: $(cat "$tmp/diff")"
done

# A second install keeps the operator's env file (with its key) as it is.
root=$tmp/root1
env=$root/etc/$name/$name.env
echo "API_KEY=operators-key" >>"$env"
chmod 0640 "$env"
cp "$env" "$tmp/edited"
DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/log" 2>&1 || fail "second install: $(cat "$tmp/log")"
cmp -s "$env" "$tmp/edited" || fail "a second install replaced the edited env file"
[ "$(mode_of "$env")" = 640 ] || fail "a second install changed the env file's mode"

echo "PASS: install rules for ${#cases[@]} prefixes"
