#!/usr/bin/env python3
"""Fails when the folders of the core include each other in a loop.

Reads the `#include "core/<folder>/..."` lines of every file below the given
core folder and draws one edge per pair of folders (a file directly in core/
belongs to no folder: the base every folder may use). A loop is a set of
folders each reachable from the others; each is printed with one include line
per edge, and the exit status is 1.

    tools/check_core_folders.py core
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"core/([^/"]+)/')


def folder_edges(core):
    """{folder: {included folder: first 'file:line' that includes it}}"""
    edges = {}
    for path in sorted(core.rglob("*")):
        relative = path.relative_to(core)
        if not path.is_file() or len(relative.parts) < 2:
            continue
        source = relative.parts[0]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and match.group(1) != source:
                where = f"{path.relative_to(core.parent)}:{number}"
                edges.setdefault(source, {}).setdefault(match.group(1), where)
    return edges


def loops(edges):
    """The strongly connected sets of two folders or more (Tarjan), each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for next_node in sorted(edges.get(node, {})):
            if next_node not in index:
                visit(next_node)
                low[node] = min(low[node], low[next_node])
            elif next_node in on_stack:
                low[node] = min(low[node], index[next_node])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                found.append(sorted(members))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(found)


def cycle_through(edges, members):
    """One cycle through the set, from its first folder, as a list of folders."""
    start, inside = members[0], set(members)
    paths = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for next_node in sorted(edges.get(node, {})):
            if next_node == start:
                return paths[node] + [start]
            if next_node in inside and next_node not in paths:
                paths[next_node] = paths[node] + [next_node]
                queue.append(next_node)
    return [start]


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    core = pathlib.Path(argv[1]).resolve()
    if not core.is_dir():
        print(f"not a folder: {core}", file=sys.stderr)
        return 2
    edges = folder_edges(core)
    found = loops(edges)
    for members in found:
        cycle = cycle_through(edges, members)
        print("folder loop: " + " -> ".join(cycle))
        for source, target in zip(cycle, cycle[1:]):
            print(f"  {source} -> {target}: {edges[source][target]}")
    if found:
        return 1
    print(f"no folder loop among {len(edges)} folders of {core.name}/")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
