#!/usr/bin/env python3
"""Checks the include structure of the sources.

Every folder has a layer; a file may include headers of its own folder and of
lower layers only, and the includes between files form no circle. Prints each
violation as FILE: includes HEADER (LAYER over LAYER) and exits 1 when there
is any.
"""
import os
import re
import sys

# Lowest first. A folder not named here is an error, so a new folder is placed
# on purpose.
LAYERS = [
    ["common"],
    ["common/genotypes"],
    ["kinstate/kernels"],
    ["kinstate/records"],
    ["kinstate/ancestry"],
    ["kinstate/em"],
    ["kinstate/screen"],
    ["kinstate/outputs"],
    ["kinstate/pairs"],
    ["kinstate", "kinadj"],
]
SOURCE_DIRS = ["common", "kinstate", "kinadj"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(folder):
    for rank, names in enumerate(LAYERS):
        if folder in names:
            return rank
    return None


def main(root):
    files = {}
    for top in SOURCE_DIRS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith((".hpp", ".cpp", ".h")):
                    path = os.path.relpath(os.path.join(folder, name), root)
                    with open(os.path.join(root, path), encoding="utf-8") as f:
                        files[path] = INCLUDE.findall(f.read())
    problems = []
    for path, includes in sorted(files.items()):
        own = layer_of(os.path.dirname(path))
        if own is None:
            problems.append(f"{path}: its folder has no layer in {sys.argv[0]}")
            continue
        for header in includes:
            if header not in files:
                continue
            theirs = layer_of(os.path.dirname(header))
            if theirs is not None and theirs > own:
                problems.append(f"{path}: includes {header} (a higher layer)")
            elif theirs == own and os.path.dirname(header) != os.path.dirname(path):
                problems.append(f"{path}: includes {header} (a folder beside its own)")
    # Circles between files: depth-first search over the include graph.
    state = {}
    stack = []

    def visit(path):
        state[path] = 1
        stack.append(path)
        for header in files.get(path, []):
            if header not in files:
                continue
            if state.get(header) == 1:
                circle = stack[stack.index(header):] + [header]
                problems.append("include circle: " + " -> ".join(circle))
            elif header not in state:
                visit(header)
        stack.pop()
        state[path] = 2

    # A .cpp and its own header are one unit: a circle through them is still
    # a circle between units, so fold each .cpp into its header.
    for path in list(files):
        if path.endswith(".cpp"):
            header = path[:-4] + ".hpp"
            if header in files:
                files[header] = files[header] + [h for h in files[path] if h != header]
    for path in sorted(files):
        if path not in state:
            visit(path)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
