#!/usr/bin/env python3
"""Two simulators started alike report identities of their own.

usage: simulator_identity_test.py GLOVE_SIM RECEIVER_SIM
Starts two glove simulators as the README does (no --serial) and asks each
for its identity over its port: the serial numbers differ and each is a
valid source id segment; --serial chooses the one reported. Starts two
receiver simulators alike: their serial numbers and routes differ.
"""

import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import tty

DEADLINE = 60  # seconds; generous for a loaded machine
SEGMENT = re.compile(r"[^\s./~]+")
RECEIVER = re.compile(r"serial ([0-9A-Za-z]{16}), routes (\S+) \(right\) (\S+) \(left\)")


def first_lines(process, count):
    """The first `count` lines the process prints (fewer when it stops or is slow)."""
    text = b""
    until = time.monotonic() + DEADLINE
    fd = process.stdout.fileno()
    while text.count(b"\n") < count and time.monotonic() < until:
        ready, _, _ = select.select([fd], [], [], 1)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            text += chunk
    return text.decode(errors="replace").split("\n")[:count] if text.count(b"\n") >= count else []


def reported_serial(port):
    """The canonical_sn of the glove's answer to "id" on `port`."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        os.write(fd, b"id\n")
        pending = b""
        until = time.monotonic() + DEADLINE
        while time.monotonic() < until:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            pending += os.read(fd, 4096)
            *lines, pending = pending.split(b"\n")
            for line in lines:
                try:
                    value = json.loads(line)
                except ValueError:
                    continue
                if isinstance(value, dict) and value.get("type") == "id":
                    return value["canonical_sn"]
        return None
    finally:
        os.close(fd)


def start(program, *arguments):
    return subprocess.Popen([program, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=0)


def main():
    glove_sim, receiver_sim = sys.argv[1], sys.argv[2]
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        runs = [start(glove_sim, "--link", os.path.join(folder, name), *extra)
                for name, extra in (("a", []), ("b", []), ("c", ["--serial", "MY-GLOVE-7"]))]
        receivers = [start(receiver_sim) for _ in range(2)]
        try:
            serials = []
            for run in runs:
                port = first_lines(run, 1)
                serials.append(reported_serial(port[0]) if port else None)
            if None in serials:
                problems.append(f"a glove simulator did not answer: {serials}")
            else:
                if serials[0] == serials[1]:
                    problems.append(f"two glove simulators report one serial number: {serials[0]}")
                if not all(SEGMENT.fullmatch(serial) for serial in serials[:2]):
                    problems.append(f"not a valid serial number: {serials[:2]}")
                if serials[2] != "MY-GLOVE-7":
                    problems.append(f"--serial MY-GLOVE-7 reports {serials[2]}")
            printed = [first_lines(receiver, 2) for receiver in receivers]
            names = [RECEIVER.fullmatch(lines[1]) if len(lines) == 2 else None for lines in printed]
            if None in names:
                problems.append(f"a receiver simulator did not say its identity: {printed}")
            else:
                shared = set(names[0].groups()) & set(names[1].groups())
                if shared:
                    problems.append(f"two receiver simulators share {sorted(shared)}: {printed}")
        finally:
            for run in runs + receivers:
                run.stdin.close()
            for run in runs + receivers:
                try:
                    run.wait(timeout=DEADLINE)
                except subprocess.TimeoutExpired:
                    run.kill()
                    run.wait()
    for problem in problems:
        print(f"simulator_identity_test: {problem}")
    if not problems:
        print("simulator_identity_test: each simulator reports a serial number of its own")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
