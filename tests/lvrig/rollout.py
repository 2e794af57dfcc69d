"""A staged rollout through the CDN edge, with many players.

An nginx origin serving the tree lv-publish writes, behind the caching edge
(lvrig.edge: the manifest kept manifest_ttl_s, every other file 10 minutes).
Releases are signed with a studio key, and every player checks signatures.
Each simulated player is one run of the update code without a window
(update_once of a release build) in an install folder of its own, all of
them with 1.0.0 installed (copied from a warm-up player, its signing-time
record included).

  1. lv-publish publishes 1.0.0; one player warms the edge up.
  2. 2.0.0 is staged at 10 % (`lv-publish --rollout 10`), promoted to 50 %,
     halted, and completed; then `lv-publish rollback` puts 1.0.0's bytes
     back. After each step, once the edge's manifest time has passed, every
     player starts once, except that the players marked `away` (every tenth)
     sit out the completion, so they never hold the release taken back.
     Reported: each step's failed updates with their messages, how many
     players hold each release, the players' times, and the body bytes the
     origin and the edge served.
  3. After each step each player's release is checked against its bucket,
     computed here from its id file: at 10 % and 50 % exactly the players
     whose bucket is below the share hold 2.0.0 (so no one moves back on the
     raise), with the matching "staged ... : taken" log line; after the halt
     and the rollback every player holds 1.0.0's bytes, after the completion
     every player who started holds 2.0.0. An away player's start after the
     rollback downloads nothing.

  bucket(player_id, staged_sha256) -> int   the program's rule: the first 8
                       bytes (big-endian) of SHA-256 over the id's 16 bytes
                       and the staged digest's text, modulo 100
  player_id(install_dir) -> bytes|None      the id a player keeps
  Options(...)         the knobs below, with the defaults of a full run
  run(options, programs, out=sys.stdout) -> bool   True when it passes;
                       `programs` is lvrig.swarm.Programs; the run's
                       folders, servers and padded releases are
                       lvrig.swarm.Swarm's

With check_share (the full run), the share that took 2.0.0 at each staged
step must also be within share_tolerance points of the target.

  python3 -m lvrig.rollout --help     (scripts/rollout-swarm.sh)
"""

import argparse
import collections
import concurrent.futures
import dataclasses
import hashlib
import os
import shutil
import subprocess
import sys
import time

from . import edge as edge_mod
from . import nginx as nginx_mod
from . import stats
from . import studio
from . import swarm
from . import tls as tls_mod
from .files import sha256_file
from .proc import RigError, free_port

PLAYER_TIMEOUT_S = 120
PLAYER_ID_NAME = "prelauncher_player_id"


def bucket(player_id, staged_sha256):
    digest = hashlib.sha256(player_id + staged_sha256.encode()).digest()
    return int.from_bytes(digest[:8], "big") % 100


def player_id(install_dir):
    try:
        with open(os.path.join(install_dir, PLAYER_ID_NAME)) as f:
            text = f.read()
    except OSError:
        return None
    text = text[:-1] if text.endswith("\n") else text
    if len(text) != 32 or text.strip("0123456789abcdef"):
        return None
    return bytes.fromhex(text)


@dataclasses.dataclass
class Options:
    players: int = 1000
    pad_mib: int = 2
    manifest_ttl_s: int = 3
    concurrency: int = 48
    check_share: bool = True
    share_tolerance: float = 3.0
    work: str = ""
    players_dir: str = ""
    keep: bool = False


# One step of the rollout: the lv-publish arguments, the share that may take
# 2.0.0 (None: none of it is staged), and what every player must hold then.
Step = collections.namedtuple("Step", "name publish percent expect")
Outcome = collections.namedtuple("Outcome", "status ms message launcher")


class Rollout(swarm.Swarm):
    # Its folders, and the servers and padded releases, are the swarm's.
    WORK_PREFIX = "lv-rollout."
    PLAYERS_PREFIX = "lv-rollout-players."
    WORK_FOLDERS = ("site", "origin", "edge", "players", "launchers", "warm", "tls", "keys")
    PLAYER_FOLDERS = ("p",)

    def __init__(self, options, programs, out):
        super().__init__(options, programs, out)
        self.failures = 0
        self.checks = 0

    def fail(self, text):
        self.say(f"  CHECK FAILED: {text}")
        self.checks += 1

    # --- the studio ---------------------------------------------------------
    def publish(self, args):
        # Each step signs a second later than the one before: steps run
        # faster than the clock's seconds.
        self.stamp += 1
        r = subprocess.run([self.p.lv_publish, *args, "--output", self.site, "--minisign-key", self.keys.key,
                            "--timestamp", str(self.stamp)], capture_output=True, text=True)
        if r.returncode != 0:
            raise RigError(f"lv-publish {' '.join(args)} failed: {r.stdout}{r.stderr}")

    # --- the players --------------------------------------------------------
    def start_player(self, dir):
        t0 = time.monotonic()
        try:
            r = subprocess.run([self.p.update_once, dir, self.edge.url, self.ca, self.keys.pub_line],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               timeout=PLAYER_TIMEOUT_S)
            status, message = r.returncode, (r.stderr.strip().splitlines() or [""])[0]
        except subprocess.TimeoutExpired:
            status, message = "timeout", "(killed after the player timeout)"
        ms = (time.monotonic() - t0) * 1000
        launcher = os.path.join(dir, "lv-launcher")
        digest = sha256_file(launcher) if os.path.isfile(launcher) else None
        return Outcome(status, ms, message or f"(exit status {status}, no message)", digest)

    def start_all(self, dirs):
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.o.concurrency) as pool:
            return list(pool.map(self.start_player, dirs))

    def last_staged_line(self, dir):
        try:
            with open(os.path.join(dir, "prelauncher.log"), errors="replace") as f:
                lines = [l for l in f if "] staged " in l]
        except OSError:
            return None
        return lines[-1].split("] ", 1)[1].strip() if lines else None

    def last_decision(self, dir):
        try:
            with open(os.path.join(dir, "prelauncher.log"), errors="replace") as f:
                lines = [l for l in f if "] decision: " in l]
        except OSError:
            return ""
        return lines[-1].split("] ", 1)[1].strip() if lines else ""

    # --- one step -----------------------------------------------------------
    def step(self, step, held):
        """Publishes the step, waits out the edge's manifest time, starts the
        players (all, or all but the away ones) and checks each; `held` maps
        each player to the digest it holds and is brought up to date."""
        t0 = time.monotonic()
        self.publish(step.publish)
        time.sleep(self.o.manifest_ttl_s + 1)
        dirs = [d for d in self.players if not (step.name == "complete" and d in self.away)]
        t1 = time.monotonic()
        results = self.start_all(dirs)
        took = time.monotonic() - t1
        failed = [(d, r) for d, r in zip(dirs, results) if r.status != 0]
        self.failures += len(failed)
        on_v2 = sum(r.launcher == self.v2 for r in results)
        times = stats.summary([r.ms for r in results])
        self.say(f"{step.name}: {len(dirs)} players started in {took:.1f} s (median {times.median:.0f} ms, "
                 f"max {times.max:.0f} ms), {len(failed)} failed; {on_v2} on 2.0.0 "
                 f"({100.0 * on_v2 / len(dirs):.1f} %), {len(dirs) - on_v2} on 1.0.0's bytes"
                 f" (step published and served after {t1 - t0:.1f} s)")
        for message, count in collections.Counter(r.message for _, r in failed).most_common():
            self.say(f"    {count:5d} {message}")

        moved_back = 0
        wrong = collections.Counter()
        for d, r in zip(dirs, results):
            want = step.expect(d)
            if r.launcher != want:
                wrong["holds " + ("2.0.0" if r.launcher == self.v2 else "1.0.0" if r.launcher == self.v1
                                  else "no release") + " where its bucket says otherwise"] += 1
            if step.percent is not None:
                staged_line = f"staged 2.0.0 at {step.percent} %: " + ("taken" if want == self.v2 else "not taken")
                if self.last_staged_line(d) != staged_line:
                    wrong["logged another staged outcome than its bucket's"] += 1
                if step.percent > 0 and held.get(d) == self.v2 and r.launcher != self.v2:
                    moved_back += 1
            held[d] = r.launcher
        for what, count in wrong.items():
            self.fail(f"{count} players {what}")
        if moved_back:
            self.fail(f"{moved_back} players moved back from 2.0.0 on a raise")
        if step.percent is not None and self.o.check_share:
            share = 100.0 * on_v2 / len(dirs)
            if abs(share - step.percent) > self.o.share_tolerance:
                self.fail(f"{share:.1f} % took 2.0.0, not within {self.o.share_tolerance:g} points of "
                          f"{step.percent} %")
        return results

    # --- the run ------------------------------------------------------------
    def _run(self):
        o = self.o
        launchers = os.path.join(self.work, "launchers")
        os.makedirs(launchers)
        self.v1 = self.pad(self.p.sample_v1, os.path.join(launchers, "v1"))
        self.v2 = self.pad(self.p.sample_v2, os.path.join(launchers, "v2"))
        tls_dir = os.path.join(self.work, "tls")
        tls_mod.make_test_ca(tls_dir)
        self.ca = os.path.join(tls_dir, "ca.pem")
        keys_dir = os.path.join(self.work, "keys")
        os.makedirs(keys_dir)
        self.keys = studio.make_keys(keys_dir)
        self.stamp = int(time.time()) - 3600
        self.publish(["--version", "1.0.0", os.path.join(launchers, "v1")])
        site = self.origin.start(nginx_mod.loopback_site(self.site, tls_dir, free_port()), pick_port=free_port,
                                 workers=2, connections=4096)
        self.edge.start("https://" + site.listen, tls_dir, manifest_ttl_s=o.manifest_ttl_s, file_ttl_s=600)
        self.say(f"origin https://{site.listen}, edge {self.edge.url} (manifest cached {o.manifest_ttl_s}s); "
                 f"{o.players} players, {o.concurrency} at a time; releases {o.pad_mib} MiB, signed: "
                 f"1.0.0 sha256 {self.v1}, 2.0.0 sha256 {self.v2}")

        warm = os.path.join(self.work, "warm")
        os.makedirs(warm)
        r = subprocess.run([self.p.update_once, warm, self.edge.url, self.ca, self.keys.pub_line],
                           capture_output=True, text=True)
        if r.returncode != 0 or sha256_file(os.path.join(warm, "lv-launcher")) != self.v1:
            raise RigError(f"the warm-up player could not install 1.0.0: {r.stderr}")
        self.players = []
        for i in range(o.players):
            d = os.path.join(self.players_dir, "p", f"p{i:04d}")
            os.makedirs(d)
            for name in ("lv-launcher", "prelauncher_state.json", "prelauncher_signature_time"):
                shutil.copy2(os.path.join(warm, name), d)
            self.players.append(d)
        self.away = set(self.players[9::10])

        def inside(percent):
            def expect(d):
                pid = player_id(d)
                return self.v2 if pid is not None and bucket(pid, self.v2) < percent else self.v1
            return expect

        v2 = os.path.join(launchers, "v2")
        steps = [
            Step("rollout 10 %", ["--version", "2.0.0", "--rollout", "10", v2], 10, inside(10)),
            Step("promote 50 %", ["promote", "50"], 50, inside(50)),
            Step("halt", ["halt"], 0, lambda d: self.v1),
            Step("complete", ["complete"], None, lambda d: self.v2),
            Step("rollback", ["rollback"], None, lambda d: self.v1),
        ]
        held = {}
        for step in steps:
            results = self.step(step, held)
            if step.name == "rollout 10 %":
                missing = sum(player_id(d) is None for d in self.players)
                if missing:
                    self.fail(f"{missing} players keep no valid player id")
                ids = {player_id(d) for d in self.players}
                if len(ids) != len(self.players):
                    self.fail("two players drew the same id")
            if step.name == "rollback":
                away_fetched = sum("the installed launcher is current" not in self.last_decision(d)
                                   for d in self.away)
                if away_fetched:
                    self.fail(f"{away_fetched} players who never took 2.0.0 did not find 1.0.0 current")
                else:
                    self.say(f"  the {len(self.away)} players who sat out the completion found 1.0.0 current")
        # The edge writes its log a second or so late.
        time.sleep(2)
        self.say(f"bytes served (bodies, from the access logs): origin {self.origin.served_bytes()}, "
                 f"edge {edge_mod.log_bytes(self.edge.log)}")
        self.say()
        if self.failures == 0 and self.checks == 0:
            self.say("PASS: no failed update; every step gave each player the release its bucket says")
            return True
        self.say(f"FAIL: {self.failures} failed updates, {self.checks} checks failed")
        return False


def run(options, programs, out=sys.stdout):
    return Rollout(options, programs, out).run()


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="rollout-swarm.sh", description="A staged rollout behind a CDN edge.")
    defaults = Options()
    whole = swarm.whole
    parser.add_argument("--players", type=whole(1, 5000), default=defaults.players)
    parser.add_argument("--pad-mib", type=whole(1, 64), default=defaults.pad_mib)
    parser.add_argument("--manifest-ttl", type=whole(0, 600), default=defaults.manifest_ttl_s)
    parser.add_argument("--concurrency", type=whole(1, 512), default=defaults.concurrency)
    parser.add_argument("--no-share-check", action="store_true")
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "../../build/release"))
    parser.add_argument("--work", default="")
    parser.add_argument("--players-dir", default="")
    parser.add_argument("--keep", action="store_true")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    if os.geteuid() != 0:
        print("rollout-swarm.sh: needs root (Traffic Server drops to its own user)", file=sys.stderr)
        return 2
    programs = swarm.Programs.in_build(os.path.abspath(args.build_dir))
    if programs.missing():
        print(f"rollout-swarm.sh: not built: {' '.join(programs.missing())} (cmake --build --preset release "
              "--target update_once lv-publish lv-sample-launcher-v1 lv-sample-launcher-v2)", file=sys.stderr)
        return 2
    options = Options(players=args.players, pad_mib=args.pad_mib, manifest_ttl_s=args.manifest_ttl,
                      concurrency=args.concurrency, check_share=not args.no_share_check, work=args.work,
                      players_dir=args.players_dir, keep=args.keep)
    try:
        return 0 if run(options, programs) else 1
    except (RigError, OSError, subprocess.CalledProcessError) as e:
        print(f"rollout-swarm.sh: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
