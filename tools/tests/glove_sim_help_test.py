#!/usr/bin/env python3
"""A simulator's --help is what the README shows, and a wrong option is refused.

usage: glove_sim_help_test.py SIMULATOR README.md
Passes when `SIMULATOR --help` (glove_sim or receiver_sim) exits 0 and
prints exactly the README's ```text block that begins with its usage line,
and `SIMULATOR --no-such` exits 2 with the usage on standard error.
"""

import difflib
import os
import re
import subprocess
import sys


def main():
    sim, readme_path = sys.argv[1], sys.argv[2]
    name = os.path.basename(sim)
    shown = subprocess.run([sim, "--help"], capture_output=True, text=True, timeout=60)
    if shown.returncode != 0:
        print(f"{name}_help_test: --help exited {shown.returncode}: {shown.stderr}")
        return 1
    readme = open(readme_path, encoding="utf-8").read()
    blocks = [b for b in re.findall(r"^```text\n(.*?)^```$", readme, re.M | re.S)
              if b.startswith(f"usage: {name} ")]
    if shown.stdout not in blocks:
        block = blocks[0] if blocks else ""
        sys.stdout.writelines(difflib.unified_diff(block.splitlines(True), shown.stdout.splitlines(True),
                                                   "README.md", f"{name} --help"))
        print(f"{name}_help_test: the README does not show {name} --help as it prints (above)")
        return 1
    refused = subprocess.run([sim, "--no-such"], capture_output=True, text=True, timeout=60)
    if refused.returncode != 2 or not refused.stderr.startswith(f"usage: {name} "):
        print(f"{name}_help_test: --no-such exited {refused.returncode}: {refused.stderr}")
        return 1
    print(f"{name}_help_test: --help prints what the README shows; a wrong option is refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
