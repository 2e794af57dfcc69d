#!/usr/bin/env python3
"""The layering checker (scripts/check-layering.py) on small trees made for
each case: a tree that keeps to its table passes; each kind of fault fails
with a line naming the file or target and the rule. (Includes are the
compiler's to check: compiler_layering_test.py.)

  check_layering_test.py CHECKER
"""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = None  # set from the command line

TABLE = """\
# a small tree: low <- mid <- top, side beside mid, top's GL-free part apart
library lv_low: the bottom
  files src/low/

library lv_mid: the middle
  files src/mid/
  public lv_low

library lv_side: beside the middle
  files src/side/
  public lv_low

library lv_top_core: the plain part of top/
  files src/top/core_part.*
  public lv_low

library lv_top: the top
  files src/top/
  public lv_mid lv_top_core
  private lv_side

program lv-tool: a tool
  files tools/tool/
  private lv_top
"""

README_LIST = """\
- `lv_low` (`src/low/`): the bottom; uses no other library
- `lv_mid` (`src/mid/`): the middle; uses `lv_low`
- `lv_side` (`src/side/`): beside the middle; uses `lv_low`
- `lv_top_core` (`src/top/core_part.*`): the plain part of top/; uses `lv_low`
- `lv_top` (`src/top/`): the top; uses `lv_mid`, `lv_top_core`, and privately `lv_side`
- `lv-tool` (`tools/tool/`): a tool; uses `lv_top` privately"""

README = f"""\
# A tree

Before the list.

<!-- libraries: written from cmake/layers.txt by scripts/check-layering.py --write-readme -->
{README_LIST}
<!-- end of the libraries -->

After the list.
"""

# A file of every kind of entry: a folder's, a pattern's (which takes the
# file from the folder's library) and a program's.
TREE = {
    "cmake/layers.txt": TABLE,
    "README.md": README,
    "src/low/low.hpp": "#pragma once\n",
    "src/low/low.cpp": '#include "low/low.hpp"\n',
    "src/mid/mid.hpp": '#pragma once\n#include "low/low.hpp"\n',
    "src/mid/mid.cpp": '#include "mid/mid.hpp"\n',
    "src/side/side.hpp": '#pragma once\n#include "low/low.hpp"\n',
    "src/top/core_part.hpp": '#pragma once\n#include "low/low.hpp"\n',
    "src/top/core_part.cpp": '#include "top/core_part.hpp"\n',
    "src/top/top.hpp": '#pragma once\n#include "mid/mid.hpp"\n#include "top/core_part.hpp"\n',
    "src/top/top.cpp": ('#include "top/top.hpp"\n\n#include <vector>\n\n#include "low/low.hpp"\n'
                        '#include "side/side.hpp"\n#include "top/version.hpp"\n'),
    "tools/tool/helper.hpp": "#pragma once\n",
    "tools/tool/main.cpp": '#include "helper.hpp"\n#include "top/top.hpp"\n',
}


def table_with(old, new):
    assert old in TABLE
    return {"cmake/layers.txt": TABLE.replace(old, new)}


# CMake's view of the tree as tests/layering/CMakeLists.txt writes it, with
# {root} for the tree.
TARGETS = """\
target lv_mid
dir {root}/src/mid
source mid.cpp
link lv_low
link $<LINK_ONLY:lv_warnings>
interface lv_low
interface $<LINK_ONLY:lv_warnings>
target lv_top
dir {root}/src/top
source top.cpp
source $<TARGET_OBJECTS:lv_top_data>
source data.S
link lv_mid
link lv_top_core
link lv_side
interface lv_mid
interface lv_top_core
interface $<LINK_ONLY:lv_side>
target lv-tool
dir {root}/tools/tool
source main.cpp
link lv_top
"""

# name, changes to TREE, CMake's targets (None: not checked), status, what
# the output must say.
CASES = [
    ("the tree as its table says", {}, None, 0, ["cmake/layers.txt holds every file"]),
    ("CMake's targets as the table says", {}, TARGETS, 0, ["cmake/layers.txt holds every file"]),
    ("a file in no library",
     {"src/stray/stray.cpp": '#include "low/low.hpp"\n'}, None, 1,
     ["src/stray/stray.cpp: belongs to no library of cmake/layers.txt"]),
    ("a file two entries claim alike",
     table_with("  files src/side/\n", "  files src/side/ src/mid/\n"), None, 1,
     ["src/mid/mid.cpp: belongs to lv_mid and lv_side alike"]),
    ("a use of a library the table does not list",
     table_with("  public lv_low\n\nlibrary lv_side", "  public lv_low lv_gone\n\nlibrary lv_side"), None, 1,
     ["lv_mid uses lv_gone, which the table does not list"]),
    ("libraries that use each other",
     table_with("  files src/low/\n", "  files src/low/\n  public lv_top\n"), None, 1,
     ["the libraries use each other in a circle: lv_low -> lv_top -> lv_mid -> lv_low"]),
    ("a line the table does not know",
     table_with("  files src/low/\n", "  files src/low/\n  uses lv_mid\n"), None, 1,
     ["not a line of the table: '  uses lv_mid'"]),
    ("a README whose list is stale",
     {"README.md": README.replace("- `lv-tool` (`tools/tool/`): a tool; uses `lv_top` privately\n", "")},
     None, 1,
     ["README.md: its list of libraries differs from cmake/layers.txt",
      "+- `lv-tool` (`tools/tool/`): a tool; uses `lv_top` privately"]),
    ("a README without the list",
     {"README.md": "# A tree\n"}, None, 1, ["README.md: no list of libraries"]),
    ("CMake builds a file into another library",
     {}, TARGETS.replace("source mid.cpp\n", "source mid.cpp\nsource ../low/low.cpp\n"), 1,
     ["CMake builds src/low/low.cpp into lv_mid, but cmake/layers.txt puts it in lv_low"]),
    ("CMake links a library the table does not list",
     {}, TARGETS.replace("link lv_top\n", "link lv_top\nlink lv_mid\n"), 1,
     ["lv-tool: CMake links lv_mid privately, which cmake/layers.txt does not say"]),
    ("CMake links privately what the table says is public",
     {}, TARGETS.replace("interface lv_top_core\n", "interface $<LINK_ONLY:lv_top_core>\n"), 1,
     ["lv_top: cmake/layers.txt says it uses lv_top_core publicly, but CMake does not link it so",
      "lv_top: CMake links lv_top_core privately, which cmake/layers.txt does not say"]),
    ("CMake does not link a use of the table",
     {}, TARGETS.replace("link lv_side\n", "").replace("interface $<LINK_ONLY:lv_side>\n", ""), 1,
     ["lv_top: cmake/layers.txt says it uses lv_side privately, but CMake does not link it so"]),
]


def make_tree(root, changes):
    for path, text in {**TREE, **changes}.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run_checker(root, *args):
    done = subprocess.run([sys.executable, CHECKER, "--root", root, *args],
                          capture_output=True, text=True, check=False)
    return done.returncode, done.stdout + done.stderr


class CheckLayeringTest(unittest.TestCase):
    def test_cases(self):
        for name, changes, targets, status, says in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, changes)
                args = []
                if targets is not None:
                    targets_file = os.path.join(root, "targets.txt")
                    with open(targets_file, "w", encoding="utf-8") as f:
                        f.write(targets.format(root=root))
                    args = ["--targets", targets_file]
                got_status, output = run_checker(root, *args)
                self.assertEqual(got_status, status, output)
                for text in says:
                    self.assertIn(text, output)

    def test_every_fault_is_reported_not_only_the_first(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"src/stray/stray.cpp": "", "tools/stray/stray.cpp": ""})
            status, output = run_checker(root)
            self.assertEqual(status, 1, output)
            self.assertIn("src/stray/stray.cpp: belongs to no library", output)
            self.assertIn("tools/stray/stray.cpp: belongs to no library", output)
            self.assertIn("faults: 2", output)

    def test_write_readme_rewrites_only_the_list(self):
        stale = README.replace(README_LIST, "- `lv_low`: something else entirely")
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"README.md": stale})
            self.assertEqual(run_checker(root)[0], 1)
            status, output = run_checker(root, "--write-readme")
            self.assertEqual(status, 0, output)
            with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
                self.assertEqual(f.read(), README)
            status, output = run_checker(root)
            self.assertEqual(status, 0, output)


if __name__ == "__main__":
    CHECKER = sys.argv.pop(1)
    unittest.main()
