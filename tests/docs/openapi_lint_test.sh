#!/usr/bin/env bash
# docs/openapi.yaml through Redocly's linter (tools/openapi: the version
# pinned there, installed by scripts/install-deps), with the strict rule set
# of tools/openapi/redocly.yaml, and with no network where a namespace of
# its own can be had: the lint needs none. Exit status 77 means skipped (the
# linter is not installed); under CI=true that fails instead.
set -euo pipefail
root=${1:?usage: openapi_lint_test.sh SOURCE_DIR}
redocly=$root/tools/openapi/node_modules/.bin/redocly
if [ ! -x "$redocly" ]; then
  echo "openapi_lint_test: $redocly is not installed: run scripts/install-deps" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
lint=("$redocly" lint --config "$root/tools/openapi/redocly.yaml" --format=codeframe "$root/docs/openapi.yaml")
if unshare --net true 2>/dev/null; then
  exec unshare --net -- "${lint[@]}"
fi
exec "${lint[@]}"
