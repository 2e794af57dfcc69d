"""Release day behind a CDN, with many players at once.

An nginx origin behind the caching edge (lvrig.edge: the manifest kept
manifest_ttl_s, every other file 10 minutes). Each simulated player is one
run of the update code without a window (update_once of a release build) in
an install folder of its own; some start with nothing installed, the others
with release 1.0.0 installed.

  1. lv-publish publishes 1.0.0; one player warms the edge up (its install
     folder is also the copy every "1.0.0 installed" player starts from).
  2. Swarm 1: `players` players, started evenly over `spread_s`. While they
     run, lv-publish publishes 2.0.0 (publish_after_s in).
  3. Once the edge's manifest time has passed since that publish, swarm 2:
     as many fresh players again, the same mix, over the same span.

With `patched`, 2.0.0 is 1.0.0 with PATCHED_CHANGE_PERCENT of its 4 KiB
blocks rewritten (and the other sample program at its head), so lv-publish
writes a patch between them: players with 1.0.0 installed update through the
patch, the others take the whole launcher. Swarm 2 then passes only when
every player with 1.0.0 installed made 2.0.0 from the patch and the edge
served them only the patch's bytes: the bytes served fall by the patch's
share of the launcher.

  Options(...)             the knobs below, with the defaults of a full run
  Programs.in_build(dir)   update_once, lv-publish and the sample launchers
  Programs.built_or_exit(dir)  the same, or FAIL printed and exit 1 when one
                           is missing (the rig tests)
  Swarm                    the run; lvrig.rollout builds on its folders,
                           servers and padded releases
  whole(low, high)         an argparse type: a whole number in that range
  run(options, programs, out=sys.stdout) -> bool   True when it passes

Reported: each swarm's failed updates with each distinct message and its
count; whether every player ends with a launcher byte-identical to a
published release; whether every player of swarm 2 is on 2.0.0; the body
bytes the origin served against those the edge served (their access logs);
with `patched`, the updates made from the patch and the bytes the edge
served for them against what whole launchers would have taken.

  python3 -m lvrig.swarm --help     (scripts/cdn-swarm.sh)
"""

import argparse
import collections
import dataclasses
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from . import edge as edge_mod
from . import nginx as nginx_mod
from . import stats
from . import tls as tls_mod
from .files import sha256_file
from .proc import RigError, free_port, https_get

PLAYER_TIMEOUT_S = 120
# How much of 1.0.0 a patched 2.0.0 rewrites: a launcher rebuilt with a few
# changes here and there.
PATCHED_CHANGE_PERCENT = 5
BLOCK = 4096


@dataclasses.dataclass
class Options:
    players: int = 200
    old_percent: int = 50
    pad_mib: int = 4
    spread_s: int = 8
    publish_after_s: int = 2
    manifest_ttl_s: int = 3
    file_ttl_s: int = 600
    fixed_path_only: bool = False
    patched: bool = False
    work: str = ""
    players_dir: str = ""
    keep: bool = False


@dataclasses.dataclass
class Programs:
    update_once: str
    lv_publish: str
    sample_v1: str
    sample_v2: str

    @staticmethod
    def in_build(build):
        return Programs(os.path.join(build, "tools/update-once/update_once"),
                        os.path.join(build, "tools/lv-publish/lv-publish"),
                        os.path.join(build, "tools/sample-launcher/lv-sample-launcher-v1"),
                        os.path.join(build, "tools/sample-launcher/lv-sample-launcher-v2"))

    def missing(self):
        return [p for p in dataclasses.astuple(self) if not os.access(p, os.X_OK)]

    @staticmethod
    def built_or_exit(build):
        programs = Programs.in_build(build)
        if programs.missing():
            print(f"FAIL: not built: {' '.join(programs.missing())}")
            sys.exit(1)
        return programs


def now_ms():
    return int(time.time() * 1000)


def sleep_until_ms(when):
    left = when - now_ms()
    if left > 0:
        time.sleep(left / 1000)


def old_player(i, old_percent):
    # Spread evenly through the swarm, so both kinds meet every phase.
    return (i * old_percent) // 100 != ((i + 1) * old_percent) // 100


Player = collections.namedtuple("Player", "dir old")
# patched: the launcher was made from a patch (update_once --report).
Outcome = collections.namedtuple("Outcome", "status ms message launcher patched")


class Swarm:
    # The run's folders (lvrig.rollout's run names its own): the work
    # folder's and the players' prefixes, what a kept work folder is cleared
    # of, and the players' folders.
    WORK_PREFIX = "lv-cdn-swarm."
    PLAYERS_PREFIX = "lv-cdn-players."
    WORK_FOLDERS = ("site", "origin", "edge", "players", "launchers", "warm", "template", "tls")
    PLAYER_FOLDERS = ("swarm1", "swarm2")

    def __init__(self, options, programs, out):
        self.o = options
        self.p = programs
        self.out = out
        self.origin = None
        self.edge = None

    def say(self, text=""):
        print(text, file=self.out, flush=True)

    # --- the releases ---------------------------------------------------
    def pad(self, source, dest):
        # Random padding after the program: its loader ignores it, and each
        # release's bytes (and digest) are its own.
        size = self.o.pad_mib << 20
        have = os.path.getsize(source)
        if have >= size:
            raise RigError(f"{source} is already {have} bytes, more than --pad-mib")
        shutil.copy(source, dest)
        with open(dest, "ab") as f:
            f.write(os.urandom(size - have))
        return sha256_file(dest)

    def near_copy(self, source, like, dest):
        # The other program at the head, then `like`'s padding with a few of
        # its blocks rewritten: a release that a patch from `like` makes.
        with open(like, "rb") as f:
            bytes_ = bytearray(f.read())
        with open(source, "rb") as f:
            program = f.read()
        bytes_[:len(program)] = program
        first = (len(program) + BLOCK - 1) // BLOCK
        blocks = len(bytes_) // BLOCK
        for block in random.sample(range(first, blocks), (blocks - first) * PATCHED_CHANGE_PERCENT // 100):
            bytes_[block * BLOCK:(block + 1) * BLOCK] = os.urandom(BLOCK)
        with open(dest, "wb") as f:
            f.write(bytes_)
        os.chmod(dest, 0o755)
        return sha256_file(dest)

    def publish(self, version, launcher):
        r = subprocess.run([self.p.lv_publish, "--version", version, "--output", self.site, launcher],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RigError(f"lv-publish {version} failed: {r.stdout}{r.stderr}")
        if self.o.fixed_path_only:
            shutil.rmtree(os.path.join(self.site, "launcher/linux/sha256"), ignore_errors=True)

    # --- the players ----------------------------------------------------
    def prepare(self, name):
        players = []
        for i in range(self.o.players):
            dir = os.path.join(self.players_dir, name, f"p{i:04d}")
            os.makedirs(dir)
            old = old_player(i, self.o.old_percent)
            if old:
                for entry in os.listdir(self.template):
                    shutil.copy2(os.path.join(self.template, entry), dir)
            players.append(Player(dir, old))
        return players

    def run_player(self, player, start_ms, results, index):
        sleep_until_ms(start_ms)
        t0 = now_ms()
        try:
            with open(player.dir + ".err", "w") as err:
                r = subprocess.run([self.p.update_once, "--report", player.dir, self.edge.url, self.ca],
                                   stdout=subprocess.PIPE, stderr=err, text=True, timeout=PLAYER_TIMEOUT_S)
            status = r.returncode
            # The report's line; the launcher started may print its own.
            reports = [line.split() for line in r.stdout.splitlines() if line.startswith("fetched ")]
            counts = dict(zip(reports[-1][::2], reports[-1][1::2])) if reports else {}
            patched = counts.get("patched") == "1"
        except subprocess.TimeoutExpired:
            status = "timeout"
            patched = False
        ms = now_ms() - t0
        with open(player.dir + ".err") as err:
            first = err.readline().strip()
        launcher = os.path.join(player.dir, "lv-launcher")
        digest = sha256_file(launcher) if os.path.isfile(launcher) else None
        results[index] = Outcome(status, ms, first or f"(exit status {status}, no message)", digest, patched)

    def start_swarm(self, players):
        """Starts every player's thread, each waiting for its moment of the
        spread; returns (threads, results, the swarm's start in ms)."""
        results = [None] * len(players)
        t0 = now_ms() + 200
        n = len(players)
        threads = []
        for i, player in enumerate(players):
            offset = i * self.o.spread_s * 1000 // (n - 1) if n > 1 else 0
            t = threading.Thread(target=self.run_player, args=(player, t0 + offset, results, i), daemon=True)
            t.start()
            threads.append(t)
        return threads, results, t0

    # --- the logs ---------------------------------------------------------
    def mark_origin(self, n):
        """A request through the edge to a path that exists nowhere (never
        cached, so it reaches the origin, whose one worker writes its lines
        in order); returns the line number of its line in the origin's log."""
        https_get(f"{self.edge.url}/.swarm-mark-{n}", self.ca)
        needle = f"/.swarm-mark-{n} "
        for _ in range(50):
            with open(self.origin.access_log) as f:
                for number, line in enumerate(f, 1):
                    if needle in line:
                        return number
            time.sleep(0.1)
        raise RigError(f"the origin never logged the mark request {n}")

    def origin_bytes(self, after, before):
        total = 0
        with open(self.origin.access_log) as f:
            for number, line in enumerate(f, 1):
                if after < number < before and "launcher/" in line:
                    total += int(line.split()[-1])
        return total

    def edge_bytes(self, from_ms, to_ms, kind="launcher/"):
        return sum(e.bytes for e in edge_mod.read_log(self.edge.log)
                   if kind in e.path and from_ms <= e.time * 1000 < to_ms)

    def whole_launcher_bytes(self, from_ms, to_ms):
        return sum(e.bytes for e in edge_mod.read_log(self.edge.log)
                   if ("launcher/linux/sha256/" in e.path or e.path.endswith("launcher/linux/lv-launcher"))
                   and from_ms <= e.time * 1000 < to_ms)

    def report_patched(self, name, players, results, from_ms, to_ms, must_patch):
        """The updates from 1.0.0 made through the patch, and the bytes the
        edge served for them against whole launchers; with must_patch every
        player with 1.0.0 installed has to have taken the patch, and the
        edge served whole launchers to the new players alone. Returns the
        checks that failed."""
        old = [r for p, r in zip(players, results) if p.old]
        new = [r for p, r in zip(players, results) if not p.old]
        patched_old = sum(r.patched for r in old)
        updated_old = sum(r.launcher == self.digest_v2 for r in old)
        patch_bytes = self.edge_bytes(from_ms, to_ms, "launcher/linux/patch/")
        whole_bytes = self.whole_launcher_bytes(from_ms, to_ms)
        size = self.o.pad_mib << 20
        self.say(f"  patched: {patched_old} of the {updated_old} players updated from 1.0.0 made 2.0.0 from the "
                 f"patch ({self.patch_size} bytes, {100 * self.patch_size / size:.2f} % of the launcher)")
        if updated_old:
            self.say(f"  edge bytes for them: {patch_bytes} of patches, against {updated_old * size} whole "
                     f"launchers would take (ratio {patch_bytes / (updated_old * size):.4f})")
        self.say(f"  edge bytes of whole launchers: {whole_bytes} (one each for the {len(new)} new players: "
                 f"{len(new) * size})")
        everything = patch_bytes + whole_bytes
        self.say(f"  edge bytes of launchers and patches: {everything}, against {len(players) * size} were every "
                 f"player to take a whole launcher (ratio {everything / (len(players) * size):.4f})")
        if not must_patch:
            return 0
        checks = 0
        if patched_old != len(old):
            self.say(f"  CHECK FAILED: {len(old) - patched_old} players with 1.0.0 installed did not update "
                     "through the patch")
            checks += 1
        if patch_bytes != len(old) * self.patch_size or whole_bytes > len(new) * size:
            self.say(f"  CHECK FAILED: the edge served {patch_bytes} patch bytes (not {len(old)} patches) and "
                     f"{whole_bytes} bytes of whole launchers (more than the new players' {len(new) * size})")
            checks += 1
        return checks

    # --- the report ---------------------------------------------------------
    def report(self, name, players, results, must_be_new):
        failed = [(p, r) for p, r in zip(players, results) if r.status != 0]
        on_v1 = sum(r.launcher == self.digest_v1 for r in results)
        on_v2 = sum(r.launcher == self.digest_v2 for r in results)
        none = sum(r.launcher is None for r in results)
        foreign = len(results) - on_v1 - on_v2 - none
        failed_old = sum(p.old for p, _ in failed)
        times = stats.summary([r.ms for r in results])
        self.say(f"{name}: {len(players)} players, {len(players) - len(failed)} updated and started, "
                 f"{len(failed)} failed ({len(failed) - failed_old} new players, {failed_old} with 1.0.0 installed)")
        self.say(f"  time per player: median {times.median:.0f} ms, max {times.max:.0f} ms")
        if failed:
            self.say("  failure messages (count, message):")
            for message, count in collections.Counter(r.message for _, r in failed).most_common():
                self.say(f"    {count:5d} {message}")
        self.say(f"  launchers: {on_v1} on 1.0.0, {on_v2} on 2.0.0, {none} without a launcher, "
                 f"{foreign} matching no release")
        checks = 0
        if none or foreign:
            self.say("  CHECK FAILED: not every player ends with a launcher byte-identical to a published release")
            checks += 1
        if must_be_new:
            if on_v2 != len(results):
                self.say(f"  CHECK FAILED: {len(results) - on_v2} players are not on the new release 2.0.0")
                checks += 1
            else:
                self.say("  every player is on the new release 2.0.0")
        return len(failed), checks

    # --- the run ------------------------------------------------------------
    def run(self):
        o = self.o
        self.work = o.work or tempfile.mkdtemp(prefix=self.WORK_PREFIX)
        made_work = not o.work
        os.makedirs(self.work, exist_ok=True)
        self.work = os.path.abspath(self.work)
        for sub in self.WORK_FOLDERS:
            path = os.path.join(self.work, sub)
            if os.path.islink(path):
                os.remove(path)
            else:
                shutil.rmtree(path, ignore_errors=True)
        # The edge and nginx's workers run as users of their own, who must
        # reach their folders inside.
        os.chmod(self.work, 0o755)
        # Every player is a machine of its own, with a disk of its own; 200
        # of them flushing their launchers to one shared disk would measure
        # that disk. Their folders live in memory (or where told).
        self.players_dir = o.players_dir or tempfile.mkdtemp(prefix=self.PLAYERS_PREFIX, dir="/dev/shm")
        made_players = not o.players_dir
        os.makedirs(self.players_dir, exist_ok=True)
        for sub in self.PLAYER_FOLDERS:
            shutil.rmtree(os.path.join(self.players_dir, sub), ignore_errors=True)
        os.symlink(self.players_dir, os.path.join(self.work, "players"))
        self.site = os.path.join(self.work, "site")
        self.template = os.path.join(self.work, "template")
        self.origin = nginx_mod.Nginx(os.path.join(self.work, "origin"))
        self.edge = edge_mod.Edge(os.path.join(self.work, "edge"))
        try:
            return self._run()
        finally:
            try:
                self.edge.stop()
            finally:
                self.origin.stop()
                if not o.keep:
                    if made_players:
                        shutil.rmtree(self.players_dir, ignore_errors=True)
                    if made_work:
                        shutil.rmtree(self.work, ignore_errors=True)

    def _run(self):
        o = self.o
        launchers = os.path.join(self.work, "launchers")
        os.makedirs(launchers)
        self.digest_v1 = self.pad(self.p.sample_v1, os.path.join(launchers, "v1"))
        if o.patched:
            self.digest_v2 = self.near_copy(self.p.sample_v2, os.path.join(launchers, "v1"),
                                            os.path.join(launchers, "v2"))
        else:
            self.digest_v2 = self.pad(self.p.sample_v2, os.path.join(launchers, "v2"))
        tls_dir = os.path.join(self.work, "tls")
        tls_mod.make_test_ca(tls_dir)
        self.ca = os.path.join(tls_dir, "ca.pem")
        self.publish("1.0.0", os.path.join(launchers, "v1"))
        site = self.origin.start(nginx_mod.loopback_site(self.site, tls_dir, free_port()), pick_port=free_port)
        origin_url = "https://" + site.listen
        self.edge.start(origin_url, tls_dir, manifest_ttl_s=o.manifest_ttl_s, file_ttl_s=o.file_ttl_s)
        self.say(f"origin {origin_url}, edge {self.edge.url} (manifest cached {o.manifest_ttl_s}s, "
                 f"other files {o.file_ttl_s}s)")
        self.say(f"releases: 1.0.0 sha256 {self.digest_v1}, 2.0.0 sha256 {self.digest_v2}, {o.pad_mib} MiB each")
        if o.fixed_path_only:
            self.say("served without digest-named launchers: the fixed name only")

        # Warm-up: one player installs 1.0.0 through the edge, which then
        # holds the manifest and the launcher, as after release day's first
        # hour.
        warm = os.path.join(self.work, "warm")
        os.makedirs(warm)
        r = subprocess.run([self.p.update_once, warm, self.edge.url, self.ca], capture_output=True, text=True)
        if r.returncode != 0:
            raise RigError(f"the warm-up player could not install 1.0.0: {r.stderr}")
        os.makedirs(self.template)
        for name in ("lv-launcher", "prelauncher_state.json"):
            shutil.copy2(os.path.join(warm, name), self.template)
        if sha256_file(os.path.join(self.template, "lv-launcher")) != self.digest_v1:
            raise RigError("the warm-up player's launcher is not 1.0.0")

        self.say(f"swarm size {o.players} ({o.old_percent}% with 1.0.0 installed), started over {o.spread_s}s")
        o0 = self.mark_origin(0)
        # Made before a swarm's clock starts, so the copies do not stretch
        # the spread.
        players1, players2 = self.prepare("swarm1"), self.prepare("swarm2")
        threads, results1, t_swarm1 = self.start_swarm(players1)
        sleep_until_ms(t_swarm1 + o.publish_after_s * 1000)
        t_publish_start = now_ms()
        self.publish("2.0.0", os.path.join(launchers, "v2"))
        t_publish = now_ms()
        self.say(f"published 2.0.0 from {(t_publish_start - t_swarm1) / 1000:.3f} s to "
                 f"{(t_publish - t_swarm1) / 1000:.3f} s into swarm 1")
        patch = os.path.join(self.site, "launcher/linux/patch", self.digest_v1, self.digest_v2 + ".zst")
        self.patch_size = os.path.getsize(patch) if os.path.exists(patch) else 0
        if o.patched and not self.patch_size:
            raise RigError(f"lv-publish wrote no patch from 1.0.0 to 2.0.0 ({patch})")
        for t in threads:
            t.join()
        t_swarm1_end = now_ms()
        o1 = self.mark_origin(1)

        # Swarm 2 starts only once the edge can no longer hold the 1.0.0
        # manifest.
        sleep_until_ms(t_publish + (o.manifest_ttl_s + 1) * 1000)
        threads, results2, t_swarm2 = self.start_swarm(players2)
        for t in threads:
            t.join()
        t_swarm2_end = now_ms()
        o2 = self.mark_origin(2)
        # The edge writes its log a second or so late, each thread's lines
        # apart: wait for the last mark's, then a little for the others.
        if not edge_mod.wait_for_log(self.edge.log, ".swarm-mark-2\"", 15.0):
            raise RigError("the edge never logged the mark request 2")
        time.sleep(1.5)

        self.say()
        end = now_ms()
        failures, checks = self.report("swarm1", players1, results1, False)
        self.say(f"  from the first start to the last end: {(t_swarm1_end - t_swarm1) / 1000:.3f} s")
        if o.patched:
            checks += self.report_patched("swarm1", players1, results1, t_swarm1, t_swarm2, False)
        f2, c2 = self.report("swarm2", players2, results2, True)
        self.say(f"  from the first start to the last end: {(t_swarm2_end - t_swarm2) / 1000:.3f} s")
        if o.patched:
            c2 += self.report_patched("swarm2", players2, results2, t_swarm2, end, True)
        failures, checks = failures + f2, checks + c2

        self.say()
        self.say("bytes served (bodies, from the access logs):")
        self.say(f"  {'phase':<9} {'origin':>14} {'edge':>14}")
        for phase, (a, b), (ta, tb) in (("warm-up", (0, o0), (0, t_swarm1)), ("swarm1", (o0, o1), (t_swarm1, t_swarm2)),
                                        ("swarm2", (o1, o2), (t_swarm2, end)), ("total", (0, o2), (0, end))):
            self.say(f"  {phase:<9} {self.origin_bytes(a, b):>14} {self.edge_bytes(ta, tb):>14}")
        self.say("edge cache results (requests for the served files):")
        results = collections.Counter(e.cache for e in edge_mod.read_log(self.edge.log) if "launcher/" in e.path)
        for cache, count in sorted(results.items()):
            self.say(f"  {cache} {count}")
        if o.keep:
            self.say(f"work folder kept: {self.work} (players in {self.players_dir})")
        self.say()
        if failures == 0 and checks == 0:
            self.say("PASS: no failed update, every launcher is a published release, swarm 2 all on 2.0.0")
            return True
        self.say(f"FAIL: {failures} failed updates, {checks} checks failed")
        return False


def run(options, programs, out=sys.stdout):
    return Swarm(options, programs, out).run()


def whole(low, high):
    """An argparse type: a whole number from `low` to `high`."""
    def check(text):
        if not text.isdigit() or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError(f"a whole number from {low} to {high}")
        return int(text)
    return check


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="cdn-swarm.sh", description="Release day behind a CDN edge.")
    defaults = Options()

    parser.add_argument("--players", type=whole(1, 2000), default=defaults.players)
    parser.add_argument("--old-percent", type=whole(0, 100), default=defaults.old_percent)
    parser.add_argument("--pad-mib", type=whole(1, 256), default=defaults.pad_mib)
    parser.add_argument("--spread", type=whole(0, 3600), default=defaults.spread_s)
    parser.add_argument("--publish-after", type=whole(0, 3600), default=defaults.publish_after_s)
    parser.add_argument("--manifest-ttl", type=whole(0, 86400), default=defaults.manifest_ttl_s)
    parser.add_argument("--file-ttl", type=whole(0, 86400), default=defaults.file_ttl_s)
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "../../build/release"))
    parser.add_argument("--work", default="")
    parser.add_argument("--players-dir", default="")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--fixed-path-only", action="store_true")
    parser.add_argument("--patched", action="store_true")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    if os.geteuid() != 0:
        print("cdn-swarm.sh: needs root (Traffic Server drops to its own user)", file=sys.stderr)
        return 2
    build = os.path.abspath(args.build_dir)
    programs = Programs.in_build(build)
    if programs.missing():
        print(f"Building update_once, lv-publish and the sample launchers in {build}", file=sys.stderr)
        repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            deps = os.environ.get("LV_DEPS_DIR")
            subprocess.run(["nice", "-n", "15", "cmake", "--preset", "release",
                            *([f"-DLV_DEPS_DIR={deps}"] if deps else [])], cwd=repo, check=True,
                           stdout=sys.stderr)
        subprocess.run(["nice", "-n", "15", "cmake", "--build", build, "-j2", "--target", "update_once", "lv-publish",
                        "lv-sample-launcher-v1", "lv-sample-launcher-v2"], check=True, stdout=sys.stderr)
    options = Options(players=args.players, old_percent=args.old_percent, pad_mib=args.pad_mib,
                      spread_s=args.spread, publish_after_s=args.publish_after, manifest_ttl_s=args.manifest_ttl,
                      file_ttl_s=args.file_ttl, fixed_path_only=args.fixed_path_only, patched=args.patched,
                      work=args.work,
                      players_dir=args.players_dir, keep=args.keep)
    try:
        return 0 if run(options, programs) else 1
    except (RigError, OSError, subprocess.CalledProcessError) as e:
        print(f"cdn-swarm.sh: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
