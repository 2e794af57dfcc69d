#!/usr/bin/env python3
"""That the compiler refuses an include a library does not declare.

Each case plants one #include in a file of a library, preprocesses it (the
includes are the preprocessor's business) with that library's own flags
(the module map, its module and its include roots, as the build writes them
to layering/TARGET.flags) and expects clang to refuse it in every spelling:
rooted in quotes, in angle brackets, relative to the file, and as a whole
path; from a source file and from a header of the library. The same
spellings of an include the library does declare pass, so each refusal is
the layering's and not a broken command line. With the
project's own compiler and the include roots alone, the rooted spellings of
an undeclared include are not even found. And every header, preprocessed on
its own as a file of its library, includes only the headers of what its
library exposes (its public links), since every user includes it.

The planted files sit in a scratch folder beside links to the real library
folders, so "../worker/x.hpp" reaches the real header, and a real build of
the tree never sees them.

  compiler_layering_test.py --clang CLANG --cxx CXX --flags DIR --src DIR
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None  # set from the command line

REFUSED = "does not directly depend on a module exporting"
SPELLINGS = ("rooted in quotes", "in angle brackets", "relative to the file", "as a whole path")

# (library, its folder, an included library's folder, a header of it,
# whether the library declares that one, the spellings tried). The first two
# rows try every spelling from a source file and from a header; the rest
# the relative one, which a shared include root used to let through.
CASES = [
    ("lv_formats", "formats", "worker", "http_client.hpp", False, SPELLINGS),  # up two floors
    ("lv_formats", "formats", "core", "failure.hpp", True, SPELLINGS),  # a public use
    ("lv_core", "core", "formats", "launcher_manifest.hpp", False, SPELLINGS[2:3]),  # up
    ("lv_launch", "launch", "status", "update_status.hpp", False, SPELLINGS[2:3]),  # beside, not linked
    ("lv_status", "status", "install", "install_paths.hpp", False, SPELLINGS[2:3]),  # beside, not linked
    ("lv_app_logic", "app_logic", "app", "status_window.hpp", False, SPELLINGS[2:3]),  # into the window
    ("lv_worker", "worker", "launch", "start_launcher.hpp", True, SPELLINGS[2:3]),  # a private use
    ("lv_window", "app", "app_logic", "layout.hpp", True, SPELLINGS[2:3]),
]


def spelling(name, used_folder, header):
    return {
        "rooted in quotes": f'"{used_folder}/{header}"',
        "in angle brackets": f"<{used_folder}/{header}>",
        "relative to the file": f'"../{used_folder}/{header}"',
        "as a whole path": f'"{os.path.join(ARGS.src, used_folder, header)}"',
    }[name]


def read_flags(target):
    path = os.path.join(ARGS.flags, f"{target}.flags")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return [line for line in f.read().split("\n") if line]


def compile_file(command):
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    return run.returncode, run.stdout


def compile_all(jobs):
    """Each job's (status, output), the compilers run side by side."""
    commands = [job["command"] for job in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        return list(pool.map(compile_file, commands))


def read_module_map(path):
    """{module: [header, ...]} of a module map."""
    modules = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"module (\S+) \{", line)
            if m:
                current = modules.setdefault(m.group(1), [])
            m = re.match(r'\s*textual header "([^"]+)"', line)
            if m and current is not None:
                current.append(m.group(1))
    return modules


class Planted:
    """A scratch src/ with links to the real library folders and a folder of
    planted files in place of the library's own."""

    def __init__(self, scratch, library, folder):
        self.src = os.path.join(scratch, library, "src")
        os.makedirs(self.src)
        for name in os.listdir(ARGS.src):
            if name != folder and os.path.isdir(os.path.join(ARGS.src, name)):
                os.symlink(os.path.join(ARGS.src, name), os.path.join(self.src, name))
        self.folder = os.path.join(self.src, folder)
        os.makedirs(self.folder)
        self.module = library
        self.count = 0

    def source(self, include):
        self.count += 1
        path = os.path.join(self.folder, f"planted_{self.count}.cpp")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#include {include}\n")
        return path, []

    def header(self, include):
        """A header of the library (a submodule of its module, in a map of
        its own) that holds the include, and a source file including it."""
        self.count += 1
        header = os.path.join(self.folder, f"planted_{self.count}.hpp")
        with open(header, "w", encoding="utf-8") as f:
            f.write(f"#pragma once\n#include {include}\n")
        extra_map = os.path.join(self.folder, f"planted_{self.count}.modulemap")
        with open(extra_map, "w", encoding="utf-8") as f:
            f.write(f'module {self.module}.planted_{self.count} {{ textual header "{header}" }}\n')
        source = os.path.join(self.folder, f"planted_{self.count}.cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.write(f'#include "planted_{self.count}.hpp"\n')
        return source, [f"-fmodule-map-file={extra_map}"]


class CompilerLayering(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def plant(self, with_module_map):
        """Every case's planted files, each with its compile command: with
        the module map, each spelling the case tries; with the include roots
        alone, its rooted spellings (the only ones those roots decide)."""
        jobs = []
        for number, (library, folder, used_folder, header, declared, names) in enumerate(CASES):
            flags = read_flags(library)
            if flags is None:
                continue  # a tree without that target (no window)
            tree = Planted(os.path.join(self.scratch, str(number)), library, folder)
            job = {"library": library, "declared": declared, "header": f"{used_folder}/{header}"}
            if with_module_map:
                for name in names:
                    include = spelling(name, used_folder, header)
                    for where in ("source", "header"):
                        path, extra = getattr(tree, where)(include)
                        # The shared root last: found, the header is still refused.
                        command = [ARGS.clang, "-std=c++23", "-E", "-o", os.devnull, *flags, *extra,
                                   f"-I{ARGS.src}", path]
                        jobs.append(job | {"include": include, "where": where, "command": command})
            else:
                roots = [flag for flag in flags if flag.startswith("-I")]
                for name in SPELLINGS[:2] if len(names) > 1 else SPELLINGS[:1]:
                    include = spelling(name, used_folder, header)
                    path, _ = tree.source(include)
                    command = [ARGS.cxx, "-std=c++23", "-E", "-o", os.devnull, *roots, path]
                    jobs.append(job | {"include": include, "where": "source", "command": command})
        self.assertTrue(jobs, "no flags files under " + ARGS.flags)
        return jobs

    def test_clang_refuses_an_undeclared_include_in_every_spelling(self):
        jobs = self.plant(with_module_map=True)
        for job, (status, output) in zip(jobs, compile_all(jobs)):
            with self.subTest(library=job["library"], include=job["include"], where=job["where"]):
                if job["declared"]:
                    self.assertEqual(status, 0, output)
                else:
                    self.assertNotEqual(status, 0, f"{job['library']} took {job['include']}")
                    self.assertIn(REFUSED, output)
                    self.assertIn(f"module {job['library']} ", output)

    def test_include_roots_show_a_library_only_what_it_links(self):
        jobs = self.plant(with_module_map=False)
        for job, (status, output) in zip(jobs, compile_all(jobs)):
            with self.subTest(library=job["library"], include=job["include"]):
                if job["declared"]:
                    self.assertEqual(status, 0, output)
                else:
                    self.assertNotEqual(status, 0, f"{job['library']} found {job['include']}")
                    self.assertIn(job["header"], output)

    def test_every_header_includes_only_what_its_library_exposes(self):
        """Each header is preprocessed on its own as a file of its library,
        against the map of the headers, where a library uses only what it
        exposes: a header every user includes may not need a private use.
        (Clang checks a header's includes only while it reads a file of the
        header's own library, so this also covers headers only other
        libraries include.)"""
        headers_map = os.path.join(ARGS.flags, "headers.modulemap")
        jobs = []
        for module, headers in read_module_map(headers_map).items():
            flags = read_flags(module)
            if flags is None:
                continue
            flags = [f"-fmodule-map-file={headers_map}" if flag.startswith("-fmodule-map-file=") else flag
                     for flag in flags]
            for header in headers:
                source = os.path.join(self.scratch, f"{module}_{os.path.basename(header)}.cpp")
                with open(source, "w", encoding="utf-8") as f:
                    f.write(f'#include "{header}"\n')
                command = [ARGS.clang, "-std=c++23", "-E", "-o", os.devnull, *flags, source]
                jobs.append({"header": header, "command": command})
        self.assertTrue(jobs, "no headers in " + headers_map)
        for job, (status, output) in zip(jobs, compile_all(jobs)):
            with self.subTest(header=job["header"]):
                self.assertEqual(status, 0, output)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clang", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--flags", required=True, help="the build's layering/ folder")
    parser.add_argument("--src", required=True, help="the tree's src/")
    ARGS, rest = parser.parse_known_args()
    if not ARGS.clang or not shutil.which(ARGS.clang):
        print("skipped: no clang to compile with")
        return 77
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
