#!/usr/bin/env bash
# The agent host's folders depend one way: host/ wires the others together at start, and no file
# of agent-host/src outside host/ includes a host/ header. Prints each include that breaks this.
set -euo pipefail
cd "$(dirname "$0")/.."
found=$(grep -rnE --include='*.cpp' --include='*.hpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(agent-host/src/)?host/' \
  agent-host/src | grep -v '^agent-host/src/host/' || true)
if [ -n "$found" ]; then
  echo "agent-host/src: only host/ may include host/ headers:" >&2
  echo "$found" >&2
  exit 1
fi
echo "layout: no file of agent-host/src outside host/ includes a host/ header"
