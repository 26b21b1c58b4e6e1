#!/usr/bin/env bash
# Builds the Release bench tree, runs every benchmark in its quick form (or the ones named) and
# prints one table: benchmark, figure, mark, whether the figure holds its mark. The marks are the
# ones the README's benchmark section states; a figure without one is shown for comparison only.
#
#   scripts/bench.sh                 every benchmark
#   scripts/bench.sh run_bench ...   the programs named (bench/NAME.cpp); NAME:REGEX runs only the
#                                    benchmarks of NAME that match REGEX (Google Benchmark's filter)
#
# Not part of ./test.sh or CI: timings on a shared machine are noisy. Run it before and after a
# change that touches a measured road, on a quiet machine, and compare the two tables.
#
# Environment:
#   BENCH_BUILD     the Release tree (default: build/bench of this checkout). An existing tree of
#                   another checkout runs that checkout's code: its sources are the ones its
#                   CMakeCache.txt names, and its peers are looked for there.
#   BENCH_SOURCE    the sources to configure a new tree from (default: this checkout).
#   BENCH_NO_BUILD  1: build nothing, run what the tree holds.
#   BENCH_JOBS      parallel build jobs (default 2).
#   BENCH_OUT       where each program's output is kept (default: a new folder under /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$here/build/bench}
build=$(mkdir -p "$build" && cd "$build" && pwd)

# The sources of the tree: those it was configured from, else the ones to configure it from.
source_dir=${BENCH_SOURCE:-$here}
if [ -f "$build/CMakeCache.txt" ]; then
  configured=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  [ -n "$configured" ] && source_dir=$configured
fi
source_dir=$(cd "$source_dir" && pwd)

all_programs=()
for file in "$source_dir"/bench/*_bench.cpp; do all_programs+=("$(basename "$file" .cpp)"); done

# The programs to run, each with its filter (empty: all of its benchmarks).
programs=()
declare -A filters=()
if [ $# -eq 0 ]; then
  programs=("${all_programs[@]}")
else
  for arg in "$@"; do
    name=${arg%%:*}
    if [ ! -f "$source_dir/bench/$name.cpp" ]; then
      echo "bench.sh: no benchmark $name (there are: ${all_programs[*]})" >&2
      exit 2
    fi
    programs+=("$name")
    [ "$arg" != "$name" ] && filters[$name]=${arg#*:}
  done
fi

# What each program needs besides itself.
needs_helper=" run_bench answer_limit_bench message_to_prompt_bench host_load_bench hostile_backend_bench "
needs_backend=" chat_sync_bench host_idle_bench message_to_prompt_bench host_load_bench hostile_backend_bench "
needs_agent=" adapter_start_bench message_to_prompt_bench host_load_bench hostile_backend_bench "
needs_npm=" walk_directory_bench "
wants() { [[ $1 == *" $2 "* ]]; }

sdk="$source_dir/tests/support/fake-agent/node_modules/@agentclientprotocol/sdk"
# The npm and Go peers of the tests, set up only when one that a chosen program needs is missing
# (quiet and quick when everything is there).
missing_peers=0
for program in "${programs[@]}"; do
  if wants "$needs_agent" "$program" && [ ! -d "$sdk" ]; then missing_peers=1; fi
done
if [ "$missing_peers" = 1 ]; then
  echo "bench.sh: setting up the test peers (scripts/setup-test-deps.sh)" >&2
  bash "$source_dir/scripts/setup-test-deps.sh"
fi

# The Release tree and the programs with the helper and the test backend they drive.
if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  if [ "$build_type" != Release ]; then
    echo "bench.sh: $build is a $build_type tree; benchmarks need a Release one" >&2
    exit 2
  fi
  targets=("${programs[@]}")
  for program in "${programs[@]}"; do
    wants "$needs_helper" "$program" && targets+=(veltrane-helper)
    wants "$needs_backend" "$program" && targets+=(veltrane_testbackend)
  done
  mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sort -u)
  echo "bench.sh: building ${targets[*]} in $build" >&2
  cmake --build "$build" -j"${BENCH_JOBS:-2}" --target "${targets[@]}" >/dev/null
fi

out=${BENCH_OUT:-$(mktemp -d /tmp/veltrane-bench.XXXXXX)}
mkdir -p "$out"
echo "bench.sh: the programs' output goes to $out" >&2

# Why a program cannot run here, and what to run so that it can; empty when it can.
missing_peer() {
  local program=$1
  [ -x "$build/$program" ] || { echo "not built: cmake --build $build --target $program"; return; }
  if wants "$needs_helper" "$program" && [ ! -x "$build/veltrane-helper" ]; then
    echo "the helper is not built: cmake --build $build --target veltrane-helper"
    return
  fi
  if wants "$needs_backend" "$program" && [ ! -x "$build/tests/backend/testbackend" ]; then
    echo "the test backend is not built: cmake --build $build --target veltrane_testbackend"
    return
  fi
  if wants "$needs_agent" "$program"; then
    if ! command -v node >/dev/null 2>&1; then
      echo "no node on PATH: run $source_dir/scripts/setup.sh"
      return
    fi
    if [ ! -d "$sdk" ]; then
      echo "the fake agent's ACP SDK is missing: run $source_dir/scripts/setup-test-deps.sh"
      return
    fi
  fi
  if wants "$needs_npm" "$program" && ! command -v npm >/dev/null 2>&1; then
    echo "no npm on PATH (it installs the Codex adapter once): run $source_dir/scripts/setup.sh"
  fi
}

failed=0
for program in "${programs[@]}"; do
  why=$(missing_peer "$program")
  if [ -n "$why" ]; then
    echo "$why" >"$out/$program.missing"
    echo "bench.sh: $program cannot run: $why" >&2
    failed=1
    continue
  fi
  echo "bench.sh: running $program" >&2
  status=0
  if [ "$program" = host_load_bench ]; then
    # The full run takes about eight minutes; the quick form holds 1 and 4 chats.
    "$build/$program" --quick >"$out/$program.txt" 2>"$out/$program.err" || status=$?
  elif [ "$program" = hostile_backend_bench ]; then
    # One phase per attack, 30 s each; NAME:REGEX runs the phases whose names match.
    phases=()
    if [ -n "${filters[$program]:-}" ]; then
      mapfile -t phases < <(printf '%s\n' rest slow-subscribe endless-line endless-lines close flood | grep -E -- "${filters[$program]}" || true)
    fi
    "$build/$program" "${phases[@]}" >"$out/$program.txt" 2>"$out/$program.err" || status=$?
  else
    args=(--benchmark_out="$out/$program.json" --benchmark_out_format=json)
    [ -n "${filters[$program]:-}" ] && args+=(--benchmark_filter="${filters[$program]}")
    "$build/$program" "${args[@]}" >"$out/$program.txt" 2>"$out/$program.err" || status=$?
  fi
  if [ "$status" != 0 ]; then
    echo "bench.sh: $program ended with $status; its output: $out/$program.txt, $out/$program.err" >&2
    echo "ended with $status (see $out/$program.err)" >"$out/$program.failed"
    failed=1
  fi
done

# The table, also kept as Markdown in $out/table.md.
python3 - "$out" "${programs[@]}" <<'PY' || failed=1
import json, os, re, sys

out, programs = sys.argv[1], sys.argv[2:]

# The marks the README states: program, benchmark (a regular expression on its name), figure,
# comparison, value. A figure's mark may name another figure of the same benchmark.
MARKS = [
    ("run_bench", r"^BM_JobStart", "median_ms", "<=", 20),
    ("acp_reader_bench", r"^BM_AcpReaderLoop", "lines/s", ">=", 500_000),
    ("acp_reader_bench", r"^BM_AcpReaderFastAdapter", "MB/s", ">=", 200),
    ("answer_limit_bench", r".", "polls_in_10s", "<=", 11),
    ("answer_limit_bench", r".", "job_done_after", "==", 1),
    ("chat_sync_bench", r".", "updates", "<=", "rounds_allowed"),
    ("chat_sync_bench", r".", "max_creates_5_2s", "<=", 15),
    ("chat_sync_bench", r".", "content_equal", "==", 1),
    ("host_load_bench", r"^idle heartbeat", "ms per write", "<=", 0.5),
    # 300 MB and 64 MB, in MiB.
    ("turn_updates_bench", r"^BM_LongAnswer", "peak_rss_MiB", "<=", 286),
    ("turn_updates_bench", r"^BM_LongAnswer", "after_turn_over_start_MiB", "<=", 61),
    ("turn_updates_bench", r"^BM_ToolCallFlood", "settle_s", "<=", 60),
    ("turn_updates_bench", r"^BM_ToolCallFlood", "peak_rss_MiB", "<=", 286),
]
# Counters that describe the input rather than measure anything, or repeat another figure.
DESCRIPTIVE = {"line bytes", "answer bytes", "files", "diff_MB", "MiB", "rounds_allowed", "messages", "cpu_percent",
               "after_turn_wait_s"}
STANDARD = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
            "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
            "aggregate_name", "aggregate_unit", "label", "error_occurred", "error_message",
            "bytes_per_second", "items_per_second"}


def number(value):
    if isinstance(value, str):
        return value
    if value == 0 or abs(value) >= 100 or float(value).is_integer():
        return f"{value:,.0f}"
    return f"{value:.3g}" if abs(value) < 1 else f"{value:.1f}"


def google_rows(program, path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    aggregated = {r["run_name"] for r in runs if r.get("run_type") == "aggregate"}
    rows = []
    for r in runs:
        if r.get("run_type") == "aggregate":
            if r.get("aggregate_name") != "median":
                continue
            name = r["run_name"] + " (median)"
        elif r.get("run_name", r["name"]) in aggregated:
            continue
        else:
            name = r["name"]
        if r.get("error_occurred"):
            rows.append((program, name, {"error": r.get("error_message", "")}))
            continue
        figures = {}
        if "bytes_per_second" in r:
            figures["MB/s"] = r["bytes_per_second"] / 1e6
        if "items_per_second" in r:
            figures["items/s"] = r["items_per_second"]
        for key, value in r.items():
            if key not in STANDARD and key not in DESCRIPTIVE and isinstance(value, (int, float)):
                figures[key] = value
        if not figures:
            figures["time " + r.get("time_unit", "ns")] = r["real_time"]
        if "rounds_allowed" in r:
            figures["rounds_allowed"] = r["rounds_allowed"]
        rows.append((program, name, figures))
    return rows


def host_load_rows(program, path):
    rows, empty, held = [], None, None
    with open(path) as f:
        for line in f:
            m = re.match(r"empty host: rss ([\d.]+) MiB, idle CPU ([\d.]+) ms per minute, ([\d.]+) backend writes", line)
            if m:
                empty = (float(m[2]), float(m[3]))
                rows.append((program, "empty host", {"rss_MiB": float(m[1]), "idle CPU ms/min": float(m[2])}))
            m = re.match(r"\s*(\d+)\s+(\d+)\s+([\d.]+)\s+(\S+)\s+(\d+)\s+(\S+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+(\S+)\s*$", line)
            if m:
                figures = {"rss_MiB": float(m[3]), "p50_ms": float(m[8]), "p95_ms": float(m[9])}
                if m[6] != "-":
                    figures["cpu ms per 1k updates"] = float(m[6])
                rows.append((program, f"N={m[1]} K={m[2]}", figures))
            m = re.match(r"memory growth from (\d+) to (\d+) held chats: ([\d.-]+) KiB", line)
            if m:
                rows.append((program, f"growth {m[1]} to {m[2]} chats", {"KiB per held chat": float(m[3])}))
            m = re.match(r"held (\d+) chats, every turn ended: rss ([\d.]+) MiB, idle CPU ([\d.]+) ms per minute.*?([\d.]+) backend writes", line)
            if m:
                held = (float(m[3]), float(m[4]))
                rows.append((program, f"held {m[1]} chats", {"rss_MiB": float(m[2]), "idle CPU ms/min": float(m[3])}))
    if empty and held:
        # What each heartbeat write adds to the idle host's CPU (the quick form's windows are short).
        writes = held[1] - empty[1]
        figure = (held[0] - empty[0]) / writes if writes > 0 else "no writes"
        rows.append((program, "idle heartbeat", {"ms per write": figure}))
    return rows


def hostile_backend_rows(program, path):
    # One line per phase: name, peak and final resident MiB, scripted MiB handed over, streams
    # opened, requests per second, log lines, chats answered, then each chat's wait.
    rows = []
    with open(path) as f:
        for line in f:
            m = re.match(r"(\S+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)\s+([\d.]+)\s+(\d+)\s+(\d+)\s*(.*)$", line)
            if not m or m[1] == "phase":
                continue
            figures = {"peak_MiB": float(m[2]), "rss_MiB": float(m[3]), "sent_MiB": float(m[4]),
                       "streams": int(m[5]), "req/s": float(m[6]), "chats answered": int(m[8])}
            waits = [float(w) for w in m[9].split() if w != "-"]
            if waits:
                figures["slowest answer s"] = max(waits)
            rows.append((program, m[1], figures))
    return rows


def verdict(program, name, key, figures):
    for m_program, pattern, m_key, op, value in MARKS:
        if m_program != program or m_key != key or not re.search(pattern, name):
            continue
        figure = figures[key]
        if isinstance(value, str):
            mark_text, value = f"{op} {value}", figures.get(value)
        else:
            mark_text = f"{op} {number(value)}"
        if isinstance(figure, str) or value is None:
            return mark_text, "-"
        holds = {"<=": figure <= value, ">=": figure >= value, "==": figure == value}[op]
        return mark_text, "yes" if holds else "NO"
    return "-", ""


table = []
for program in programs:
    base = os.path.join(out, program)
    if os.path.exists(base + ".missing"):
        table.append((program, "-", "cannot run: " + open(base + ".missing").read().strip(), "", "NO"))
        continue
    if os.path.exists(base + ".failed"):
        table.append((program, "-", open(base + ".failed").read().strip(), "", "NO"))
    try:
        if program == "host_load_bench":
            rows = host_load_rows(program, base + ".txt")
        elif program == "hostile_backend_bench":
            rows = hostile_backend_rows(program, base + ".txt")
        else:
            rows = google_rows(program, base + ".json")
    except (OSError, ValueError, KeyError) as error:
        if not os.path.exists(base + ".failed"):
            table.append((program, "-", f"no figures: {error}", "", "NO"))
        continue
    for program_name, name, figures in rows:
        if "error" in figures:
            table.append((program_name, name, "error: " + figures["error"], "", "NO"))
            continue
        for key, figure in figures.items():
            if key == "rounds_allowed":
                continue
            mark, holds = verdict(program_name, name, key, figures)
            table.append((program_name, name, f"{key} {number(figure)}", mark, holds))

header = ("program", "benchmark", "figure", "mark", "holds")
widths = [max(len(str(row[i])) for row in [header] + table) for i in range(5)]
for row in [header] + table:
    print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
with open(os.path.join(out, "table.md"), "w") as f:
    f.write("| " + " | ".join(header) + " |\n|" + "---|" * 5 + "\n")
    for row in table:
        f.write("| " + " | ".join(str(cell) for cell in row) + " |\n")
sys.exit(1 if any(row[4] == "NO" for row in table) else 0)
PY
exit "$failed"
