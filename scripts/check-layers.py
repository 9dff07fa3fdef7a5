#!/usr/bin/env python3
"""Checks that the sources are layered: every #include of a project header in src/ and devserver/
runs from a folder to a folder below it (or to the same folder), and no headers include each
other in a circle.

The layers are listed below, lowest first; a folder may include itself and any folder listed
before it, and nothing after it. In the folders of STRICT a file is also taken with its header
(x.cpp and x.hpp are one piece) when looking for circles, so that a piece whose code uses another
is never used by that other's header: there every piece is below or above each other. Elsewhere a
facade and its detail (http/client and http/internal/exchange, json/reader and json/targets) may
use each other's headers from their code. Prints every include that breaks a rule and exits 1; prints one line
and exits 0 when there is none.

Usage: scripts/check-layers.py [ROOT]
"""
import os
import re
import sys

LAYERS = [
    "src/base",
    "src/json",
    "src/net",
    "src/http",
    "src/asio",
    "src/ws",
    "src/protocol",
    "src/config",
    "src/expose",
    "src/controlplane",
    "src/localagent",
    "src/inspector",
    "src/embeddedagent",
    "src/cli",
    "devserver/state",
    "devserver/relay",
    "devserver/sessions",
    "devserver/admin",
    "devserver",
]

STRICT = ("src/ws", "src/inspector", "src/embeddedagent", "devserver")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = (".hpp", ".cpp", ".h", ".cc")


def folder_of(path):
    """The layer a file belongs to (its folder, or the nearest listed folder above it)."""
    d = os.path.dirname(path)
    while d and d not in LAYERS:
        d = os.path.dirname(d)
    return d or None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = []
    graph = {}  # node (path without extension) -> included nodes in the same folder
    files = []
    for top in ("src", "devserver"):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for n in names:
                if n.endswith(SOURCE):
                    files.append(os.path.relpath(os.path.join(dirpath, n), root))
    for f in sorted(files):
        here = folder_of(f)
        if here is None:
            problems.append(f"{f}: in no listed layer (add its folder to scripts/check-layers.py)")
            continue
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        strict = here.startswith(STRICT)
        node = os.path.splitext(f)[0] if strict else f
        graph.setdefault(node, set())
        edges = strict or f.endswith((".hpp", ".h"))
        for inc in INCLUDE.findall(text):
            # Project headers are named from src/ or from the checkout's root (devserver/...).
            target = inc if inc.startswith("devserver/") else "src/" + inc
            if not os.path.exists(os.path.join(root, target)):
                continue  # a generated file or a header of the same folder named another way
            there = folder_of(target)
            if there is None:
                continue
            if rank[there] > rank[here]:
                problems.append(f"{f}: includes {inc}, from a higher layer ({there} above {here})")
            tnode = os.path.splitext(target)[0] if strict else target
            if edges and there == here and tnode != node:
                graph[node].add(tnode)

    # Circles among the pieces of one folder.
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                cycle = stack[stack.index(m):] + [m]
                problems.append("circle of includes: " + " -> ".join(cycle))
            elif m not in state:
                visit(m)
        stack.pop()
        state[n] = 2

    sys.setrecursionlimit(10000)
    for n in sorted(graph):
        if n not in state:
            visit(n)

    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"layers: {len(files)} files, every include runs downwards, no circles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
