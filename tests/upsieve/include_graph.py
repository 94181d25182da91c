#!/usr/bin/env python3
"""The layering of a source folder (upsieve by default), from its #include "..." lines.

Prints which folder uses which and, file by file, what each unit (a .cpp with its header)
includes of the folder. Fails when the folders include each other in a cycle, when headers do,
or when a folder's CMakeLists.txt builds a source file of another folder.
Usage: include_graph.py SOURCE_ROOT [FOLDER]"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = re.compile(r'[\w${}./-]+\.(?:cpp|cc|c)\b')


def find_cycle(graph):
    """One cycle of `graph` (node -> set of nodes) as a list that starts and ends on the same
    node, or None."""
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                cycle = visit(nxt)
                if cycle:
                    return cycle
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def main():
    root = sys.argv[1]
    top = sys.argv[2] if len(sys.argv) > 2 else "upsieve"
    files, lists = {}, []
    for base, _, names in os.walk(os.path.join(root, top)):
        for name in names:
            path = os.path.relpath(os.path.join(base, name), root)
            if name.endswith((".h", ".cpp")):
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    files[path] = {i for i in INCLUDE.findall(f.read()) if i.startswith(top + "/")}
            elif name == "CMakeLists.txt":
                lists.append(path)

    units = {}
    for path, includes in files.items():
        unit = os.path.splitext(path)[0]
        units.setdefault(unit, set()).update(os.path.splitext(i)[0] for i in includes)
        units[unit].discard(unit)
    folders = {}
    for unit, uses in units.items():
        here = os.path.dirname(unit)
        folders.setdefault(here, set()).update(
            os.path.dirname(u) for u in uses if os.path.dirname(u) != here)

    print("Folders:")
    for folder in sorted(folders):
        print(f"  {folder} -> {', '.join(sorted(folders[folder])) or '-'}")
    print("Units (a .cpp with its header):")
    for unit in sorted(units):
        print(f"  {unit} -> {', '.join(sorted(units[unit])) or '-'}")

    failed = []
    cycle = find_cycle(folders)
    if cycle:
        failed.append("folders include each other: " + " -> ".join(cycle))
    headers = {p: {i for i in inc if i.endswith(".h")} for p, inc in files.items()
               if p.endswith(".h")}
    cycle = find_cycle(headers)
    if cycle:
        failed.append("headers include each other: " + " -> ".join(cycle))
    for path in sorted(lists):
        folder = os.path.dirname(path)
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = re.sub(r"#.*", "", f.read())
        for source in SOURCE.findall(text):
            if "/" in source:
                failed.append(f"{path} builds {source}, which is not its folder's")
    for problem in failed:
        print("FAIL: " + problem)
    if not failed:
        print("No cycle: every folder uses only folders below it.")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
