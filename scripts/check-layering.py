#!/usr/bin/env python3
"""Checks cmake/layers.txt, the table of the libraries of src/ and tools/,
for what the compiler does not see.

The compiler holds each include to the libraries its target links
(cmake/Layering.cmake); this holds the table to the build and the README:
the table itself (every name known, no cycle), every C++ file in exactly one
library, CMake's targets against it (each target's files and the libraries
it links, publicly or privately, from the file tests/layering/CMakeLists.txt
writes at configure time), and the README's list of libraries, which it
writes from the table.

  check-layering.py [--root DIR] [--targets FILE]   check; status 1 with one
                                                    line per fault
  check-layering.py [--root DIR] --write-readme     rewrite the README's list
"""

import argparse
import difflib
import fnmatch
import os
import re
import sys

SCANNED = ("src", "tools")  # every C++ file under these belongs to a library
CXX_SUFFIXES = (".cpp", ".cc", ".c", ".hpp", ".h")
TABLE = "cmake/layers.txt"
README = "README.md"
README_BEGIN = "<!-- libraries: written from cmake/layers.txt by scripts/check-layering.py --write-readme -->"
README_END = "<!-- end of the libraries -->"

UNIT = re.compile(r"^(library|program) ([A-Za-z0-9_.+-]+): (.+)$")
FIELD = re.compile(r"^  (files|public|private|targets) (.+)$")


class Unit:
    def __init__(self, kind, name, about, line):
        self.kind = kind
        self.name = name
        self.about = about
        self.line = line
        self.files = []
        self.public = []
        self.private = []
        self.targets = [name]


class Layers:
    """The table, read and checked for its own soundness."""

    def __init__(self, path, faults):
        self.path = path
        self.units = {}
        self.order = []
        self._read(faults)
        self._check(faults)

    def _read(self, faults):
        unit = None
        with open(self.path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.rstrip("\n")
                if not line.strip() or line.startswith("#"):
                    continue
                where = f"{TABLE}:{number}"
                m = UNIT.match(line)
                if m:
                    kind, name, about = m.groups()
                    if name in self.units:
                        faults.append(f"{where}: {name} is listed twice")
                    unit = Unit(kind, name, about, number)
                    self.units[name] = unit
                    self.order.append(name)
                    continue
                m = FIELD.match(line)
                if not m or unit is None:
                    faults.append(f"{where}: not a line of the table: {line!r}")
                    continue
                key, values = m.group(1), m.group(2).split()
                if key == "targets":
                    unit.targets = values
                else:
                    getattr(unit, key).extend(values)

    def _check(self, faults):
        for unit in self.units.values():
            where = f"{TABLE}:{unit.line}"
            if not unit.files:
                faults.append(f"{where}: {unit.name} names no files")
            for used in unit.public + unit.private:
                if used not in self.units:
                    faults.append(f"{where}: {unit.name} uses {used}, which the table does not list")
                elif used == unit.name:
                    faults.append(f"{where}: {unit.name} uses itself")
        # Libraries used by one another in a circle are one layer, not two.
        state = {}

        def visit(name, path):
            state[name] = "open"
            unit = self.units[name]
            for used in unit.public + unit.private:
                if used not in self.units:
                    continue
                if state.get(used) == "open":
                    circle = path[path.index(used):] + [used]
                    faults.append(f"{TABLE}: the libraries use each other in a circle: {' -> '.join(circle)}")
                elif used not in state:
                    visit(used, path + [used])
            state[name] = "done"

        for name in self.order:
            if name not in state:
                visit(name, [name])

    def owner(self, path):
        """The unit a file (path relative to the root) belongs to: the most
        specific entry that names it (a file, then a pattern, then the
        longest folder), or None."""
        best = None
        best_rank = None
        tied = []
        for unit in self.units.values():
            for entry in unit.files:
                if entry.endswith("/"):
                    rank = (0, len(entry)) if path.startswith(entry) else None
                elif any(c in entry for c in "*?["):
                    rank = (1, len(entry)) if fnmatch.fnmatchcase(path, entry) else None
                else:
                    rank = (2, len(entry)) if path == entry else None
                if rank is None:
                    continue
                if best_rank is None or rank > best_rank:
                    best, best_rank, tied = unit, rank, []
                elif rank == best_rank and unit is not best:
                    tied.append(unit.name)
        return best, tied


def source_files(root):
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(CXX_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def check_files(root, layers, faults):
    for path in source_files(root):
        unit, tied = layers.owner(path)
        if unit is None:
            faults.append(f"{path}: belongs to no library of {TABLE}")
        elif tied:
            faults.append(f"{path}: belongs to {unit.name} and {', '.join(tied)} alike in {TABLE}")


def readme_list(layers):
    def names(uses):
        return ", ".join(f"`{used}`" for used in uses)

    lines = []
    for name in layers.order:
        unit = layers.units[name]
        if unit.public and unit.private:
            uses = f"uses {names(unit.public)}, and privately {names(unit.private)}"
        elif unit.public:
            uses = f"uses {names(unit.public)}"
        elif unit.private:
            uses = f"uses {names(unit.private)} privately"
        else:
            uses = "uses no other library"
        lines.append(f"- `{name}` ({', '.join(f'`{entry}`' for entry in unit.files)}): {unit.about}; {uses}")
    return lines


def split_readme(text):
    lines = text.split("\n")
    try:
        begin = lines.index(README_BEGIN)
        end = lines.index(README_END, begin)
    except ValueError:
        return None
    return lines[: begin + 1], lines[begin + 1 : end], lines[end:]


def check_readme(root, layers, faults):
    with open(os.path.join(root, README), encoding="utf-8") as f:
        parts = split_readme(f.read())
    if parts is None:
        faults.append(f"{README}: no list of libraries between {README_BEGIN} and {README_END}")
        return
    wanted = readme_list(layers)
    if parts[1] != wanted:
        diff = difflib.unified_diff(parts[1], wanted, README, TABLE, lineterm="")
        faults.append(f"{README}: its list of libraries differs from {TABLE} "
                      f"(scripts/check-layering.py --write-readme rewrites it):\n" + "\n".join(diff))


def write_readme(root, layers):
    path = os.path.join(root, README)
    with open(path, encoding="utf-8") as f:
        parts = split_readme(f.read())
    if parts is None:
        sys.exit(f"{README}: add the two lines {README_BEGIN} and {README_END} where the list goes")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts[0] + readme_list(layers) + parts[2]))


def read_targets(path):
    """CMake's targets as tests/layering/CMakeLists.txt writes them."""
    targets = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition(" ")
            if key == "target":
                current = targets[value] = {"dir": "", "source": [], "link": [], "interface": []}
            elif current is not None and key in current:
                if key == "dir":
                    current["dir"] = value
                else:
                    current[key].append(value)
    return targets


def check_targets(root, layers, path, faults, notes):
    targets = read_targets(path)
    root = os.path.realpath(root)
    for name in layers.order:
        unit = layers.units[name]
        for target_name in unit.targets:
            if target_name == "none":
                break
            target = targets.get(target_name)
            if target is None:
                notes.append(f"{target_name}: no such target in this build tree; its links are not checked")
                continue
            for source in target["source"]:
                if source.startswith("$<") or not source.endswith(CXX_SUFFIXES):
                    continue  # object files of other targets, assembler data
                full = os.path.realpath(os.path.join(target["dir"], source))
                relative = os.path.relpath(full, root)
                owner, _ = layers.owner(relative)
                if owner is not unit:
                    put = f"puts it in {owner.name}" if owner else "puts it in no library"
                    faults.append(f"CMake builds {relative} into {target_name}, but {TABLE} {put}")
            # For a static library CMake keeps a PRIVATE use in its interface
            # only as $<LINK_ONLY:...>; a plain entry there is a PUBLIC one.
            public = {entry for entry in target["interface"] if entry in layers.units}
            private = {entry for entry in target["link"] if entry in layers.units} - public
            for kind, table_side, cmake_side in (("publicly", set(unit.public), public),
                                                 ("privately", set(unit.private), private)):
                for missing in sorted(table_side - cmake_side):
                    faults.append(f"{target_name}: {TABLE} says it uses {missing} {kind}, "
                                  f"but CMake does not link it so")
                for extra in sorted(cmake_side - table_side):
                    faults.append(f"{target_name}: CMake links {extra} {kind}, "
                                  f"which {TABLE} does not say")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--targets", help="the targets file a configured build tree wrote")
    parser.add_argument("--write-readme", action="store_true")
    args = parser.parse_args()

    faults = []
    notes = []
    layers = Layers(os.path.join(args.root, TABLE), faults)
    if args.write_readme:
        if faults:
            sys.exit("\n".join(faults))
        write_readme(args.root, layers)
        return 0
    if not faults:  # a broken table would only add confusing faults below
        check_files(args.root, layers, faults)
        check_readme(args.root, layers, faults)
        if args.targets:
            check_targets(args.root, layers, args.targets, faults, notes)
    for note in notes:
        print(f"note: {note}")
    for fault in faults:
        print(f"layering: {fault}", file=sys.stderr)
    if faults:
        print(f"layering: faults: {len(faults)}; the rules are in {TABLE}", file=sys.stderr)
        return 1
    print(f"layering: {TABLE} holds every file of {' and '.join(SCANNED)}"
          f"{', and CMake' if args.targets else ''} and the README keep to it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
