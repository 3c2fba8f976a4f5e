#!/usr/bin/env python3
"""The example programs on a terminal, against texts that would drive it.

usage: printable_texts_test.py GLOVE_SIM EXAMPLE_PACKAGE STORE_TOOL GLOVE_DEMO MINIMAL ANSWER_CAPTURE

A simulated glove whose model holds ESC and a C1 CSI, the stand-in package
with capture prompts that clear the screen, retitle the window (OSC ... BEL)
and open a C1 CSI and a C1 OSC ended by a C1 ST, and a hand target whose
configured name holds C1 controls (the configuration's rules accept them).
minimal, answer_capture and glove_demo (plain and --terminal) each run to
their end on a pseudo-terminal with a data home of their own: each succeeds,
shows the hostile texts in their printable form, and draws no control byte
of them: the only controls on the terminal are line ends and glove_demo's
own redraw (cursor up, erase below).
"""

import json
import os
import pty
import re
import select
import subprocess
import sys
import tempfile
import time

MANIFEST = {
    "kind": "calibration", "id": "stub.hand.calibrate", "version": "1.0.0",
    "calibration_workflow": {"stages": [
        {"id": "open", "prompt": "Open \x1b[2J\x1b]0;title\x07 \x9b31m flat"},
        {"id": "fist", "prompt": "Make a fist \x9d0;x\x9c", "sample_count": 2},
    ]},
}
TARGET_NAME = "r\x9b31m\x9d0;x\x9c"
TARGET = "hand." + TARGET_NAME + ".right"
# What the target's name looks like in the printable form.
SHOWN_TARGET = "hand.r\\u{9b}31m\\u{9d}0;x\\u{9c}.right"
# glove_demo reads the prompts out of the JSON values as they stand: their
# C0 controls are JSON escapes there, the others the printable form's.
SHOWN_OPEN = "Open \\u001b[2J\\u001b]0;title\\u0007 \\u{9b}31m flat"
# glove_demo's own redraw: back to the block's top, erase below.
REDRAW = re.compile(rb"\x1b\[\d+A|\x1b\[J")


def first_control(data):
    """Offset of the first byte a terminal takes as a control, but for CR and
    LF: C0, DEL, a C1 control in UTF-8, or a byte 0x80 to 0x9F of no UTF-8
    sequence; -1 when there is none."""
    i = 0
    while i < len(data):
        b = data[i]
        if b < 0x80:
            if (b < 0x20 and b not in (0x0a, 0x0d)) or b == 0x7f:
                return i
            i += 1
            continue
        n = 2 if 0xc2 <= b <= 0xdf else 3 if 0xe0 <= b <= 0xef else 4 if 0xf0 <= b <= 0xf4 else 1
        if n == 1 and b <= 0x9f:
            return i
        if b == 0xc2 and i + 1 < len(data) and data[i + 1] <= 0x9f:
            return i
        i += n
    return -1


def on_terminal(arguments, env, deadline_s=600):
    """Runs the program with standard output and error on a pseudo-terminal;
    its exit status and all it drew."""
    master, slave = pty.openpty()
    process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    drawn = bytearray()
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1.0)
        if not ready:
            if process.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the program and its children closed the terminal
            break
        if not chunk:
            break
        drawn += chunk
    if process.poll() is None:
        process.kill()
    status = process.wait()
    os.close(master)
    return status, bytes(drawn)


def main():
    sim, make_package, store_tool, demo, minimal, answer_capture = sys.argv[1:7]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        link = os.path.join(work, "glove")
        glove = subprocess.Popen([sim, "--link", link, "--hand", "right", "--rate", "100", "--model",
                                  "Max\x1b[2J\x9b31m"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            for _ in range(1200):
                if os.path.exists(link) or glove.poll() is not None:
                    break
                time.sleep(0.05)
            if not os.path.exists(link):
                print("printable_texts_test: the glove simulator did not start")
                return 1
            manifest = os.path.join(work, "manifest.json")
            with open(manifest, "w", encoding="utf-8") as out:
                json.dump(MANIFEST, out)  # control characters as \\u escapes
            archive = os.path.join(work, "hostile.zip")
            subprocess.run([make_package, "--calibration-manifest", manifest, archive], check=True, timeout=120)
            config = os.path.join(work, "config.json")
            with open(config, "w", encoding="utf-8") as out:
                json.dump({"devices": [{"type": "glove", "name": "demo", "side": "right",
                                        "connection": {"kind": "serial", "port": link}}],
                           "targets": [{"type": "hand", "name": TARGET_NAME, "side": "right",
                                        "source": {"type": "glove", "name": "demo"},
                                        "algorithms": [{"id": "stub.hand"}]}],
                           "algorithms": {"calibration": {"interaction": "external"}}}, out)

            runs = [
                ("minimal", [minimal, config, "5"], ["confirming stage open", "commands of " + SHOWN_TARGET]),
                ("answer_capture", [answer_capture, config, "stub.hand"],
                 ["capture completed", '"target":"' + SHOWN_TARGET + '"']),
                ("glove_demo", [demo, "--output", TARGET, "--commands", "5", "--seconds", "600", config],
                 ["model Max\\u{1b}[2J\\u{9b}31m", SHOWN_OPEN,
                  "Make a fist \\u{9d}0;x\\u{9c}", "calibration: job " + SHOWN_TARGET + " completed"]),
                ("glove_demo --terminal",
                 [demo, "--terminal", "--output", TARGET, "--commands", "5", "--seconds", "600", config],
                 [SHOWN_OPEN, "capture: completed", SHOWN_TARGET + ": connected"]),
            ]
            for index, (name, arguments, wanted) in enumerate(runs):
                home = os.path.join(work, f"home{index}")
                env = dict(os.environ, MOVRA_HOME=home, NO_COLOR="1")
                env.pop("MOVRA_INTERACTIVE_CONSOLE", None)
                subprocess.run([store_tool, "install-archive", archive], env=env, check=True, timeout=120,
                               stdout=subprocess.DEVNULL)
                status, drawn = on_terminal(arguments, env)
                bare = REDRAW.sub(b"", drawn) if "--terminal" in arguments else drawn
                control = first_control(bare)
                text = drawn.decode("utf-8", "replace")
                missing = [w for w in wanted if w not in text]
                if status != 0 or control >= 0 or missing:
                    failures += 1
                    at = max(control, 0)
                    print(f"printable_texts_test: {name} exited {status}, first control byte at {control} "
                          f"({bare[max(at - 40, 0):at + 20]!r}), missing {missing}; it drew:\n"
                          f"{drawn[-3000:]!r}")
        finally:
            glove.stdin.close()
            glove.terminate()
            glove.wait(timeout=60)
    if failures == 0:
        print("printable_texts_test: every example showed the hostile texts escaped and drew no control of them")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
