"""Release day behind the CDN edge, at a reduced size: 40 players a swarm (a
mix of new players and players with 1.0.0 installed), 2.0.0 published during
the first swarm, a second swarm once the edge's manifest time has passed.
Passes only with no failed update, every launcher byte-identical to a
published release, and every player of the second swarm on 2.0.0. The full
size (200 players) is scripts/cdn-swarm.sh.

With --patched (20 players a swarm): 2.0.0 is published with a patch from
1.0.0, and it passes only when every player of the second swarm with 1.0.0
installed updated through the patch, the edge serving them the patch's bytes
alone (scripts/cdn-swarm.sh --patched is the full size).

  cdn_swarm_test.py BUILD_DIR WORK_DIR [--patched]

Exit 0 when the swarm passes, 1 when it does not (or the rig could not run),
77 (skipped) without root or without traffic_server or nginx.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lvrig import check, swarm  # noqa: E402

check.require_root_and_tools("traffic_server", "nginx")
build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
patched = sys.argv[3:] == ["--patched"]
shutil.rmtree(work, ignore_errors=True)
programs = swarm.Programs.built_or_exit(build)
options = swarm.Options(players=20, spread_s=4, patched=True, work=work) if patched else swarm.Options(players=40,
                                                                                                         work=work)
sys.exit(0 if swarm.run(options, programs) else 1)
