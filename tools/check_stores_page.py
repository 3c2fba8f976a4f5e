#!/usr/bin/env python3
"""Checks that docs/stores.md and the code cite each other.

Each numbered rule of the page (a paragraph opening "**C4.**") names, after
"Function:" or "Functions:", the functions that carry it out, and after
"Test:" or "Tests:" the tests that prove it (names in backticks; a remark in
parentheses and a path such as `store.cpp` are no names). Each of them must
exist and cite the rule in the comment right above it:

- a function (`platform::FileLock::open`, `CalibrationStore::load_records`,
  `lock_catalog`; a class too) at its definition or its declaration, in the
  sources outside tests/ and testing/ folders, with a line
  "Carries C4, C6 and C9 (docs/stores.md).";
- a GoogleTest case `Suite.Name` at its TEST, TEST_F or TEST_P, and a C test
  program `ffi.c_name` (ffi/tests/c/c_name_test.c) in its opening comment,
  with a line "Proves C4 (docs/stores.md).";
- a test program (`algorithms_calibration_store_tests`, a target that some
  CMakeLists.txt declares) where tools/test.sh names it, in the comment above
  that line, with the same "Proves" line.

And every citation stands above something its rules name: a rule the page
does not have, or one that does not name the declaration, test or program
below the citation (a stale citation: the name was renamed in the code or
dropped from the page), is a miss too. A renamed function thus shows twice,
once as a name of the page not found and once where its citation is left.

Usage: check_stores_page.py [ROOT]   (exit 1 with one line per miss)
"""

import os
import re
import sys

PAGE = "docs/stores.md"
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc")
SKIP_DIRS = {".git", "build", ".cache"}
RULE = re.compile(r"^\*\*([LPCKF]\d+)\.\*\*")
CLAUSE = re.compile(r"\b(Functions?|Tests?):")
CITATION = re.compile(r"\b(Carries|Proves) ([LPCKF]\d+(?:(?:, | and )[LPCKF]\d+)*) \(docs/stores\.md\)\.")
RULE_NUMBER = re.compile(r"[LPCKF]\d+")
GTEST = re.compile(r"^([A-Za-z]\w*)\.([A-Za-z]\w*)$")
C_PROGRAM = re.compile(r"^ffi\.(c_\w+)$")
TEST_PROGRAM = re.compile(r"^[a-z][a-z0-9_]*_tests?$")
IDENTIFIER = re.compile(r"^~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*$")
# How far above a name its comment may end, for a return type or a template
# line between them.
SIGNATURE_LINES = 3
# The words that come before a call, never before a declared name.
NOT_A_TYPE = {"return", "co_return", "throw", "else", "case", "new", "delete", "not", "and", "or", "goto"}


def rules_of(page_text):
    """The page's rules: {number: (line, text)}, in page order."""
    rules = {}
    current = None
    for number, line in enumerate(page_text.splitlines(), 1):
        match = RULE.match(line)
        if match:
            current = match.group(1)
            rules[current] = (number, [line])
        elif line.startswith("#"):
            current = None
        elif current:
            rules[current][1].append(line)
    return {key: (line, " ".join(lines)) for key, (line, lines) in rules.items()}


def without_remarks(text):
    """The text with its parenthesised remarks removed (parentheses inside
    backticks are a name's and stay)."""
    out = []
    depth = 0
    quoted = False
    for ch in text:
        if ch == "`":
            quoted = not quoted
        elif not quoted and ch == "(":
            depth += 1
            continue
        elif not quoted and ch == ")" and depth:
            depth -= 1
            continue
        if not depth:
            out.append(ch)
    return "".join(out)


def clause_names(text):
    """[(kind, name)] of the rule text's clauses: kind "function" or "test"."""
    text = without_remarks(text)
    names = []
    for match in CLAUSE.finditer(text):
        kind = "function" if match.group(1).startswith("Function") else "test"
        rest = text[match.end():]
        # The clause ends with its sentence, or where the next one starts.
        end = len(rest)
        quoted = False
        for i, ch in enumerate(rest):
            if ch == "`":
                quoted = not quoted
            elif not quoted and ch == "." and (i + 1 == len(rest) or rest[i + 1].isspace()):
                end = i
                break
        following = CLAUSE.search(rest)
        if following and following.start() < end:
            end = following.start()
        for name in re.findall(r"`([^`]+)`", rest[:end]):
            if "/" in name or re.search(r"\.(cpp|hpp|h|c|md)$", name):
                continue  # where the name lives, not a name
            names.append((kind, name))
    return names


def cited_rules(line):
    """The rules a line cites ("Carries ..." or "Proves ..."), with the verb."""
    found = []
    for match in CITATION.finditer(line):
        found.append((match.group(1), RULE_NUMBER.findall(match.group(2))))
    return found


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = {}  # relative path -> lines
        self.texts = {}  # relative path -> text
        for folder, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES) and name not in ("CMakeLists.txt", "test.sh"):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                try:
                    with open(path, encoding="utf-8", errors="replace") as f:
                        self.texts[rel] = f.read()
                        self.files[rel] = self.texts[rel].splitlines()
                except OSError:
                    continue

    def sources(self, production_only):
        for rel, lines in self.files.items():
            if not rel.endswith(SOURCE_SUFFIXES):
                continue
            parts = rel.split(os.sep)
            if production_only and ("tests" in parts or "testing" in parts):
                continue
            yield rel, lines


def comment_above(lines, index, skip=SIGNATURE_LINES, shell=False):
    """The comment lines that end right above lines[index] (a few lines of
    a signature, a template or an attribute may stand between)."""
    i = index - 1
    skipped = 0
    while i >= 0 and not is_comment(lines[i], shell) and lines[i].strip() and skipped < skip:
        i -= 1
        skipped += 1
    block = []
    while i >= 0 and is_comment(lines[i], shell):
        block.append(lines[i])
        i -= 1
    return block


def is_comment(line, shell=False):
    stripped = line.strip()
    return stripped.startswith("#") if shell else stripped.startswith(("//", "/*", "*"))


def declared_at(line, name):
    """Whether `line` declares or defines `name` (a plain or Class::member
    name), as opposed to calling it."""
    pattern = r"(?:^|[\s\*&:])((?:\w+::)*" + re.escape(name) + r")\s*\("
    for match in re.finditer(pattern, line):
        start = match.start(1)
        if start > 0 and line[start - 1] == ":" and "::" not in name:
            continue  # a member of some other class
        prefix = without_template_arguments(line[:start])
        if re.search(r"[(={};,.?!+/%|^]|->|\s-", prefix):
            continue  # an expression: a call
        words = re.findall(r"[A-Za-z_]\w*", prefix)
        if not prefix.strip():
            if start == 0 or line.lstrip().startswith("~") or "::" in name:
                return True  # at the margin (a return type above), or a constructor
            continue  # a call as a statement
        if words and words[-1] in NOT_A_TYPE:
            continue
        return True
    return False


def without_template_arguments(text):
    """`text` without what its angle brackets hold (a return type's)."""
    while True:
        shorter = re.sub(r"<[^<>]*>", "", text)
        if shorter == text:
            return text
        text = shorter


def class_blocks(lines, cls):
    """(first, last) line indexes of each definition of class or struct `cls`."""
    blocks = []
    head = re.compile(r"^(\s*)(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?" + re.escape(cls) + r"\b(?!.*;\s*$)")
    for i, line in enumerate(lines):
        match = head.match(line)
        if not match:
            continue
        indent = match.group(1)
        for j in range(i + 1, len(lines)):
            if lines[j].startswith(indent + "};"):
                blocks.append((i, j))
                break
    return blocks


def function_sites(tree, name):
    """[(file, index)] where the function or class `name` is declared or
    defined (its namespaces dropped: `platform::FileLock::open` is
    `FileLock::open`)."""
    parts = name.split("::")
    while len(parts) > 1 and parts[0][:1].islower():
        parts = parts[1:]
    sites = []
    for rel, lines in tree.sources(production_only=True):
        if parts[-1] not in tree.texts[rel]:
            continue
        # A class of that name.
        if len(parts) == 1:
            for first, _ in class_blocks(lines, parts[0]):
                sites.append((rel, first))
        # A definition or declaration of the plain or qualified name.
        qualified = "::".join(parts)
        for i, line in enumerate(lines):
            if qualified in line and declared_at(line, qualified):
                sites.append((rel, i))
        # A member declared inside its class.
        if len(parts) >= 2:
            for first, last in class_blocks(lines, parts[-2]):
                for i in range(first + 1, last):
                    if parts[-1] in lines[i] and declared_at(lines[i], parts[-1]):
                        sites.append((rel, i))
    return sites


def gtest_sites(tree, name):
    match = GTEST.match(name)
    pattern = re.compile(r"\bTEST(?:_F|_P)?\(\s*" + re.escape(match.group(1)) + r"\s*,\s*" +
                         re.escape(match.group(2)) + r"\s*\)")
    return [(rel, i) for rel, lines in tree.sources(production_only=False) if match.group(2) in tree.texts[rel]
            for i, line in enumerate(lines) if pattern.search(line)]


def opening_comment(lines):
    block = []
    for line in lines:
        if not is_comment(line) and line.strip():
            break
        block.append(line)
    return block


def check(root):
    """The misses, one text each."""
    with open(os.path.join(root, PAGE), encoding="utf-8") as f:
        rules = rules_of(f.read())
    tree = Tree(root)
    misses = []

    def cites(block, verb, rule):
        return any(v == verb and rule in numbers for line in block for v, numbers in cited_rules(line))

    for rule, (page_line, text) in rules.items():
        where = f"{PAGE}:{page_line}: {rule}"
        for kind, name in clause_names(text):
            if kind == "function":
                verb = "Carries"
                if not IDENTIFIER.match(name):
                    misses.append(f"{where}: `{name}` is no function name")
                    continue
                sites = function_sites(tree, name)
                what = "function"
            elif C_PROGRAM.match(name):
                verb = "Proves"
                rel = os.path.join("ffi", "tests", "c", C_PROGRAM.match(name).group(1) + "_test.c")
                if rel in tree.files:
                    if not cites(opening_comment(tree.files[rel]), verb, rule):
                        misses.append(f"{where}: C test {name} ({rel}) does not say \"{verb} {rule} "
                                      f"(docs/stores.md).\" in its opening comment")
                else:
                    misses.append(f"{where}: C test {name} not found ({rel} is missing; renamed?)")
                continue
            elif GTEST.match(name):
                verb = "Proves"
                sites = gtest_sites(tree, name)
                what = "test"
            elif TEST_PROGRAM.match(name):
                verb = "Proves"
                declared = any(rel.endswith("CMakeLists.txt") and re.search(r"\(\s*" + re.escape(name) + r"\b",
                                                                             "\n".join(lines))
                               for rel, lines in tree.files.items())
                script = os.path.join("tools", "test.sh")
                lines = tree.files.get(script, [])
                named = [i for i, line in enumerate(lines) if re.search(r"\b" + re.escape(name) + r"\b", line)]
                if not declared:
                    misses.append(f"{where}: test program {name} is declared by no CMakeLists.txt (renamed?)")
                elif not named:
                    misses.append(f"{where}: test program {name} is not run by {script}")
                elif not any(cites(comment_above(lines, i, skip=0, shell=True), verb, rule) for i in named):
                    misses.append(f"{where}: test program {name}: no \"{verb} {rule} (docs/stores.md).\" "
                                  f"in the comment above its line in {script}")
                continue
            else:
                misses.append(f"{where}: `{name}` is no test name (Suite.Name, ffi.c_name or a test program)")
                continue
            if not sites:
                misses.append(f"{where}: {what} {name} not found in the tree (renamed or removed?)")
            elif not any(cites(comment_above(tree.files[rel], i), verb, rule) for rel, i in sites):
                places = ", ".join(f"{rel}:{i + 1}" for rel, i in sites[:3])
                misses.append(f"{where}: {what} {name} ({places}) does not say \"{verb} {rule} "
                              f"(docs/stores.md).\" right above it")

    # The words each rule's names leave in the code: a function's last
    # component, a test's name, a program's name.
    words = {rule: {cited_word(name) for _, name in clause_names(text)} for rule, (_, text) in rules.items()}
    for rel, lines in sorted(tree.files.items()):
        shell = not rel.endswith(SOURCE_SUFFIXES)
        for i, line in enumerate(lines):
            for _, numbers in cited_rules(line):
                here = cited_here(rel, lines, i, shell)
                for number in numbers:
                    if number not in rules:
                        misses.append(f"{rel}:{i + 1}: cites {number}, which {PAGE} does not have")
                    elif not words[number] & here:
                        misses.append(f"{rel}:{i + 1}: cites {number}, which names nothing declared below the "
                                      f"citation (a stale citation, or a name the page lost?)")
    return misses


def cited_word(name):
    """The word of `name` that its declaration, test or program line holds."""
    match = C_PROGRAM.match(name) or GTEST.match(name)
    if match:
        return match.group(match.lastindex)
    return name.split("::")[-1]


def cited_here(rel, lines, index, shell):
    """The words a citation at lines[index] may stand for: those of the lines
    below its comment (a declaration, a test, a program list), and for a C
    test program's opening comment, the program's name."""
    words = set()
    name = os.path.basename(rel)
    if rel.endswith(".c") and name.startswith("c_") and name.endswith("_test.c"):
        words.add(name[:-len("_test.c")])
    i = index + 1
    while i < len(lines) and is_comment(lines[i], shell):
        i += 1
    if shell:
        if i < len(lines):
            words.update(re.findall(r"[A-Za-z_]\w*", lines[i]))
        return words
    # The declaration's first line with a name: what a "(" follows (a
    # function, a TEST and its names), or a class's name.
    for line in lines[i:i + SIGNATURE_LINES + 1]:
        if not line.strip() or is_comment(line):
            break
        if line.lstrip().startswith("template"):
            continue
        test = re.search(r"\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)", line)
        found = set(test.groups()) if test else set(re.findall(r"(~?[A-Za-z_]\w*)\s*\(", line))
        found.update(re.findall(r"\b(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)", line))
        if found:
            words.update(found)
            break
    return words


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    misses = check(root)
    for miss in misses:
        print(miss)
    if misses:
        print(f"check_stores_page: {len(misses)} misses between {PAGE} and the code", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
