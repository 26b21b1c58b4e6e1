#!/usr/bin/env bash
# The helper's main job on one computer: a local workspace, a fresh helper home paired with it,
# `veltrane-helper run`, and the two sample jobs (one done, one failed), then everything stopped
# and the home removed. Exit code 0 when both jobs ended as the samples do.
#
#   try.sh HELPER LOCAL_WORKSPACE [RECORD]
#
# HELPER and LOCAL_WORKSPACE are the built programs; RECORD, when given, is where the local
# workspace writes what it saw of the jobs when it stops.
set -uo pipefail
if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "Usage: $0 HELPER LOCAL_WORKSPACE [RECORD]" >&2
  exit 2
fi
helper=$1
workspace=$2
record=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
unset VELTRANE_HELPER_HOME VELTRANE_HELPER_SERVICE

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veltrane-try.XXXXXX")
home=$scratch/home
state=$scratch/workspace.json
workspace_pid=
helper_pid=
job_pids=()

# Stops what is still running (the helper first, so it reports to a workspace that still
# answers), waits for it and its output, and removes the scratch folder.
finish() {
  local code=$1
  trap - EXIT INT TERM
  for pid in "${job_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  [[ -n $helper_pid ]] && kill -INT "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
  [[ -n $workspace_pid ]] && kill -INT "$workspace_pid" 2>/dev/null && wait "$workspace_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$scratch"
  exit "$code"
}
trap 'finish 1' EXIT
trap 'finish 130' INT
trap 'finish 143' TERM

# Each program's lines, marked with where they come from.
label() { sed -u "s/^/$1 | /"; }

json_member() {
  python3 -c 'import json, sys
try:
    print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))
except (OSError, ValueError):
    pass' "$1" "$2"
}

# Waits up to a minute for `test` (a command) to hold while process `pid` lives.
wait_until() {
  local pid=$1; shift
  for _ in $(seq 600); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

workspace_args=(--port 0 --state "$state")
[[ -n $record ]] && workspace_args+=(--record "$record")
"$workspace" "${workspace_args[@]}" > >(label workspace) 2>&1 &
workspace_pid=$!
address_known() { [[ -n $(json_member "$state" address) ]]; }
if ! wait_until "$workspace_pid" address_known; then
  echo "The local workspace did not start." >&2
  finish 1
fi
address=$(json_member "$state" address)

if ! "$helper" --home "$home" pair "$address" --no-browser --no-run > >(label helper) 2>&1; then
  echo "Pairing failed." >&2
  finish 1
fi
# The sample actions become this workspace's actions folder (the "actions" setting of its
# config.json, which the helper reads at every scan).
configs=("$home"/workspaces/*/config.json)
python3 -c 'import json, sys
path, actions = sys.argv[1], sys.argv[2]
config = json.load(open(path))
config["actions"] = actions
open(path, "w").write(json.dumps(config, indent=2) + "\n")' "${configs[0]}" "$here/actions" || finish 1

"$helper" --home "$home" run > >(label helper) 2>&1 &
helper_pid=$!
status_file=$(dirname "${configs[0]}")/status.json
online() { [[ $(json_member "$status_file" state) == online ]]; }
if ! wait_until "$helper_pid" online; then
  echo "The helper did not come online." >&2
  finish 1
fi

"$workspace" job --state "$state" --timeout 120 count_words \
  '{"text": "the helper takes a job and the helper reports the job"}' > >(label count_words) 2>&1 &
job_pids+=($!)
"$workspace" job --state "$state" --timeout 120 publish_shot '{"shot": "sh040"}' > >(label publish_shot) 2>&1 &
job_pids+=($!)
wait "${job_pids[0]}"; first=$?
wait "${job_pids[1]}"; second=$?
job_pids=()

if [[ $first -eq 0 && $second -eq 3 ]]; then
  echo "Both sample jobs ended as expected: the first done with its outputs, the second failed with its message."
  finish 0
fi
echo "The sample jobs did not end as expected (exit codes $first and $second; 0 and 3 were expected)." >&2
finish 1
