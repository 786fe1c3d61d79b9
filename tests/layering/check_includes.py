#!/usr/bin/env python3
"""Keeps the floors of src/: reads every `#include "…"` line and checks it against the table
of which folder may include which. A folder that is not in the table fails, and so does a
circle among the folders. Also keeps two rules that the table cannot say: only the engine
folder compares engine names, and only the upper floors see the desktop (`Shell&`).

Usage: check_includes.py <src folder>
"""
import re
import sys
from pathlib import Path

# Folder -> the folders its own files may include (it may always include itself). Lower
# floors first; nothing includes a folder further up the list than itself except through
# this table.
ALLOWED = {
    "support": set(),
    "platform": {"support"},
    "profiles": {"platform", "support"},  # records and destination rules
    "state": {"profiles", "platform", "support"},  # the ground floor
    "shell": {"support"},  # the Shell interface, the headless shell
    "shell/gtk": {"shell", "state", "support"},
    "targets": {"state", "platform", "support"},
    "system": {"state", "platform", "support"},
    "versions": {"state", "profiles", "platform", "support"},
    "engine": {"engine/kopia", "engine/copy", "versions", "targets", "state", "platform",
               "support"},
    "engine/kopia": {"engine", "versions", "targets", "state", "platform", "support"},
    "engine/copy": {"engine", "versions", "state", "platform", "support"},
    "operations": {"engine", "versions", "targets", "system", "state", "profiles", "platform",
                   "support"},
    "status": {"engine", "shell", "state", "profiles", "support"},
    "scheduler": {"status", "operations", "engine", "versions", "shell", "state", "profiles",
                  "platform", "support"},
    "commands": {"status", "operations", "engine", "versions", "targets", "system", "shell",
                 "state", "profiles", "platform", "support"},
    "app": {"commands", "scheduler", "status", "operations", "engine", "versions", "targets",
            "system", "shell", "state", "profiles", "platform", "support"},  # the roof
    "main": {"app", "shell", "shell/gtk", "state", "support"},  # src/main.cpp
    # Test helpers: real pieces of any floor below the commands.
    "testing": {"shell", "operations", "engine", "engine/kopia", "engine/copy", "versions",
                "targets", "system", "state", "profiles", "platform", "support"},
}

# What the unit tests of a folder may include besides their folder's row and testing/: the
# real pieces above it that a test wires in.
TEST_EXTRAS = {
    "versions": {"engine", "engine/kopia"},  # retention and the space guard delete through them
    "state": {"commands"},  # the profiles store written through the add command
    "operations": {"engine/kopia", "engine/copy"},
}

# Folders whose own files may hold the desktop (`Shell&`); the floors below get plain values.
SEES_SHELL = {"commands", "app", "scheduler", "status", "shell", "shell/gtk", "main", "testing"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ENGINE_NAME_COMPARED = re.compile(r'(==|!=)\s*"kopia"|"kopia"\s*(==|!=)')


def node_of(relative_folder: str) -> str | None:
    """The table row of a folder below src/: the longest key it lies in."""
    if relative_folder in ("", "."):
        return "main"
    parts = relative_folder.split("/")
    for n in range(len(parts), 0, -1):
        key = "/".join(parts[:n])
        if key in ALLOWED:
            return key
    return None


def top(node: str) -> str:
    return node.split("/")[0]


def main() -> int:
    src = Path(sys.argv[1]).resolve()
    faults: list[str] = []
    edges: dict[str, set[str]] = {}
    for folder in sorted({p.parent for p in src.rglob("*") if p.suffix in (".h", ".cpp")}):
        relative = folder.relative_to(src).as_posix()
        if relative != "." and relative not in ALLOWED:
            faults.append(f"src/{relative}/: a folder the layering table does not know")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(src)
        folder = relative.parent.as_posix()
        node = "main" if folder == "." else folder
        if node not in ALLOWED:
            continue  # reported above
        is_test = path.name.endswith("_test.cpp")
        allowed = ALLOWED[node] | {node}
        if is_test:
            allowed |= {"testing"} | TEST_EXTRAS.get(node, set())
        text = path.read_text(encoding="utf-8")
        for included in INCLUDE.findall(text):
            target_folder = str(Path(included).parent.as_posix())
            if target_folder == ".":
                continue  # generated or same-folder files
            target = node_of(target_folder)
            if target is None:
                faults.append(f"src/{relative}: includes {included}, a folder the table does not know")
                continue
            if target not in allowed:
                faults.append(f"src/{relative}: {node}/ may not include {included}")
            elif not is_test and node != "testing" and top(target) != top(node):
                edges.setdefault(top(node), set()).add(top(target))
        if node != "engine" and not node.startswith("engine/") and ENGINE_NAME_COMPARED.search(text) \
                and not is_test and node != "testing":
            faults.append(f"src/{relative}: compares an engine name; engine_for() in engine/ does")
        if node not in SEES_SHELL and not is_test and re.search(r"\bShell\s*&", text):
            faults.append(f"src/{relative}: {node}/ takes the desktop (Shell&); give it plain values")

    # No circle among the top folders, whatever the table allows.
    state: dict[str, int] = {}

    def visit(n: str, trail: list[str]) -> None:
        state[n] = 1
        for m in sorted(edges.get(n, ())):
            if state.get(m) == 1:
                faults.append("circle: " + " -> ".join(trail[trail.index(m):] + [m]))
            elif m not in state:
                visit(m, trail + [m])
        state[n] = 2

    for n in sorted(edges):
        if n not in state:
            visit(n, [n])

    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} fault(s); the table is in {Path(__file__).name}")
        return 1
    print("layering: every include follows the table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
