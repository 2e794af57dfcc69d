"""What the rig's own tests share.

  require_root_and_tools(*tools, why="")
                                   exits 77 (CTest's skip) unless root with
                                   every tool on PATH; `why` says what needs
                                   root
  require_webdav()                 exits 77 unless nginx's WebDAV module is
                                   installed
  fresh_folder(path, inside="") -> path/inside
                                   `path` emptied and made again with the
                                   folder `inside` it, every folder of it
                                   open to nginx's workers (0755)
  readme_shell(heading) -> [text]  the ```sh blocks of the README's section
                                   `heading` (to the next heading), for a
                                   test to run a recipe exactly as studios
                                   read it
  Checks()                         .fail(text) counts a failure and goes on;
                                   .check(cond, text); .exit() ends with 0
                                   after printing PASS, else 1
  line_test(argv) -> (update_once, lv_publish, sample_launcher, work, Checks())
                                   the start of a test over lvrig.netns's
                                   line: skips without root or its tools,
                                   reads the command line UPDATE_ONCE
                                   LV_PUBLISH SAMPLE_LAUNCHER WORK_DIR and
                                   empties WORK_DIR
"""

import os
import shutil
import sys

SKIP = 77
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def require_root_and_tools(*tools, why=""):
    if os.geteuid() != 0:
        print("skipped: needs root" + (f" ({why})" if why else ""))
        sys.exit(SKIP)
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"skipped: no {tool}")
            sys.exit(SKIP)


def require_webdav():
    from .nginx import webdav_available
    if not webdav_available():
        print("skipped: no nginx WebDAV module (Debian libnginx-mod-http-dav-ext)")
        sys.exit(SKIP)


def fresh_folder(path, inside=""):
    shutil.rmtree(path, ignore_errors=True)
    target = os.path.join(path, inside) if inside else path
    os.makedirs(target)
    folder = target
    while True:
        os.chmod(folder, 0o755)
        if os.path.samefile(folder, path):
            return target
        folder = os.path.dirname(folder)


def readme_shell(heading):
    with open(README) as f:
        lines = f.read().splitlines()
    if heading not in lines:
        raise ValueError(f"README.md has no section {heading!r}")
    blocks, block, fenced = [], None, False
    for line in lines[lines.index(heading) + 1:]:
        if not fenced and line.startswith("#"):
            break  # the next heading ("#" in a block is a comment)
        if line.startswith("```"):
            if fenced and block is not None:
                blocks.append("\n".join(block) + "\n")
            fenced = not fenced
            block = [] if fenced and line == "```sh" else None
        elif block is not None:
            block.append(line)
    return blocks


class Checks:
    def __init__(self):
        self.failed = 0

    def fail(self, text):
        print(f"FAIL: {text}", flush=True)
        self.failed += 1

    def check(self, condition, text):
        if not condition:
            self.fail(text)
        return condition

    def exit(self):
        if not self.failed:
            print("PASS")
        sys.exit(1 if self.failed else 0)


def line_test(argv):
    require_root_and_tools("nginx", "iptables", "iptables-restore", "ip", "curl")
    update_once, lv_publish, sample, work = argv[1], argv[2], argv[3], os.path.abspath(argv[4])
    fresh_folder(work)
    return update_once, lv_publish, sample, work, Checks()
