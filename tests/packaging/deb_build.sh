#!/usr/bin/env bash
# Builds the Debian packages of a build tree as `make package` does (CPack,
# DEB) into OUT_DIR, afresh, for the packaging tests that check them.
#
# Usage: deb_build.sh BUILD_DIR OUT_DIR
# Exit 77 (skipped) without dpkg-dev or file; under CI=true that is a failure.
set -euo pipefail

build=${1:?usage: deb_build.sh BUILD_DIR OUT_DIR}
out=${2:?usage: deb_build.sh BUILD_DIR OUT_DIR}

for tool in cpack dpkg-deb dpkg-shlibdeps file objcopy; do
  if ! command -v "$tool" >/dev/null; then
    if [ "${CI:-}" = true ]; then
      echo "FAIL: $tool is not installed (packages dpkg-dev, file, binutils)" >&2
      exit 1
    fi
    echo "SKIP: $tool is not installed (packages dpkg-dev, file, binutils)"
    exit 77
  fi
done

rm -rf "$out"
mkdir -p "$out"
# The agent and its compressed pages are built by the test build already.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  echo "FAIL: cpack: $(cat "$out/cpack.log")" >&2
  exit 1
}
rm -rf "$out/_CPack_Packages"
ls "$out"
