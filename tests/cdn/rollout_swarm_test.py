"""A staged rollout through the CDN edge, reduced: 40 signed players, each
with 1.0.0 installed, 2 MiB releases, through 2.0.0 staged at 10 %, promoted to 50 %,
halted, completed and rolled back. After each step exactly the players
whose bucket (computed here from each player's id file) is inside the share
hold 2.0.0, and no update fails. The full size, 1,000 players with the
share checked to within 3 points, is scripts/rollout-swarm.sh.

  rollout_swarm_test.py BUILD_DIR WORK_DIR

Exit 0 when the rollout passes, 1 when it does not (or the rig could not
run), 77 (skipped) without root or without traffic_server, nginx or
minisign.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lvrig import check, rollout, swarm  # noqa: E402

check.require_root_and_tools("traffic_server", "nginx", "minisign")
build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
shutil.rmtree(work, ignore_errors=True)
programs = swarm.Programs.built_or_exit(build)
options = rollout.Options(players=40, pad_mib=2, manifest_ttl_s=1, concurrency=8, check_share=False, work=work)
sys.exit(0 if rollout.run(options, programs) else 1)
