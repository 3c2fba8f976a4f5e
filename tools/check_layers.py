#!/usr/bin/env python3
"""Checks that the source tree keeps the layering its build declares.

Every part (a folder whose CMakeLists.txt declares a library) may include the
headers of its own folder and of the parts it links, directly or through
them. An include of any other part's header is an edge the build does not
allow: usually an upward include that would, sooner or later, become a cycle.
Operating-system headers may appear only in platform/.

The link graph itself has no cycle, and a library's DEPS name only parts the
build adds before it (the folders' lists are in dependency order, and their
comments say so): a later part in DEPS is the first step towards a cycle that
the static libraries would link around without a word. Only the libraries'
own DEPS are held to that order; testing/ stand-ins and tests are not. A
folder whose parts sit in two bands (glove/: the parts below the algorithms
and those above the terminal) lists the upper band in a list it hands up
with PARENT_SCOPE, and the top-level list file adds it in its place; the
check follows that list, so each band is checked where the build adds it,
and a library that no list the check can follow adds is an offence itself.

A few testing/ headers declare seams that the library of their folder
defines itself, beside the private state they set (the platform backend's
file faults and disk event recorder): so that no production header has to
declare them, that library's sources may include those headers
(SELF_DEFINED_SEAMS), and no other library's.

Usage: check_layers.py [ROOT]   (exit 1 with one line per offence)
"""

import os
import re
import sys

CALL = re.compile(r"\b(movra_add_library|movra_add_testing_library|add_library|target_link_libraries)\s*\(([^)]*)\)",
                  re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
OS_HEADER = re.compile(r"^(unistd|fcntl|termios|pty|utmp|poll|dirent|dlfcn|pthread|libserialport|windows|winbase|"
                       r"io|setupapi|synchapi)\.h$|^(sys|linux|asm|netinet|arpa)/")
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "OBJECT", "DEPS", "IMPORTED", "GLOBAL"}
SKIP_DIRS = {".git", "build", ".cache"}
SOURCE_EXT = (".cpp", ".hpp", ".h", ".c", ".cc")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


SET = re.compile(r"\bset\s*\(\s*(\w+)([^)]*)\)", re.S)
FOREACH = re.compile(r"\bforeach\s*\(\s*(\w+)\s+([^)]*)\)(.*?)\bendforeach\s*\(\s*\)", re.S)


def expand_loops(text, exported=None):
    """Unrolls foreach() blocks, so a loop over a part list states its links.

    A list is the file's own set(), else one a sub-folder's list file hands
    up with PARENT_SCOPE (`exported`): a folder may list a band of its parts
    that a later line of its parent adds in its place.
    """
    variables = dict(exported or {})
    variables.update({name: values.split() for name, values in SET.findall(text)})

    def unroll(match):
        var, items, body = match.group(1), match.group(2).split(), match.group(3)
        if items[:2] == ["IN", "LISTS"]:
            items = [v for name in items[2:] for v in variables.get(name, [])]
        return "\n".join(body.replace("${" + var + "}", item) for item in items)

    return FOREACH.sub(unroll, text)


# Seam headers of a testing/ folder -> the library whose sources define them
# and so may include them: what they declare is that library's own, so the
# include needs no link to the testing library. No other production code may.
SELF_DEFINED_SEAMS = {
    "platform/testing/file_faults.hpp": "movra_platform",
    "platform/testing/disk_events.hpp": "movra_platform",
    "platform/testing/serial_seams.hpp": "movra_platform",
}

ADD_SUBDIRECTORY = re.compile(r"\badd_subdirectory\s*\(\s*([^)\s]+)[^)]*\)")
# The order binds the libraries only: a testing/ stand-in, like a test
# program, may drive a later layer's stand-in (the algorithm tests load the
# hand package's).
DECLARED_DEPS = re.compile(r"\b(movra_add_library)\s*\(\s*(\w+)([^)]*)\)", re.S)


def read_list_file(path, exported=None):
    with open(path, encoding="utf-8") as f:
        return expand_loops(strip_comments(f.read()), exported)


def exported_lists(root):
    """The lists that list files hand up with set(NAME ... PARENT_SCOPE)."""
    exported = {}
    for here, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(here, "CMakeLists.txt"), encoding="utf-8") as f:
            for name, values in SET.findall(strip_comments(f.read())):
                words = values.split()
                if words and words[-1] == "PARENT_SCOPE":
                    exported[name] = words[:-1]
    return exported


def build_order(root):
    """Returns [(folder, target, [DEPS])] in the order the build adds them.

    Follows add_subdirectory() from the top-level list file, as CMake does;
    each folder's own libraries count as declared before its sub-folders'.
    """
    order = []
    exported = exported_lists(root)

    def visit(folder):
        path = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.exists(path):
            return
        text = read_list_file(path, exported)
        events = [(m.start(), "lib", m) for m in DECLARED_DEPS.finditer(text)]
        events += [(m.start(), "dir", m) for m in ADD_SUBDIRECTORY.finditer(text)]
        for _, kind, match in sorted(events, key=lambda e: e[0]):
            if kind == "lib":
                words = [w for w in match.group(3).split() if w not in KEYWORDS and not w.startswith("$")]
                order.append((folder, match.group(2), words))
            elif "${" not in match.group(1):
                visit(os.path.normpath(os.path.join(folder, match.group(1))))

    visit(".")
    return order


def order_offences(order, libraries):
    """A library whose DEPS name a library the build adds after it, and a
    library the build order never reaches (`libraries`: {target: folder}),
    which a list the check cannot follow adds: its place in the layers would
    go unchecked."""
    position = {target: k for k, (_, target, _) in enumerate(order)}
    offences = []
    for target, folder in sorted(libraries.items(), key=lambda item: item[1]):
        if target not in position:
            offences.append(f"{folder}/CMakeLists.txt: {target} is added by no list the check follows")
    for k, (folder, target, deps) in enumerate(order):
        for dep in deps:
            if position.get(dep, -1) > k:
                offences.append(f"{folder}/CMakeLists.txt: {target} links {dep}, "
                                f"which the build adds after it")
    return offences


def cycle_offences(deps):
    """One line per cycle of the link graph, each named from its first target."""
    offences, state, stack = [], {}, []

    def visit(target):
        state[target] = "open"
        stack.append(target)
        for dep in sorted(deps.get(target, ())):
            if state.get(dep) == "open":
                cycle = stack[stack.index(dep):] + [dep]
                offences.append("link cycle: " + " -> ".join(cycle))
            elif dep not in state:
                visit(dep)
        stack.pop()
        state[target] = "done"

    for target in sorted(deps):
        if target not in state:
            visit(target)
    return offences


def movra_libraries(root):
    """The targets of every movra_add_library() of the tree."""
    found = set()
    for here, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
        if "CMakeLists.txt" in files:
            text = read_list_file(os.path.join(here, "CMakeLists.txt"))
            found.update(match.group(2) for match in DECLARED_DEPS.finditer(text))
    return found


def read_build(root):
    """Returns ({folder: target}, {target: set(direct deps)})."""
    owners, deps = {}, {}
    for here, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
        if "CMakeLists.txt" not in files:
            continue
        folder = os.path.relpath(here, root)
        text = read_list_file(os.path.join(here, "CMakeLists.txt"))
        for kind, args in CALL.findall(text):
            words = args.split()
            if not words or "${" in words[0]:
                continue
            target, rest = words[0], words[1:]
            listed = {w for w in rest if w not in KEYWORDS and not w.startswith("$") and "::" not in w}
            if kind == "movra_add_library":
                owners[folder] = target
            elif kind == "movra_add_testing_library":
                owners[os.path.join(folder, "testing")] = target
            elif kind == "add_library":
                if "SHARED" not in rest and folder not in owners:
                    owners[folder] = target
                listed = set()  # add_library lists sources, not targets
            deps.setdefault(target, set()).update(listed)
    return owners, deps


def closure(target, deps, memo):
    if target in memo:
        return memo[target]
    memo[target] = {target}
    reached = {target}
    for dep in deps.get(target, ()):
        reached |= closure(dep, deps, memo)
    memo[target] = reached
    return reached


def owner_of(path, owners):
    folder = os.path.dirname(path)
    while True:
        if folder in owners:
            return owners[folder]
        if not folder:
            return None
        folder = os.path.dirname(folder)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    owners, deps = read_build(root)
    memo = {}
    declared = movra_libraries(root)
    libraries = {target: folder for folder, target in owners.items() if target in declared}
    offences = cycle_offences(deps) + order_offences(build_order(root), libraries)
    for here, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
        for name in files:
            if not name.endswith(SOURCE_EXT):
                continue
            path = os.path.relpath(os.path.join(here, name), root)
            parts = path.split(os.sep)
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for bracket, header in INCLUDE.findall(text):
                # tools/mh_stub stands in for a vendor's native library: it is
                # no part of the SDK and talks to the loader itself.
                if bracket == "<" and OS_HEADER.search(header) and parts[0] != "platform" \
                        and parts[:2] != ["tools", "mh_stub"]:
                    offences.append(f"{path}: operating-system header <{header}> outside platform/")
            # Tests, benchmarks, examples and tools sit above every layer;
            # cmake/ holds only the build's own files.
            if "tests" in parts or parts[0] in ("bench", "cmake", "examples", "tools", "include"):
                continue
            source_owner = owner_of(path, owners)
            if source_owner is None:
                offences.append(f"{path}: belongs to no part of the build")
                continue
            allowed = closure(source_owner, deps, memo)
            for bracket, header in INCLUDE.findall(text):
                if bracket != '"':
                    continue
                if not os.path.exists(os.path.join(root, header)):
                    if os.path.exists(os.path.join(root, "include", header)):
                        continue  # the public C header: anyone may see it
                    offences.append(f'{path}: includes "{header}", which is no file of the tree')
                    continue
                header_owner = owner_of(header, owners)
                if SELF_DEFINED_SEAMS.get(header) == source_owner:
                    continue
                if header_owner is not None and header_owner not in allowed:
                    offences.append(f'{path}: includes "{header}" of {header_owner}, '
                                    f"which {source_owner} does not depend on")
    for line in offences:
        print(f"check-layers: {line}")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
