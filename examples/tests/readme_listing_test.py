#!/usr/bin/env python3
"""The README shows example programs whole: each listing must be its file.

usage: readme_listing_test.py README.md PROGRAM.c...
Passes when, for every program, the README holds a fenced C block whose text
is exactly the file's; otherwise prints how the block that looks most like a
program differs from it.
"""

import difflib
import re
import sys


def main():
    readme_path, program_paths = sys.argv[1], sys.argv[2:]
    readme = open(readme_path, encoding="utf-8").read()
    blocks = re.findall(r"^```c\n(.*?)^```$", readme, re.M | re.S)
    if not blocks:
        print(f"readme_listing_test: {readme_path} has no C listing")
        return 1
    failures = 0
    for program_path in program_paths:
        program = open(program_path, encoding="utf-8").read()
        if program in blocks:
            print(f"readme_listing_test: the README shows {program_path} as it is")
            continue
        # The block that looks most like the program is the listing that drifted.
        block = max(blocks, key=lambda b: difflib.SequenceMatcher(None, b, program).ratio())
        sys.stdout.writelines(difflib.unified_diff(block.splitlines(True), program.splitlines(True),
                                                   "README.md listing", program_path))
        print(f"readme_listing_test: the README's listing of {program_path} differs from the file (above)")
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
