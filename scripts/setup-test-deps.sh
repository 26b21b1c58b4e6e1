#!/usr/bin/env bash
# What only the tests need beyond the Debian packages: the npm packages of the fake agent, pinned
# by its lock file, and the Go modules of the test backend. Quiet when everything is in place.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$here"/tests/support/*/; do
  if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --silent --no-audit --no-fund >/dev/null)
  fi
done
# The Go modules of the PocketBase test backend (and, with an old Go, the newer toolchain it needs).
bash "$here/tests/backend/build.sh" --download
