#!/usr/bin/env python3
"""movra_example_package prints its usage on --help and -h and writes nothing;
an output named like an option is refused; --version makes another version.

usage: example_package_help_test.py EXAMPLE_PACKAGE
Runs the tool in a temporary folder: `--help` and `-h` (also after another
option) exit 0 with the usage on standard output and leave the folder empty;
an OUTPUT that begins with "-" (an unknown option) and a missing OUTPUT exit
2 with the reason and the usage on standard error and write no file; an
archive written with `--version 1.2.0` declares that version in its release
manifest.
"""

import json
import os
import subprocess
import sys
import tempfile
import zipfile

USAGE = "usage: movra_example_package "

# (arguments, exit status, standard output starts with, standard error starts with)
CASES = [
    (["--help"], 0, USAGE, ""),
    (["-h"], 0, USAGE, ""),
    (["--no-calibration", "--help"], 0, USAGE, ""),
    (["--help.zip"], 2, "", "movra_example_package: unknown option --help.zip\n" + USAGE),
    (["-x", "out.zip"], 2, "", "movra_example_package: unknown option -x\n" + USAGE),
    (["--no-calibration"], 2, "", "movra_example_package: no OUTPUT.zip\n" + USAGE),
    (["--version"], 2, "", "movra_example_package: --version needs a value\n" + USAGE),
]


def main():
    tool = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for arguments, status, out, err in CASES:
            run = subprocess.run([tool, *arguments], capture_output=True, text=True, timeout=60, cwd=folder)
            written = os.listdir(folder)
            good = (run.returncode == status and run.stdout.startswith(out) and run.stderr.startswith(err)
                    and (out == "" or run.stderr == "") and (err == "" or run.stdout == "") and not written)
            if not good:
                failures += 1
                print(f"example_package_help_test: {arguments} exited {run.returncode} (wanted {status}), "
                      f"wrote {written}\n  stdout: {run.stdout!r}\n  stderr: {run.stderr!r}")
            for name in written:
                os.remove(os.path.join(folder, name))
        archive = os.path.join(folder, "second.zip")
        run = subprocess.run([tool, "--version", "1.2.0", archive], capture_output=True, text=True, timeout=60)
        manifest = {}
        if run.returncode == 0:
            with zipfile.ZipFile(archive) as package:
                manifest = json.loads(package.read("RELEASE_MANIFEST.json"))
        if manifest.get("package_id") != "stub.hand" or manifest.get("package_version") != "1.2.0":
            failures += 1
            print(f"example_package_help_test: --version 1.2.0 exited {run.returncode} ({run.stderr!r}) "
                  f"and wrote {manifest}")
    if failures == 0:
        print("example_package_help_test: --help prints the usage and writes nothing; options are refused "
              "as outputs; --version sets the version")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
