"""What the rig's own tests share.

  require_root_and_tools(*tools)   exits 77 (CTest's skip) unless root with
                                   every tool on PATH
  Checks()                         .fail(text) counts a failure and goes on;
                                   .check(cond, text); .exit() ends with 0
                                   after printing PASS, else 1
"""

import os
import shutil
import sys

SKIP = 77


def require_root_and_tools(*tools):
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(SKIP)
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"skipped: no {tool}")
            sys.exit(SKIP)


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
