#!/usr/bin/env python3
"""The stores page check on a small hand-made tree: a sound tree, then each
case changing a file of it, and what the check must say (nothing, for a
sound tree; else one line per miss, each holding the given words)."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_stores_page.py")

PAGE = """# Stores

**C1.** **Loads are whole.** A load reads through one handle (`Store`, the
folder `records/`). Functions: `platform::Store::load` (`store.cpp`),
`tidy` (its helper, and `not_a_name` in a remark). Tests:
`StoreTest.LoadsWhole`, `ffi.c_loads` (two programs), `a_store_tests`.

## Saves

**C2.** **Saves wait.** Function: `Store::save`. Test: `StoreTest.SavesWait`.
The other stores do the same, as `Elsewhere` says.
"""

SOUND = {
    "docs/stores.md": PAGE,
    "store/store.hpp": """#pragma once
class Store {
 public:
  // Reads every record.
  bool load();
  // A save; trivial.
  // Carries C2 (docs/stores.md).
  bool save() { return true; }
};
""",
    "store/store.cpp": """#include "store/store.hpp"
namespace {
// Carries C1 (docs/stores.md).
void tidy() {}
}  // namespace

// Reads through one handle.
// Carries C1 (docs/stores.md).
bool Store::load() {
  tidy();
  return true;
}
""",
    "store/CMakeLists.txt": "movra_add_tests(a_store_tests DEPS store)\n",
    "store/tests/store_test.cpp": """#include <gtest/gtest.h>
// Proves C1 (docs/stores.md).
TEST(StoreTest, LoadsWhole) {}

// Waits, then gives up.
// Proves C2 (docs/stores.md).
TEST_F(StoreTest, SavesWait) {}
""",
    "ffi/tests/c/c_loads_test.c": """/* Two programs load.
 * Proves C1 (docs/stores.md). */
int main(void) { return 0; }
""",
    "tools/test.sh": """#!/usr/bin/env bash
# The store's tests.
# Proves C1 (docs/stores.md).
tests+=" a_store_tests"
""",
}


def changed(path, old, new):
    text = SOUND[path]
    assert old in text, (path, old)
    return {path: text.replace(old, new)}


# (name, files changed from the sound tree, words of each line the check prints)
CASES = [
    ("sound tree", {}, []),
    ("a definition without its citation",
     changed("store/store.cpp", "// Reads through one handle.\n// Carries C1 (docs/stores.md).\n",
             "// Reads through one handle.\n"),
     ["C1: function platform::Store::load (store/store.cpp:8, store/store.hpp:5) does not say \"Carries C1"]),
    ("a citation of another rule",
     changed("store/tests/store_test.cpp", "// Proves C2 (docs/stores.md).", "// Proves C1 (docs/stores.md)."),
     ["C2: test StoreTest.SavesWait (store/tests/store_test.cpp:7) does not say \"Proves C2",
      "store/tests/store_test.cpp:6: cites C1, which names nothing declared below the citation"]),
    ("a citation a few lines away is no citation",
     changed("store/tests/store_test.cpp", "// Proves C2 (docs/stores.md).\n",
             "// Proves C2 (docs/stores.md).\n\nint unrelated();\nint more();\n\n"),
     ["C2: test StoreTest.SavesWait (store/tests/store_test.cpp:11) does not say",
      "store/tests/store_test.cpp:6: cites C2, which names nothing declared below the citation"]),
    ("a renamed function",
     {**changed("store/store.hpp", "bool save()", "bool store()")},
     ["C2: function Store::save not found in the tree (renamed or removed?)",
      "store/store.hpp:7: cites C2, which names nothing declared below the citation"]),
    ("a call is not a definition",
     changed("store/store.cpp", "// Carries C1 (docs/stores.md).\nvoid tidy() {}\n", "void clean() {}\n"),
     ["C1: function tidy not found in the tree"]),
    ("a renamed test",
     changed("store/tests/store_test.cpp", "TEST(StoreTest, LoadsWhole)", "TEST(StoreTest, LoadsAll)"),
     ["C1: test StoreTest.LoadsWhole not found in the tree",
      "store/tests/store_test.cpp:2: cites C1, which names nothing declared below the citation"]),
    ("a C test that does not say what it proves",
     changed("ffi/tests/c/c_loads_test.c", "\n * Proves C1 (docs/stores.md).", ""),
     ["C1: C test ffi.c_loads (ffi/tests/c/c_loads_test.c) does not say \"Proves C1"]),
    ("a missing C test", {"ffi/tests/c/c_loads_test.c": None},
     ["C1: C test ffi.c_loads not found"]),
    ("a test program the suite does not run", changed("tools/test.sh", 'tests+=" a_store_tests"', ""),
     ["C1: test program a_store_tests is not run by tools/test.sh",
      "tools/test.sh:3: cites C1, which names nothing declared below the citation"]),
    ("a test program the build does not declare", {"store/CMakeLists.txt": "movra_add_tests(b_tests)\n"},
     ["C1: test program a_store_tests is declared by no CMakeLists.txt"]),
    ("a citation of a rule that does not name what it stands above",
     changed("store/tests/store_test.cpp", "TEST_F(StoreTest, SavesWait) {}\n",
             "TEST_F(StoreTest, SavesWait) {}\n\n// Proves C1 (docs/stores.md).\nTEST(StoreTest, Other) {}\n"),
     ["store/tests/store_test.cpp:9: cites C1, which names nothing declared below the citation"]),
    ("a citation of a rule the page does not have",
     changed("store/store.cpp", "// Carries C1 (docs/stores.md).\nvoid tidy",
             "// Carries C1 and C9 (docs/stores.md).\nvoid tidy"),
     ["store/store.cpp:3: cites C9, which docs/stores.md does not have"]),
]


class CheckStoresPageTest(unittest.TestCase):
    def test_cases(self):
        for name, changes, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                files = {**SOUND, **changes}
                for path, text in files.items():
                    if text is None:
                        continue
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                        f.write(text)
                run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, check=False)
                lines = run.stdout.splitlines()
                self.assertEqual(len(lines), len(expected), run.stdout)
                for line, words in zip(lines, expected):
                    self.assertIn(words, line)
                self.assertEqual(run.returncode, 1 if expected else 0)


if __name__ == "__main__":
    unittest.main()
