#!/usr/bin/env bash
# lintian, Debian's package checker, as `make package` runs it
# (scripts/lintian-check): the packages as built pass, with their one
# commented override; and the check is not blind: a package whose override
# is gone, uncommented or stale fails it.
#
# Usage: lintian_test.sh DEB_DIR LINTIAN_CHECK
# Exit 77 (skipped) without lintian; under CI=true that is a failure.
set -euo pipefail

debs=${1:?usage: lintian_test.sh DEB_DIR LINTIAN_CHECK}
check=${2:?usage: lintian_test.sh DEB_DIR LINTIAN_CHECK}
name=ipset-allowlist-agent

. "$(dirname "$0")/lib.sh"
if ! command -v lintian >/dev/null; then
  skip "lintian is not installed (Debian package lintian)"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

deb=$(ls "$debs/${name}"_*.deb) && ddeb=$(ls "$debs/${name}"-dbgsym_*.ddeb) || fail "no packages in $debs"
"$check" "$deb" "$ddeb" >"$tmp/as-built" 2>&1 || fail "the packages as built: $(cat "$tmp/as-built")"
grep -qxF "O: $name: non-standard-file-perm 0600 != 0644 [etc/$name/$name.env]" "$tmp/as-built" ||
  fail "the env file's mode is not the overridden finding: $(cat "$tmp/as-built")"

# The package with its overrides file changed.
# case | change | what the check must say
cases=(
  "override removed|drop|W: $name: non-standard-file-perm"
  "override without its comment|uncomment|override without a comment"
  "stale override|add-stale|matches nothing"
)
for c in "${cases[@]}"; do
  IFS='|' read -r label change want <<<"$c"
  rm -rf "$tmp/tree"
  dpkg-deb --raw-extract "$deb" "$tmp/tree"
  overrides=$tmp/tree/usr/share/lintian/overrides/$name
  case $change in
    drop) rm "$overrides" ;;
    uncomment) sed -i '/^#/d' "$overrides" ;;
    add-stale) printf '# A finding this package does not have.\n%s\n' "$name: no-manual-page [usr/sbin/$name]" >>"$overrides" ;;
  esac
  dpkg-deb --root-owner-group --build "$tmp/tree" "$tmp/changed.deb" >/dev/null
  if "$check" "$tmp/changed.deb" >"$tmp/out" 2>&1; then fail "$label: the check passed: $(cat "$tmp/out")"; fi
  grep -qF -- "$want" "$tmp/out" || fail "$label: want '$want' in: $(cat "$tmp/out")"
done

echo "PASS: lintian accepts the packages with one commented override, and the check fails ${#cases[@]} broken variants"
