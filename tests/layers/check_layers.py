#!/usr/bin/env python3
"""The house's layers, as the build keeps them.

- Nothing in core/ includes a front end or the C interface: a core file includes only core/
  headers, the generated version header and the system's.
- The production line's layers, each over the one below: a board job (board/) over the core,
  the production record (records/) over board/, the station (station/) over records/ and
  board/. None of them sees a front end.
- The front ends: the C interface (capi/, with include/tarvel.h) over board/ and records/, the
  command line (cli/) over the line's three layers, the simulator (sim/) and the window's
  controller (app/) over the core alone; the two windows (ui/, winui/) on app/ and the core.
- The folders' include graph (core's parts each a folder of their own) has no cycle.

    check_layers.py SOURCE_DIR [--pretend FILE=INCLUDE]

--pretend adds an include to FILE as if it were written there: the check's own test, that a
layer including one above it fails.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
FOLDERS = ("core", "board", "records", "station", "capi", "app", "ui", "winui", "cli", "sim",
           "python")
CODE = (".h", ".hpp", ".cpp", ".c")
# What each folder may include besides core/ (and headers beside it or generated).
ALLOWED = {
    "core": (),
    "board": (),
    "records": ("board",),
    "station": ("board", "records"),
    "capi": ("include", "board", "records"),
    "app": (),
    "cli": ("board", "records", "station"),
    "sim": (),
    "ui": ("app",),
    "winui": ("app",),
    "python": (),
}


def folder_of(path):
    """core/engine/x.h -> core/engine; cli/x.cpp -> cli; None outside the layered folders."""
    parts = path.split("/")
    if parts[0] not in FOLDERS:
        return None
    if parts[0] == "core" and len(parts) > 2:
        return "core/" + parts[1]
    return parts[0]


def main():
    root = sys.argv[1]
    pretend = {}
    if len(sys.argv) == 4 and sys.argv[2] == "--pretend":
        file, included = sys.argv[3].split("=", 1)
        pretend[file] = f'#include "{included}"\n'
    faults = []
    graph = {}
    for top in FOLDERS:
        for base, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith(CODE):
                    continue
                path = os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/")
                here = folder_of(path)
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    text = f.read() + pretend.get(path, "")
                for included in INCLUDE.findall(text):
                    if "/" not in included:
                        # a file beside it, or a generated header (tarvel_version.h)
                        continue
                    there = folder_of(included)
                    top, own = included.split("/")[0], path.split("/")[0]
                    if top not in ("core", own) and top not in ALLOWED[own]:
                        faults.append(f"{path}: includes '{included}' from a layer it may not use")
                    if there and there != here:
                        graph.setdefault(here, set()).add(there)
    # A cycle among the folders, by depth-first search.
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                cycle = trail[trail.index(nxt):] + [nxt]
                faults.append("the folders include each other: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    for fault in faults:
        print("layers:", fault, file=sys.stderr)
    if faults:
        return 1
    edges = sum(len(v) for v in graph.values())
    print(f"layers: ok ({len(graph)} folders, {edges} include edges, no cycle, core, line and C interface clean)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
