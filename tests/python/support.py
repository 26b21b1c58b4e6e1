"""Paths and helpers shared by the package's tests."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
PACKAGE_ROOT = os.path.join(SOURCE, "python")
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "actions")

if PACKAGE_ROOT not in sys.path:
    sys.path.insert(0, PACKAGE_ROOT)


def child_env(**extra):
    """The environment of a package command: no VELTRANE_* variables of this
    process, the package on PYTHONPATH, no compiled files."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELTRANE_")}
    env["PYTHONPATH"] = PACKAGE_ROOT
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def run_package(args, stdin=b"", cwd=None, **extra_env):
    """Runs `python -m veltrane` with `args`; answers (exit code, answer lines
    as JSON, stdout text, stderr text)."""
    done = subprocess.run(
        [sys.executable, "-m", "veltrane"] + list(args), input=stdin, cwd=cwd,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(**extra_env), timeout=60)
    out = done.stdout.decode("utf-8")
    lines = [json.loads(line) for line in out.splitlines() if line.strip()]
    return done.returncode, lines, out, done.stderr.decode("utf-8")
