#!/usr/bin/env python3
"""check-layers.py: fails, naming the places, when an #include points up.

The order is read from the "Layers" block of docs/ARCHITECTURE.md: one line of components, lowest
first (components joined by commas share a level and include none of each other), then one line per
component whose folders are layered too. A component's own files (include/ and src/) include only that
component and the ones on lower levels; its other files (tests, tools, fuzz targets) may also include
the test kits named on the `test kits:` line. Inside a layered component,
a file of include/<component>/F/ or src/F/ includes only folders up to F in that line's order; the
files at the top of include/<component>/ and src/ are the component's base, below every folder.
Usage: check-layers.py [ROOT]
"""
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
BLOCK = re.compile(r"```layers\n(.*?)```", re.S)
BASE = "(base)"


def read_layers(root):
    text = open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8").read()
    match = BLOCK.search(text)
    if not match:
        sys.exit("check-layers: docs/ARCHITECTURE.md has no ```layers block")
    lines = {}
    for line in match.group(1).splitlines():
        if line.strip():
            name, _, rest = line.partition(":")
            lines[name.strip()] = rest.split()
    return lines.pop("components"), lines.pop("test kits", []), lines


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    levels, kits, folders = read_layers(root)
    rank = {c: i for i, level in enumerate(levels) for c in level.split(",")}
    components = list(rank)
    # Longest first, so that testing/simulator/ is not taken for testing/.
    by_length = sorted(components, key=len, reverse=True)
    # Where an include "top/..." can come from: every component with include/top/.
    public = {}
    for c in components:
        d = os.path.join(root, c, "include")
        if os.path.isdir(d):
            for top in os.listdir(d):
                public.setdefault(top, []).append(c)

    def component_of(rel):
        return next((c for c in by_length if rel.startswith(c + "/")), None)

    def place(rel, c):
        """(own code?, folder) of a file of component c."""
        parts = rel[len(c) + 1 :].split("/")
        if parts[0] == "include":
            return True, parts[2] if len(parts) > 3 else BASE
        if parts[0] == "src":
            return True, parts[1] if len(parts) > 2 else BASE
        return False, None

    def resolve(rel, c, inc):
        """The repository path an include names, or None for a system or generated one."""
        here = os.path.dirname(os.path.join(root, rel))
        candidates = [os.path.join(here, inc)] + [os.path.join(root, c, d, inc) for d in ("src", "tests")]
        candidates += [os.path.join(root, o, "include", inc) for o in public.get(inc.split("/")[0], [])]
        # Tests borrow other components' test support and sources (their CMake lists say which).
        candidates += [os.path.join(root, o, d, inc) for o in components for d in ("tests", "src")]
        for path in candidates:
            if os.path.isfile(path):
                return os.path.relpath(os.path.normpath(path), root)
        return None

    files = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard",
                            "*.h", "*.cpp", "*.c"], check=True,
                           capture_output=True, text=True).stdout.split()
    faults = []
    for rel in files:
        c = component_of(rel)
        if c is None or not os.path.isfile(os.path.join(root, rel)):
            continue
        own, folder = place(rel, c)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(rel, c, m.group(1))
                if target is None:
                    continue
                t = component_of(target)
                if t is None:
                    continue
                where = f"{rel}:{number}: includes {target}"
                if t != c:
                    allowed = rank[t] < rank[c] or (not own and t in kits)
                    if not allowed:
                        faults.append(f"{where}: {t} is not below {c}")
                    continue
                order = folders.get(c)
                if not own or order is None:
                    continue
                target_own, target_folder = place(target, c)
                if not target_own:
                    faults.append(f"{where}: {c}'s own code includes its tests")
                    continue
                levels = {f: i for i, f in enumerate([BASE] + order)}
                for f in (folder, target_folder):
                    if f not in levels:
                        faults.append(f"{where}: folder {f} is not in the {c} line of the layers")
                        break
                else:
                    if levels[target_folder] > levels[folder]:
                        faults.append(f"{where}: {c} folder {target_folder} is above {folder}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} includes point up (order: docs/ARCHITECTURE.md, Layers)")
        return 1
    print(f"check-layers: {len(files)} sources include only what is below them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
