#!/usr/bin/env bash
# The Debian packages as `make package` builds them (deb_build.sh): control
# fields and dependencies, files with owners and modes, a stripped binary
# whose debug information is in the -dbgsym package under its build ID, the
# env file as a conffile, maintainer scripts that parse; then dpkg installing
# both into a scratch root, where the manual page renders without warnings
# and names every variable the agent reads, and a purge that leaves nothing.
#
# Usage: deb_test.sh DEB_DIR SOURCE_DIR
set -euo pipefail

debs=${1:?usage: deb_test.sh DEB_DIR SOURCE_DIR}
src=${2:?usage: deb_test.sh DEB_DIR SOURCE_DIR}
name=ipset-allowlist-agent

. "$(dirname "$0")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

arch=$(dpkg --print-architecture)
found=$(cd "$debs" && LC_ALL=C ls -- *.deb *.ddeb 2>/dev/null | tr '\n' ' ')
version=$(dpkg-deb -f "$debs/${name}_"*.deb Version 2>/dev/null) || fail "no ${name}_*.deb in $debs: $found"
deb=$debs/${name}_${version}_$arch.deb
ddeb=$debs/${name}-dbgsym_${version}_$arch.ddeb
[ "$found" = "$(basename "$ddeb") $(basename "$deb") " ] || fail "packages: $found, want $(basename "$deb") and $(basename "$ddeb")"

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$deb" Package)" = "$name" ] || fail "Package: $(field "$deb" Package)"
[ "$(field "$deb" Architecture)" = "$arch" ] || fail "Architecture: $(field "$deb" Architecture)"
[ -n "$(field "$deb" Maintainer)" ] || fail "no Maintainer"
[ -n "$(field "$deb" Description)" ] || fail "no Description"
# ipset is run, not linked, ca-certificates read by libcurl; the libraries
# come from dpkg-shlibdeps.
depends=$(field "$deb" Depends)
names=$(tr ',|' '\n' <<<"$depends" | awk '{print $1}')
for want in ipset nftables ca-certificates libc6 libcurl4 libxml2 libstdc++6 libnftables1; do
  grep -qxF "$want" <<<"$names" || fail "Depends lacks $want: $depends"
done

# path | mode and owner as `dpkg-deb -c` shows them
files=(
  "./usr/sbin/$name|-rwxr-xr-x root/root"
  "./usr/lib/systemd/system/$name.service|-rw-r--r-- root/root"
  "./usr/lib/systemd/system/$name-restore.service|-rw-r--r-- root/root"
  "./etc/$name/$name.env|-rw------- root/root"
  "./usr/share/man/man8/$name.8.gz|-rw-r--r-- root/root"
  "./usr/share/doc/$name/copyright|-rw-r--r-- root/root"
  "./usr/share/doc/$name/changelog.gz|-rw-r--r-- root/root"
  "./usr/share/doc/$name/operations.md|-rw-r--r-- root/root"
  "./usr/share/doc/$name/openapi.yaml|-rw-r--r-- root/root"
  "./usr/share/doc/$name/$name.env.example|-rw-r--r-- root/root"
  "./usr/share/lintian/overrides/$name|-rw-r--r-- root/root"
)
dpkg-deb -c "$deb" >"$tmp/contents"
for f in "${files[@]}"; do
  IFS='|' read -r path want <<<"$f"
  have=$(awk -v p="$path" '$6 == p {print $1, $2}' "$tmp/contents")
  [ "$have" = "$want" ] || fail "$path: '$have', want '$want'"
done
if grep -vE ' \./(usr|etc)/' "$tmp/contents" | grep -vE ' \./$'; then fail "files outside /usr and /etc"; fi

dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = "/etc/$name/$name.env" ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "no executable $script"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done

dpkg-deb -x "$deb" "$tmp/tree"
unit=$tmp/tree/usr/lib/systemd/system/$name.service
grep -qx "ExecStart=/usr/sbin/$name" "$unit" || fail "unit ExecStart is not /usr/sbin/$name"
grep -qx "EnvironmentFile=/etc/$name/$name.env" "$unit" || fail "unit EnvironmentFile is not /etc/$name/$name.env"
grep -qx "EnvironmentFile=-/etc/$name/$name.env" "$tmp/tree/usr/lib/systemd/system/$name-restore.service" ||
  fail "restore unit EnvironmentFile is not -/etc/$name/$name.env"

# The binary is stripped; its debug information sits in the -dbgsym package
# at the path its build ID names, which is where the call stacks of fault
# reports look for it (debug_symbols_test.sh shows that they find it).
bin=$tmp/tree/usr/sbin/$name
file -b "$bin" | grep -q ', stripped' || fail "the packaged binary is not stripped: $(file -b "$bin")"
build_id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: //p')
[ -n "$build_id" ] || fail "the packaged binary has no build ID"
[ "$(field "$ddeb" Package)" = "$name-dbgsym" ] || fail "debug package: $(field "$ddeb" Package)"
[ "$(field "$ddeb" Depends)" = "$name (= $version)" ] || fail "debug package Depends: $(field "$ddeb" Depends)"
[ "$(field "$ddeb" Build-Ids)" = "$build_id" ] || fail "debug package Build-Ids: $(field "$ddeb" Build-Ids), binary: $build_id"
debug_file=./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
dpkg-deb -c "$ddeb" >"$tmp/dbg-contents"
have=$(awk -v p="$debug_file" '$6 == p {print $1, $2}' "$tmp/dbg-contents")
[ "$have" = "-rw-r--r-- root/root" ] || fail "debug package: $debug_file is '$have'"
grep -qF "./usr/share/doc/$name-dbgsym -> $name" "$tmp/dbg-contents" ||
  fail "debug package: no doc link to $name"

# dpkg itself accepts both: unpack, conffile registration and the maintainer
# scripts, which under DPKG_ROOT record the unit's links in the scratch root
# and leave the host's systemd alone. That needs root: without it the check
# skips (fails in CI) rather than pass on half its work.
if [ "$(id -u)" -ne 0 ]; then
  skip "the dpkg install needs root (the checks of the package's contents passed)"
fi
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@"; }
dpkg_root -i "$deb" "$ddeb" >"$tmp/dpkg" 2>&1 || fail "dpkg -i: $(cat "$tmp/dpkg")"
[ "$(stat -c '%a %U' "$root/etc/$name/$name.env")" = "600 root" ] || fail "installed env file not 0600 root"
grep -q "^ /etc/$name/$name.env [0-9a-f]\{32\}$" <(dpkg --root="$root" -s "$name") || fail "dpkg registered no conffile"
# Both units' links are recorded (neither is enabled by the install), the
# agent's with the restore unit's (its Also=), and a purge drops them.
states=/var/lib/systemd/deb-systemd-helper-enabled
for unit_name in "$name.service" "$name-restore.service"; do
  state=$states/$unit_name.dsh-also
  [ -f "$root$state" ] || fail "postinst recorded no links of $unit_name in the scratch root"
  [ ! -e "$state" ] || fail "postinst recorded unit links on the host: $state"
done
grep -qx "/etc/systemd/system/sysinit.target.wants/$name-restore.service" "$root$states/$name.service.dsh-also" ||
  fail "enabling the agent would not enable the restore unit: $(cat "$root$states/$name.service.dsh-also")"
if find "$root/etc/systemd" -type l 2>/dev/null | grep .; then fail "the install enabled a unit"; fi

# The manual page as man shows it: no warning from groff or man, every
# section an operator looks for, and every variable the agent reads.
page=$root/usr/share/man/man8/$name.8.gz
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$tmp/page" 2>"$tmp/page.err" || fail "man -l failed: $(cat "$tmp/page.err")"
[ ! -s "$tmp/page.err" ] || fail "man -l warns: $(cat "$tmp/page.err")"
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS" SIGNALS FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" "$tmp/page" || fail "the manual page has no $section section"
done
grep -q 'ipset(8)' <(sed -n '/^SEE ALSO$/,$p' "$tmp/page") || fail "the manual page does not refer to ipset(8)"
sed -n '/^ENVIRONMENT$/,/^EXIT STATUS$/p' "$tmp/page" >"$tmp/environment"
read_vars=$(grep -rhoE '(getenv|applyEnv|firstEnv)\(\{?"[A-Z][A-Z0-9_]*"(, "[A-Za-z_]+")*' "$src/src" |
  grep -oE '"[A-Z][A-Z0-9_]*"' | tr -d '"' | sort -u)
[ -n "$read_vars" ] || fail "found no variable the agent reads in $src/src"
for var in $read_vars; do
  grep -qw -- "$var" "$tmp/environment" || fail "the manual page's ENVIRONMENT lacks $var, which the agent reads"
done

# The state directory as the agent's unit leaves it (DynamicUser=): the purge
# removes the snapshot in the scratch root.
mkdir -p "$root/var/lib/private/$name"
echo "create allowedIps hash:ip" >"$root/var/lib/private/$name/allowedIps.save"
ln -s "private/$name" "$root/var/lib/$name"
dpkg_root --purge "$name-dbgsym" "$name" >"$tmp/dpkg" 2>&1 || fail "dpkg --purge: $(cat "$tmp/dpkg")"
[ ! -L "$root/var/lib/$name" ] && [ ! -e "$root/var/lib/private/$name" ] || fail "purge left the state directory"
[ ! -e "$root/etc/$name/$name.env" ] || fail "purge left the env file"
for unit_name in "$name.service" "$name-restore.service"; do
  [ ! -e "$root$states/$unit_name.dsh-also" ] || fail "purge left the record of $unit_name's links"
done
if left=$(find "$root" -path "$root/var/lib/dpkg" -prune -o ! -type d -print | grep .); then
  fail "purge left files: $left"
fi

echo "PASS: $(basename "$deb") and its -dbgsym, Depends: $depends"
