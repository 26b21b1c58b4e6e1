#!/usr/bin/env bash
# Sets up this machine and builds the helper. With arguments, runs the helper with them. Without,
# shows its main job on this computer: a local workspace, a fresh helper paired with it, and two
# sample jobs run from start to end (see tools/local-workspace/try.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF >/dev/null
targets=(veltrane-helper)
if [[ $# -eq 0 ]]; then
  targets+=(local-workspace)
  echo "Building the helper and the local workspace (the first build takes a few minutes)..."
fi
log=$(cmake --build "$here/build/release" --target "${targets[@]}" 2>&1) || { printf '%s\n' "$log" >&2; exit 1; }
if [[ $# -eq 0 ]]; then
  exec "$here/tools/local-workspace/try.sh" "$here/build/release/veltrane-helper" "$here/build/release/local-workspace"
fi
exec "$here/build/release/veltrane-helper" "$@"
