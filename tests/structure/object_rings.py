#!/usr/bin/env python3
"""Fails when object files of a shipped program depend on one another round a ring.

An object depends on another when it needs a symbol that only the other defines, as the
linker sees it: strong definitions and undefined references read with the toolchain's nm
(weak and unique definitions, such as inline functions and templates, are emitted by every
user and make no dependency). Every ring, of any length, is reported with one cycle through
it and the symbol that carries each step.

Usage: object_rings.py NM PROGRAM=OBJ|OBJ|... [PROGRAM=...]
"""

import os
import shutil
import subprocess
import sys

STRONG = set("TDBRGSA")


def read_symbols(nm, obj):
    out = subprocess.run([nm, "-P", obj], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind in STRONG:
            defined.add(name)
    return defined, undefined


def dependency_graph(nm, objects):
    symbols = {obj: read_symbols(nm, obj) for obj in objects}
    definers = {}
    for obj, (defined, _) in symbols.items():
        for name in defined:
            definers.setdefault(name, []).append(obj)
    edges = {obj: {} for obj in objects}
    for obj, (_, undefined) in symbols.items():
        for name in sorted(undefined):
            for target in definers.get(name, []):
                if target != obj:
                    edges[obj].setdefault(target, name)
    return edges


def rings(edges):
    """Strongly connected components of more than one object (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        work = [(v, iter(sorted(edges[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def cycle_through(edges, component):
    """One shortest cycle from the first object of the component back to it."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for w in sorted(edges[node]):
            if w not in members:
                continue
            if w == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if w not in previous:
                previous[w] = node
                queue.append(w)
    return [start]


def short_name(obj):
    # ".../CMakeFiles/<target>.dir/<source>.o" reads as "<target>/<source>.o".
    head, sep, tail = obj.rpartition("/CMakeFiles/")
    return tail.replace(".dir/", "/", 1) if sep else obj


def demangler():
    filt = shutil.which("c++filt")

    def demangle(name):
        if not filt:
            return name
        return subprocess.run([filt, name], capture_output=True, text=True).stdout.strip() or name

    return demangle


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    nm, programs = argv[1], argv[2:]
    demangle = demangler()
    failed = False
    for spec in programs:
        program, _, listed = spec.partition("=")
        objects = sorted({o for o in listed.split("|") if o})
        missing = [o for o in objects if not os.path.exists(o)]
        if not objects or missing:
            print(f"{program}: object files missing (build first): {' '.join(missing) or 'none listed'}")
            failed = True
            continue
        edges = dependency_graph(nm, objects)
        found = rings(edges)
        for component in found:
            cycle = cycle_through(edges, component)
            steps = [short_name(cycle[0])]
            for a, b in zip(cycle, cycle[1:]):
                steps.append(f"-> {short_name(b)} (for {demangle(edges[a][b])})")
            print(f"{program}: ring of {len(component)} objects: {' '.join(steps)}")
            others = [short_name(o) for o in component if o not in cycle]
            if others:
                print(f"{program}:   also in the ring: {' '.join(others)}")
        if not found:
            print(f"{program}: {len(objects)} objects, no ring")
        failed = failed or bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
