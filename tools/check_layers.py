#!/usr/bin/env python3
"""Fails when the driver's include graph runs upward or in a circle.

The build already refuses an include of a folder a library does not link; this check adds what
the build cannot see: circles between the files of one folder (a header and its source count as
one module) and includes of sim/ or of a higher folder written anywhere in driver/.
"""
import os
import re
import sys

# Lowest first: a module may include only modules of its own folder or of folders before it.
LAYERS = ["driver/support", "driver/core", "driver/mixer", "driver/control", "driver/audio", "driver/asio", "driver"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def modules(root):
    found = {}
    for folder, _, files in os.walk(os.path.join(root, "driver")):
        rel = os.path.relpath(folder, root)
        if "tests" in rel.split(os.sep):
            continue
        for name in files:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(rel, name)
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    found.setdefault(os.path.splitext(path)[0], []).extend(INCLUDE.findall(f.read()))
    return found


def layer(module):
    folder = os.path.dirname(module)
    return LAYERS.index(folder) if folder in LAYERS else None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    mods = modules(root)
    faults = []
    edges = {m: set() for m in mods}
    for m, includes in mods.items():
        for inc in includes:
            if inc.startswith("sim/"):
                faults.append(f"{m} includes {inc}: the driver never sees the simulated machine")
            target = os.path.splitext(inc)[0]
            if target in mods and target != m:
                edges[m].add(target)
                if layer(m) is None or layer(target) is None or layer(target) > layer(m):
                    faults.append(f"{m} includes {inc}: a lower folder includes a higher one")
    # Circles: strongly connected sets of more than one module.
    index, low, stack, on, counter = {}, {}, [], set(), [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            circle = []
            while True:
                w = stack.pop()
                on.discard(w)
                circle.append(w)
                if w == v:
                    break
            if len(circle) > 1:
                faults.append("circle: " + " -> ".join(sorted(circle)))

    sys.setrecursionlimit(10000)
    for m in sorted(mods):
        if m not in index:
            visit(m)
    for f in faults:
        print(f)
    print(f"{len(mods)} modules checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
