#!/usr/bin/env bash
# What only the tests need beyond the Debian packages: the npm packages of the fake agent, pinned
# by its lock file, and the Go modules of the test backend. Quiet when everything is in place.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# minisign signs the builds that the self-update tests install (run as root, or through sudo).
if ! command -v minisign >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends minisign >/dev/null
fi
for dir in "$here"/tests/support/*/; do
  if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --silent --no-audit --no-fund >/dev/null)
  fi
done
# The Go modules of the PocketBase test backend (and, with an old Go, the newer toolchain it needs).
bash "$here/tests/backend/build.sh" --download
