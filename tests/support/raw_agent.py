#!/usr/bin/env python3
"""A raw scripted agent for what an SDK-built agent never sends: broken lines, odd ids, bad UTF-8,
huge lines, a standard output closed while the process lives on.

    python3 raw_agent.py SCRIPT.json [JOURNAL]

The script is a JSON array of steps, run in order:

    {"write": TEXT}          write TEXT as it stands (UTF-8), adding nothing
    {"write_hex": HEX}       write these bytes (for invalid UTF-8)
    {"write_line": VALUE}    write VALUE as compact JSON and a line feed (key order kept)
    {"repeat": TEXT, "times": N}   write TEXT N times (long lines)
    {"burst": MESSAGE, "times": N, "first_id": K}   write MESSAGE N times as JSON lines in one
                             write, its "id" K, K+1, ... (K defaults to 1): a flood of requests
    {"read": N}              read N lines from standard input (journaled as they come)
    {"answer": RESULT}       read one line; when it is a request, answer it with RESULT using its id
    {"sleep_ms": N}          wait
    {"close_stdout": true}   close standard output, stay alive
    {"close_stdin": true}    close standard input (the host's writes then fail), stay alive
    {"wait_stdin_eof": true} read (journaling) until standard input ends
    {"serve": {METHOD: RESULT, ...}, "until": METHOD}   read lines, answering each request with the
                             result given for its method ({} when none; other lines are only read),
                             until a request of method `until`, which is held unanswered
    {"answer_held": RESULT}  answer the request that "serve" held with RESULT
    {"exit": CODE}           exit now

After the last step the agent reads standard input to its end and exits 0. Every line read is
appended to JOURNAL as it arrived (without its line feed).
"""
import json
import os
import sys
import time

script = json.load(open(sys.argv[1], encoding="utf-8"))
journal_path = sys.argv[2] if len(sys.argv) > 2 else None
stdin = sys.stdin.buffer
out = os.fdopen(os.dup(1), "wb", buffering=0)
os.close(1)


def journal(line):
    if journal_path:
        with open(journal_path, "ab") as f:
            f.write(line + b"\n")


def read_line():
    line = stdin.readline()
    if not line:
        return None
    line = line.rstrip(b"\n")
    journal(line)
    return line


def write(data):
    if out.closed:
        return
    try:
        out.write(data)
    except BrokenPipeError:
        pass


held = None
for step in script:
    if "write" in step:
        write(step["write"].encode("utf-8"))
    elif "write_hex" in step:
        write(bytes.fromhex(step["write_hex"]))
    elif "write_line" in step:
        write(json.dumps(step["write_line"], separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n")
    elif "repeat" in step:
        write(step["repeat"].encode("utf-8") * int(step["times"]))
    elif "burst" in step:
        first = int(step.get("first_id", 1))
        lines = []
        for n in range(int(step["times"])):
            message = dict(step["burst"])
            message["id"] = first + n
            lines.append(json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n")
        write(b"".join(lines))
    elif "read" in step:
        for _ in range(int(step["read"])):
            if read_line() is None:
                break
    elif "answer" in step:
        line = read_line()
        if line is not None:
            request = json.loads(line)
            reply = {"jsonrpc": "2.0", "id": request.get("id"), "result": step["answer"]}
            write(json.dumps(reply, separators=(",", ":")).encode("utf-8") + b"\n")
    elif "sleep_ms" in step:
        time.sleep(step["sleep_ms"] / 1000.0)
    elif step.get("close_stdout"):
        out.close()
    elif step.get("close_stdin"):
        stdin.close()
        try:
            os.close(0)
        except OSError:
            pass
    elif step.get("wait_stdin_eof"):
        while read_line() is not None:
            pass
    elif "exit" in step:
        os._exit(int(step["exit"]))
    elif "serve" in step:
        while True:
            line = read_line()
            if line is None:
                break
            try:
                request = json.loads(line)
            except ValueError:
                continue
            if not isinstance(request, dict) or "id" not in request or "method" not in request:
                continue
            if request["method"] == step.get("until"):
                held = request
                break
            reply = {"jsonrpc": "2.0", "id": request["id"], "result": step["serve"].get(request["method"], {})}
            write(json.dumps(reply, separators=(",", ":")).encode("utf-8") + b"\n")
    elif "answer_held" in step:
        if held is not None:
            reply = {"jsonrpc": "2.0", "id": held.get("id"), "result": step["answer_held"]}
            write(json.dumps(reply, separators=(",", ":")).encode("utf-8") + b"\n")

if stdin.closed:
    while True:
        time.sleep(3600)
while read_line() is not None:
    pass
