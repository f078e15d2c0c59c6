#!/usr/bin/env bash
# The release build hardened as Debian hardens its network daemons
# (cmake/hardening.cmake). `make package`, in a tree of its own, builds and
# checks the packages (lintian without a hardening finding; every protection
# present and no sanitizer runtime, scripts/binary-hardening-check); the
# package installed with dpkg into a scratch root gives a binary that
# hardening-check finds every protection in, and neither it nor its debug
# file names the directory it was built in.
#
# The check is not blind: a small program (hardening_probe.cpp) built with
# the build's flags passes it, and built with one left out (or turned off,
# where the toolchain gives it by default) or with a sanitizer fails it on
# that protection; lintian names what such a binary lacks in the package;
# and a format string that is not a literal does not compile.
#
# Usage: hardening_test.sh SOURCE_DIR WORK_DIR CXX COMPILE_FLAGS FORTIFY_FLAGS LINK_FLAGS
# (the three lists as cmake/hardening.cmake sets them, space-separated)
# Exit 77 (skipped) when it cannot run here; under CI=true that is a failure.
set -euo pipefail

usage="usage: hardening_test.sh SOURCE_DIR WORK_DIR CXX COMPILE_FLAGS FORTIFY_FLAGS LINK_FLAGS"
src=${1:?$usage}
work=${2:?$usage}
cxx=${3:?$usage}
read -r -a compile_flags <<<"${4:?$usage}"
read -r -a fortify_flags <<<"${5:?$usage}"
read -r -a link_flags <<<"${6:?$usage}"
name=ipset-allowlist-agent
check=$src/scripts/binary-hardening-check

. "$(dirname "$0")/lib.sh"
for tool in hardening-check lintian dpkg-deb cpack make strip; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages devscripts, lintian, dpkg-dev, make, binutils)"
done
[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg --root)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- the probe: every protection, then each one missing -------------------

# Builds the probe with the build's flags, less DROP, plus ADD; stripped, as
# the package's binary is.
probe() {
  local out=$1 drop=$2 add=$3 flags=() f
  for f in -O2 "${compile_flags[@]}" "${fortify_flags[@]}" "${link_flags[@]}"; do
    [[ " $drop " == *" $f "* ]] || flags+=("$f")
  done
  read -r -a extra <<<"$add"
  "$cxx" -std=c++23 "${flags[@]}" "${extra[@]}" "$src/tests/packaging/hardening_probe.cpp" -o "$out" \
    >"$tmp/cc.log" 2>&1 || fail "building the probe ($drop / $add): $(cat "$tmp/cc.log")"
  strip "$out"
}

# case | flags left out | flags added | what the check must say
cases=(
  "stack protector left out|-fstack-protector-strong||lacks: Stack protected: no"
  "fortified calls left out|-D_FORTIFY_SOURCE=2||lacks: Fortify Source functions: no"
  "stack clash probes left out|-fstack-clash-protection||lacks: Stack clash protection: unknown"
  "CET left out|-fcf-protection||Control flow integrity: no"
  "immediate binding left out|-Wl,-z,now||lacks: Immediate binding: no"
  "relocations left writable|-Wl,-z,relro|-Wl,-z,norelro|lacks: Read-only relocations: no"
  "position-dependent|-fPIE -pie|-fno-PIE -no-pie|lacks: Position Independent Executable: no"
  "AddressSanitizer|-D_FORTIFY_SOURCE=2|-fsanitize=address|needs the sanitizer runtime libasan.so"
  "UBSan||-fsanitize=undefined|needs the sanitizer runtime libubsan.so"
  "ThreadSanitizer||-fsanitize=thread|needs the sanitizer runtime libtsan.so"
  "AddressSanitizer linked in|-D_FORTIFY_SOURCE=2|-fsanitize=address -static-libasan|contains a sanitizer runtime: symbols __"
)
probe "$tmp/probe" "" ""
"$check" "$tmp/probe" >"$tmp/out" 2>&1 || fail "the probe with every flag: $(cat "$tmp/out")"
for c in "${cases[@]}"; do
  IFS='|' read -r label drop add want <<<"$c"
  probe "$tmp/weak" "$drop" "$add"
  if "$check" "$tmp/weak" >"$tmp/out" 2>&1; then fail "$label: the check passed: $(cat "$tmp/out")"; fi
  grep -qF -- "$want" "$tmp/out" || fail "$label: want '$want' in: $(cat "$tmp/out")"
done

# -Werror=format-security, which no tool can see in a binary.
printf '#include <cstdio>\nint main(int, char** argv) { std::printf(argv[0]); }\n' >"$tmp/format.cpp"
if "$cxx" -std=c++23 -O2 "${compile_flags[@]}" -c "$tmp/format.cpp" -o "$tmp/format.o" >"$tmp/cc.log" 2>&1; then
  fail "a format string that is not a literal compiled"
fi
grep -qF -- '-Werror=format-security' "$tmp/cc.log" || fail "the format string's error: $(cat "$tmp/cc.log")"

# --- the packages as make package builds them ------------------------------

# A tree of its own, built as a user's `make package` would, with none of
# the caller's make settings. A new tree first holds AddressSanitizer on in
# its cache, as an earlier configure could leave it: make build pins it off.
mkdir -p "$work"
if [ ! -e "$work/release/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$work/release" -DAGENT_TESTS=OFF -DAGENT_SANITIZE=ON >"$work/seed.log" 2>&1 ||
    fail "configuring $work/release: $(cat "$work/seed.log")"
fi
if ! env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u CMAKE_FLAGS \
  make -C "$src" package RELEASE_DIR="$work/release" >"$work/make.log" 2>&1; then
  fail "make package: $(tail -n 60 "$work/make.log")"
fi
grep -qF 'lintian-check: passed' "$work/make.log" || fail "make package ran no lintian check: $(tail -n 20 "$work/make.log")"
grep -qF 'binary-hardening-check: passed' "$work/make.log" ||
  fail "make package ran no hardening check: $(tail -n 20 "$work/make.log")"
deb=$(ls "$work/release/${name}"_*.deb) || fail "make package left no ${name}_*.deb in $work/release"

# Installed where dpkg puts it.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null -i "$deb" >"$tmp/dpkg" 2>&1 ||
  fail "dpkg -i: $(cat "$tmp/dpkg")"
bin=$root/usr/sbin/$name
"$check" "$bin" >"$tmp/installed" 2>&1 || fail "the installed binary: $(cat "$tmp/installed")"
# Every line of hardening-check's, answered yes by it or by the instructions.
for line in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
  "Read-only relocations" "Immediate binding" "Stack clash protection" "Control flow integrity"; do
  grep -qE "^ $line(, from the instructions)?: yes" "$tmp/installed" || fail "no '$line: yes' in: $(cat "$tmp/installed")"
done

# Source paths relative to the project (./src/...), in the binary and in its
# debug file, never the directory it was built in.
ddeb=$(ls "$work/release/${name}"-dbgsym_*.ddeb) || fail "make package left no ${name}-dbgsym_*.ddeb"
dpkg-deb -x "$ddeb" "$tmp/dbgsym"
debug_file=$(find "$tmp/dbgsym/usr/lib/debug" -name '*.debug')
grep -qaF './src/routes.cpp' "$debug_file" || fail "the debug file names no ./src/routes.cpp"
for f in "$bin" "$debug_file"; do
  if grep -qaF "$src/" "$f"; then fail "$(basename "$f") names the source directory $src"; fi
done

# lintian sees an unhardened binary in the same package.
probe "$tmp/weak" "-D_FORTIFY_SOURCE=2 -Wl,-z,now" ""
dpkg-deb --raw-extract "$deb" "$tmp/tree"
cp "$tmp/weak" "$tmp/tree/usr/sbin/$name"
dpkg-deb --root-owner-group --build "$tmp/tree" "$tmp/weak.deb" >/dev/null
if "$src/scripts/lintian-check" --hardened "$tmp/weak.deb" >"$tmp/out" 2>&1; then
  fail "lintian-check passed a binary without fortified calls and immediate binding: $(cat "$tmp/out")"
fi
for tag in hardening-no-bindnow hardening-no-fortify-functions; do
  grep -qF "$tag" "$tmp/out" || fail "lintian did not name $tag: $(cat "$tmp/out")"
done

echo "PASS: make package's binary is hardened, and the check fails ${#cases[@]} weakened builds and lintian two"
