#!/usr/bin/env bash
# Sets up this machine, builds the helper and runs it with the given arguments.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF >/dev/null
log=$(cmake --build "$here/build/release" --target veltrane-helper 2>&1) || { printf '%s\n' "$log" >&2; exit 1; }
exec "$here/build/release/veltrane-helper" "$@"
