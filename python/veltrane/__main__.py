"""The command line of ``python -m veltrane``, as Veltrane Helper calls it."""

import sys

from . import actions

USAGE = (
    "What a helper calls:\n"
    "\n"
    "    python -m veltrane manifest <folder>      the actions a folder declares\n"
    "    python -m veltrane run <file> <action>    one action, for the job on stdin\n"
)


def main(argv):
    """Runs one command and answers its exit code."""
    if len(argv) == 2 and argv[0] == "manifest":
        return actions.manifest_command(argv[1])
    if len(argv) == 3 and argv[0] == "run":
        return actions.run_command(argv[1], argv[2])
    sys.stderr.write(USAGE)
    sys.stderr.flush()
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
