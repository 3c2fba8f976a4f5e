#!/usr/bin/env python3
"""Says whether one build tree already compiled every object of another.

Usage: tools/same_objects.py SMALL_TREE BIG_TREE

SMALL_TREE is configured only (its compile_commands.json is all that is
read); BIG_TREE is built. Every object SMALL_TREE would compile must be
compiled in BIG_TREE by the same command, the trees' own folders aside, and
be there; a source the configuration writes into the tree (a batch of
files) must also say the same in both. Then building SMALL_TREE would
repeat, object for object, what BIG_TREE's build did, warnings and all.
Exits 0 when so; otherwise prints the first differences and exits 1. Both
trees must come from the same sources.
"""

import json
import os
import re
import shlex
import sys


def objects(tree):
    """(source, object) -> the compile command, with the tree's folder as @TREE;
    a source inside the tree comes with its text."""
    tree = os.path.realpath(tree)
    with open(os.path.join(tree, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    found = {}
    for entry in entries:
        command = entry.get("command")
        if command is None:
            command = shlex.join(entry["arguments"])
        command = command.replace(tree, "@TREE")
        output = entry.get("output")
        if output is None:
            match = re.search(r"(?:^|\s)-o\s+(\S+)", command)
            if not match:
                raise SystemExit(f"same_objects: no object named in: {command}")
            output = match.group(1)
        source = os.path.realpath(os.path.join(entry.get("directory", tree), entry["file"]))
        text = None
        if source.startswith(tree + os.sep):
            with open(source, encoding="utf-8") as f:
                text = f.read().replace(tree, "@TREE")
        found[(source.replace(tree, "@TREE"), output.replace(tree, "@TREE"))] = (command, text)
    return tree, found


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    _, small = objects(argv[1])
    big_tree, big = objects(argv[2])
    problems = []
    for key, (command, text) in sorted(small.items()):
        source, output = key
        other, other_text = big.get(key, (None, None))
        if other is None:
            problems.append(f"{source}: not compiled in {argv[2]}")
        elif other != command:
            problems.append(f"{source}: compiled otherwise\n  {command}\n  {other}")
        elif other_text != text:
            problems.append(f"{source}: says otherwise in {argv[2]}")
        else:
            built = output.replace("@TREE", big_tree)
            if not os.path.isabs(built):
                built = os.path.join(big_tree, built)
            if not os.path.exists(built):
                problems.append(f"{source}: {built} was not built")
    if problems:
        for problem in problems[:5]:
            print(problem)
        if len(problems) > 5:
            print(f"... and {len(problems) - 5} more")
        return 1
    print(f"same_objects: {argv[2]} compiled all {len(small)} objects of {argv[1]} as it would")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
