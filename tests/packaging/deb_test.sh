#!/usr/bin/env bash
# The Debian package as `make package` builds it (CPack, DEB): its control
# fields and dependencies, its files with owners and modes, the env file as
# a conffile, maintainer scripts that parse, and dpkg installing it into a
# scratch root.
#
# Usage: deb_test.sh BUILD_DIR
# Exit 77 (skipped) without dpkg-dev or file; under CI=true that is a failure.
set -euo pipefail

build=${1:?usage: deb_test.sh BUILD_DIR}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null; then
    if [ "${CI:-}" = true ]; then fail "$tool is not installed (packages dpkg-dev, file)"; fi
    echo "SKIP: $tool is not installed (packages dpkg-dev, file)"
    exit 77
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/log" 2>&1 || fail "cpack: $(cat "$tmp/log")"
debs=("$tmp"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "cpack made no single .deb: $(ls "$tmp/out")"; fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "agent_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] || fail "file name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = agent ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# ipset is run, not linked, ca-certificates read by libcurl; the libraries
# come from dpkg-shlibdeps.
depends=$(field Depends)
names=$(tr ',|' '\n' <<<"$depends" | awk '{print $1}')
for want in ipset ca-certificates libc6 libcurl4 libxml2 libstdc++6; do
  grep -qxF "$want" <<<"$names" || fail "Depends lacks $want: $depends"
done

# path | mode and owner as `dpkg-deb -c` shows them
files=(
  "./usr/sbin/agent|-rwxr-xr-x root/root"
  "./usr/lib/systemd/system/agent.service|-rw-r--r-- root/root"
  "./etc/agent/agent.env|-rw------- root/root"
  "./usr/share/doc/agent/operations.md|-rw-r--r-- root/root"
  "./usr/share/doc/agent/agent.env.example|-rw-r--r-- root/root"
)
dpkg-deb -c "$deb" >"$tmp/contents"
for f in "${files[@]}"; do
  IFS='|' read -r path want <<<"$f"
  have=$(awk -v p="$path" '$6 == p {print $1, $2}' "$tmp/contents")
  [ "$have" = "$want" ] || fail "$path: '$have', want '$want'"
done
if grep -vE ' \./(usr|etc)/' "$tmp/contents" | grep -vE ' \./$'; then fail "files outside /usr and /etc"; fi

dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/agent/agent.env ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "no executable $script"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done

dpkg-deb -x "$deb" "$tmp/tree"
unit=$tmp/tree/usr/lib/systemd/system/agent.service
grep -qx 'ExecStart=/usr/sbin/agent' "$unit" || fail "unit ExecStart is not /usr/sbin/agent"
grep -qx 'EnvironmentFile=/etc/agent/agent.env' "$unit" || fail "unit EnvironmentFile is not /etc/agent/agent.env"

# dpkg itself accepts it: unpack, conffile registration and the maintainer
# scripts (which do nothing without a running systemd).
if [ "$(id -u)" -eq 0 ]; then
  root=$tmp/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null -i "$deb" >"$tmp/dpkg" 2>&1 ||
    fail "dpkg -i: $(cat "$tmp/dpkg")"
  [ "$(stat -c '%a %U' "$root/etc/agent/agent.env")" = "600 root" ] || fail "installed env file not 0600 root"
  grep -q '^ /etc/agent/agent.env [0-9a-f]\{32\}$' <(dpkg --root="$root" -s agent) || fail "dpkg registered no conffile"
  dpkg --root="$root" --force-script-chrootless --log=/dev/null --purge agent >"$tmp/dpkg" 2>&1 ||
    fail "dpkg --purge: $(cat "$tmp/dpkg")"
  [ ! -e "$root/etc/agent/agent.env" ] || fail "purge left the env file"
fi

echo "PASS: $(basename "$deb"), Depends: $depends"
