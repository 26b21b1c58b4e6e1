#!/usr/bin/env bash
# Builds the test backend: build.sh OUTPUT. With --download, only fetches its modules. GO names
# the Go to start from (default: /usr/local/go, then the one on PATH).
#
# PocketBase needs a newer Go than Debian 12 ships (1.19). Any Go from 1.21 on fetches the newer
# toolchain itself through the module proxy (GOTOOLCHAIN=auto); with an older Go we fetch that
# toolchain as the module it is published as and use it directly.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export GOFLAGS=-mod=mod GOTOOLCHAIN=auto
# Go keeps its module and build caches under the home folder.
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME
fi
wanted=$(sed -n 's/^go \([0-9.]*\)$/\1/p' "$here/go.mod")

find_go() {
  local candidate
  for candidate in "${GO:-}" /usr/local/go/bin/go "$(command -v go 2>/dev/null || true)" /usr/lib/go/bin/go; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  echo "build.sh: no Go found; scripts/setup.sh installs it" >&2
  exit 1
}

# Whether this Go can switch toolchains on its own (1.21 or later).
switches_toolchains() {
  local minor
  minor=$("$1" env GOVERSION 2>/dev/null | sed -n 's/^go1\.\([0-9]*\).*/\1/p')
  [ -n "$minor" ] && [ "$minor" -ge 21 ]
}

go=$(find_go)
if ! switches_toolchains "$go"; then
  module="golang.org/toolchain@v0.0.1-go${wanted}.linux-$(dpkg --print-architecture 2>/dev/null || echo amd64)"
  dir=$(cd /tmp && "$go" mod download -json "$module" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
  # Module archives keep no file modes.
  chmod -R u+x "$dir/bin" "$dir/pkg/tool" 2>/dev/null || true
  go="$dir/bin/go"
fi

cd "$here"
if [ "${1:-}" = "--download" ]; then
  "$go" mod download
else
  "$go" build -trimpath -o "$1" .
fi
