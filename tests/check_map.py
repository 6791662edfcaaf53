#!/usr/bin/env python3
"""Holds docs/architecture.md to the code: every path it names exists, and in
each table row that names both files and functions, every function is defined
or declared in one of the row's files (or in a file the row's files name by
their folder).

    check_map.py SOURCE_DIR
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
doc = root / "docs" / "architecture.md"
text = doc.read_text()
faults = []

# A path: a word with a slash or a known file ending, in backticks.
PATH = re.compile(r"`([A-Za-z0-9_.\-/]+(?:/|\.(?:h|hpp|c|cpp|py|sh|md|txt)))`")
# A function: an identifier (C or kx::), in backticks, as the tables give it.
FUNC = re.compile(r"`((?:kx::)?(?:[a-z_]+::)?[A-Za-z_][A-Za-z0-9_]*)`")


def resolve(path, near):
    """A path as written: from the root, inside a folder or beside a file
    named before it on the line, or a bare file name that only one file of
    the tree bears."""
    if (root / path).exists():
        return root / path
    for base in near:
        cand = (base if base.is_dir() else base.parent) / path
        if cand.exists():
            return cand
    if "/" not in path:
        same = [f for f in root.rglob(path) if not any(part.startswith("build") for part in f.parts)]
        if len(same) == 1:
            return same[0]
    return None


function_table = False
for lineno, line in enumerate(text.splitlines(), 1):
    named = []
    for p in PATH.findall(line):
        found = resolve(p, named)
        if found is None:
            faults.append(f"line {lineno}: {p} does not exist")
        else:
            named.append(found)
    if not line.startswith("|"):
        function_table = False
        continue
    cells = [c.strip() for c in line.strip("|").split("|")]
    if cells[-1] == "Function":  # the head of a table of steps
        function_table = True
        continue
    if not line.startswith("| ") or not function_table or set(cells[-1]) <= set("-"):
        continue
    files = [f for f in named if f.is_file()]
    funcs = FUNC.findall(cells[-1])
    if not files or not funcs:
        continue
    sources = "\n".join(f.read_text(errors="replace") for f in files)
    for fn in funcs:
        short = fn.split("::")[-1]
        if not re.search(rf"\b{re.escape(short)}\s*\(", sources):
            faults.append(f"line {lineno}: {fn} is not in {', '.join(str(f.relative_to(root)) for f in files)}")

for f in faults:
    print(f)
if faults:
    sys.exit(1)
print("docs/architecture.md: every path exists and every function is where the map says")
