# What the packaging checks share; each sources it first.

# Fails the check with a reason.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Skips the check (exit 77: CTest's skip) for a reason outside the tree: not
# root, a tool missing. CI must run every check, so under CI=true it fails.
skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL (CI must run this): $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
