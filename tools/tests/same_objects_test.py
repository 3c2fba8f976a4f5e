#!/usr/bin/env python3
"""The compile-command comparison of two trees on small hand-made trees: a
configured tree against a built one, and what each difference must make the
comparison say (a batch's text, a flag, an object not built)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "same_objects.py")
BATCH = "lib/CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx"
OBJECT = "lib/CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx.o"


def make_tree(path, batch_text, flags="-O3", built=False):
    """A tree whose one object is a batch of sources written into the tree."""
    os.makedirs(os.path.dirname(os.path.join(path, BATCH)))
    with open(os.path.join(path, BATCH), "w", encoding="utf-8") as f:
        f.write(batch_text.replace("@TREE", path))
    entry = {
        "directory": path,
        "command": f"/usr/bin/c++ {flags} -I{path}/gen -o {OBJECT} -c {path}/{BATCH}",
        "file": f"{path}/{BATCH}",
        "output": OBJECT,
    }
    with open(os.path.join(path, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump([entry], f)
    if built:
        open(os.path.join(path, OBJECT), "w", encoding="utf-8").close()


class SameObjects(unittest.TestCase):
    def compare(self, small, big):
        with tempfile.TemporaryDirectory() as temporary:
            # The script names a tree by its real path, as its compile
            # commands do: a temporary folder behind a link would differ.
            top = os.path.realpath(temporary)
            make_tree(os.path.join(top, "small"), **small)
            make_tree(os.path.join(top, "big"), **big)
            run = subprocess.run([sys.executable, CHECK, os.path.join(top, "small"), os.path.join(top, "big")],
                                 capture_output=True, text=True, check=False)
            return run.returncode, run.stdout

    def test_cases(self):
        same = '#include "/src/a.cpp"\n#include "/src/b.cpp"\n'
        cases = [
            # (what differs, small tree, big tree, exit status, words of the output)
            ("nothing, the trees' folders aside", {"batch_text": same + "// @TREE\n"},
             {"batch_text": same + "// @TREE\n", "built": True}, 0, "compiled all 1 objects"),
            ("a batch holding other files", {"batch_text": same},
             {"batch_text": '#include "/src/a.cpp"\n', "built": True}, 1, "says otherwise"),
            ("a flag", {"batch_text": same}, {"batch_text": same, "flags": "-O1", "built": True}, 1,
             "compiled otherwise"),
            ("an object not built", {"batch_text": same}, {"batch_text": same}, 1, "was not built"),
        ]
        for what, small, big, status, words in cases:
            with self.subTest(what):
                code, out = self.compare(small, big)
                self.assertEqual(code, status, out)
                self.assertIn(words, out)


if __name__ == "__main__":
    unittest.main()
