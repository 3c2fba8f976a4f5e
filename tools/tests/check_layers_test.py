#!/usr/bin/env python3
"""The layering check on small hand-made trees: each case is a set of list
files, and what the check must say about them (nothing, for a sound tree)."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_layers.py")

# (name, {path: text}, lines the check prints, in order)
CASES = [
    ("sound tree",
     {"CMakeLists.txt": "add_subdirectory(a)\nadd_subdirectory(b)\n",
      "a/CMakeLists.txt": "movra_add_library(lib_a DEPS lib_ext)\n",
      "b/CMakeLists.txt": "movra_add_library(lib_b DEPS lib_a)\n"},
     []),
    ("link cycle",
     {"CMakeLists.txt": "add_subdirectory(a)\nadd_subdirectory(b)\n",
      "a/CMakeLists.txt": "movra_add_library(lib_a)\ntarget_link_libraries(lib_a PUBLIC lib_b)\n",
      "b/CMakeLists.txt": "movra_add_library(lib_b DEPS lib_a)\n"},
     ["link cycle: lib_a -> lib_b -> lib_a"]),
    ("cycle through a third library",
     {"CMakeLists.txt": "add_subdirectory(a)\n",
      "a/CMakeLists.txt": "movra_add_library(lib_a DEPS lib_c)\nadd_subdirectory(b)\nadd_subdirectory(c)\n",
      "a/b/CMakeLists.txt": "movra_add_library(lib_b DEPS lib_a)\n",
      "a/c/CMakeLists.txt": "movra_add_library(lib_c DEPS lib_b)\n"},
     ["link cycle: lib_a -> lib_c -> lib_b -> lib_a",
      "a/CMakeLists.txt: lib_a links lib_c, which the build adds after it"]),
    ("later part in a folder's list",
     {"CMakeLists.txt": "# in dependency order\nset(parts a b)\nforeach(part IN LISTS parts)\n"
                        "  add_subdirectory(${part})\nendforeach()\n",
      "a/CMakeLists.txt": "movra_add_library(lib_a\n  DEPS lib_ext lib_b)\n",
      "b/CMakeLists.txt": "movra_add_library(lib_b)\n"},
     ["a/CMakeLists.txt: lib_a links lib_b, which the build adds after it"]),
    ("later part in a literal loop",
     {"CMakeLists.txt": "foreach(part b a)\n  add_subdirectory(${part})\nendforeach()\n",
      "a/CMakeLists.txt": "movra_add_library(lib_a)\n",
      "b/CMakeLists.txt": "movra_add_library(lib_b DEPS lib_a)\n"},
     ["b/CMakeLists.txt: lib_b links lib_a, which the build adds after it"]),
    ("a folder's two bands, each added in its place",
     {"CMakeLists.txt": "add_subdirectory(g)\nadd_subdirectory(a)\n"
                        "foreach(part IN LISTS G_UPPER_BAND)\n  add_subdirectory(g/${part})\nendforeach()\n",
      "g/CMakeLists.txt": "add_subdirectory(low)\nset(G_UPPER_BAND up PARENT_SCOPE)\n",
      "g/low/CMakeLists.txt": "movra_add_library(lib_low)\n",
      "a/CMakeLists.txt": "movra_add_library(lib_a DEPS lib_low)\n",
      "g/up/CMakeLists.txt": "movra_add_library(lib_up DEPS lib_a lib_low)\n"},
     []),
    ("a lower band part that uses the layer above it",
     {"CMakeLists.txt": "add_subdirectory(g)\nadd_subdirectory(a)\n"
                        "foreach(part IN LISTS G_UPPER_BAND)\n  add_subdirectory(g/${part})\nendforeach()\n",
      "g/CMakeLists.txt": "add_subdirectory(low)\nset(G_UPPER_BAND up PARENT_SCOPE)\n",
      "g/low/CMakeLists.txt": "movra_add_library(lib_low DEPS lib_a)\n",
      "a/CMakeLists.txt": "movra_add_library(lib_a)\n",
      "g/up/CMakeLists.txt": "movra_add_library(lib_up DEPS lib_a)\n"},
     ["g/low/CMakeLists.txt: lib_low links lib_a, which the build adds after it"]),
    ("an upper band part that uses a layer added after the band",
     {"CMakeLists.txt": "add_subdirectory(g)\n"
                        "foreach(part IN LISTS G_UPPER_BAND)\n  add_subdirectory(g/${part})\nendforeach()\n"
                        "add_subdirectory(b)\n",
      "g/CMakeLists.txt": "add_subdirectory(low)\nset(G_UPPER_BAND up PARENT_SCOPE)\n",
      "g/low/CMakeLists.txt": "movra_add_library(lib_low)\n",
      "g/up/CMakeLists.txt": "movra_add_library(lib_up DEPS lib_low lib_b)\n",
      "b/CMakeLists.txt": "movra_add_library(lib_b DEPS lib_low)\n"},
     ["g/up/CMakeLists.txt: lib_up links lib_b, which the build adds after it"]),
    ("a band added by a list the check cannot read",
     {"CMakeLists.txt": "add_subdirectory(a)\n"
                        "foreach(part IN LISTS SOMEWHERE_ELSE)\n  add_subdirectory(g/${part})\nendforeach()\n",
      "a/CMakeLists.txt": "movra_add_library(lib_a)\n",
      "g/up/CMakeLists.txt": "movra_add_library(lib_up DEPS lib_a)\n"},
     ["g/up/CMakeLists.txt: lib_up is added by no list the check follows"]),
    ("a stand-in may use a later stand-in",
     {"CMakeLists.txt": "add_subdirectory(a)\nadd_subdirectory(b)\n",
      "a/CMakeLists.txt": "movra_add_library(lib_a)\nmovra_add_testing_library(lib_a_testing DEPS lib_b_testing)\n",
      "b/CMakeLists.txt": "movra_add_library(lib_b DEPS lib_a)\nmovra_add_testing_library(lib_b_testing DEPS lib_b)\n"},
     []),
    ("a seam header is the defining library's own, and no one else's",
     {"CMakeLists.txt": "add_subdirectory(platform)\nadd_subdirectory(core)\n",
      "platform/CMakeLists.txt": "movra_add_library(movra_platform)\n"
                                 "movra_add_testing_library(movra_platform_testing DEPS movra_platform)\n",
      "platform/testing/file_faults.hpp": "#pragma once\n",
      "platform/posix/fs.cpp": '#include "platform/testing/file_faults.hpp"\n',
      "core/CMakeLists.txt": "movra_add_library(movra_core DEPS movra_platform)\n",
      "core/store.cpp": '#include "platform/testing/file_faults.hpp"\n'},
     ['core/store.cpp: includes "platform/testing/file_faults.hpp" of movra_platform_testing, '
      "which movra_core does not depend on"]),
]


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                        f.write(text)
                run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, check=False)
                self.assertEqual(run.stdout.splitlines(), ["check-layers: " + line for line in expected])
                self.assertEqual(run.returncode, 1 if expected else 0)


if __name__ == "__main__":
    unittest.main()
