#!/usr/bin/env python3
"""The README shows the minimal program whole: its listing must be the file.

usage: readme_listing_test.py README.md examples/minimal/minimal.c
Passes when the README holds one fenced C block whose text is exactly the
file's; otherwise prints how the first differing block differs from it.
"""

import difflib
import re
import sys


def main():
    readme_path, program_path = sys.argv[1], sys.argv[2]
    readme = open(readme_path, encoding="utf-8").read()
    program = open(program_path, encoding="utf-8").read()
    blocks = re.findall(r"^```c\n(.*?)^```$", readme, re.M | re.S)
    if program in blocks:
        print("readme_listing_test: the README shows examples/minimal/minimal.c as it is")
        return 0
    if not blocks:
        print(f"readme_listing_test: {readme_path} has no C listing")
        return 1
    # The block that looks most like the program is the listing that drifted.
    block = max(blocks, key=lambda b: difflib.SequenceMatcher(None, b, program).ratio())
    sys.stdout.writelines(difflib.unified_diff(block.splitlines(True), program.splitlines(True),
                                               "README.md listing", program_path))
    print("readme_listing_test: the README's listing differs from the file (above)")
    return 1


if __name__ == "__main__":
    sys.exit(main())
