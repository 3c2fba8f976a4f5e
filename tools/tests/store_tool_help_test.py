#!/usr/bin/env python3
"""movra_store_tool --help prints its usage and succeeds; a wrong command is refused.

usage: store_tool_help_test.py STORE_TOOL
Passes when `--help` and `-h` exit 0 with the usage on standard output and
nothing on standard error, and an unknown command or none exits 2 with the
reason and the usage on standard error.
"""

import subprocess
import sys

USAGE = "usage: movra_store_tool "

# (arguments, exit status, standard output starts with, standard error starts with)
CASES = [
    (["--help"], 0, USAGE, ""),
    (["-h"], 0, USAGE, ""),
    (["--home", "/nonexistent", "--help"], 0, USAGE, ""),
    (["frobnicate"], 2, "", "movra_store_tool: unknown command\n" + USAGE),
    ([], 2, "", "movra_store_tool: no command\n" + USAGE),
]


def main():
    tool = sys.argv[1]
    failures = 0
    for arguments, status, out, err in CASES:
        run = subprocess.run([tool, *arguments], capture_output=True, text=True, timeout=60)
        good = (run.returncode == status and run.stdout.startswith(out) and run.stderr.startswith(err)
                and (out == "" or run.stderr == "") and (err == "" or run.stdout == ""))
        if not good:
            failures += 1
            print(f"store_tool_help_test: {arguments} exited {run.returncode} (wanted {status})\n"
                  f"  stdout: {run.stdout!r}\n  stderr: {run.stderr!r}")
    if failures == 0:
        print("store_tool_help_test: --help prints the usage and exits 0; wrong commands are refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
