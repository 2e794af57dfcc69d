#!/usr/bin/env python3
"""A soak of the update code under random faults, several at once.

It plays a long random history against one player's install directory, with
real servers, and checks after every cycle that nothing was lost. Each cycle
runs the update sequence once (twice when a second instance is drawn) as
`update_once`: the update code without a window, in a process of its own.
That is the program's own worker sequence (manifest, lock, decision,
download, swap, records, start), minus the window, whose drawing has no say
in what reaches the disk; it starts in milliseconds and needs no display, so
a cycle costs what the update costs, and a kill -9 lands in the update
itself rather than in the toolkit's start-up.

What it runs, all of its own (nothing outside the work folder is touched but
the mounts, network namespace and iptables rules it makes and removes):

  - nginx over TLS on 127.0.0.1:443 inside a private network namespace (the
    test CA), serving the tree lv-publish writes,
    at a per-connection rate low enough for a kill to land mid-download;
    flag files make it answer 5xx for the manifest, its signature or the
    launcher, refuse or ignore Range, or pass the launcher's requests to a
    small origin of the rig's (lvrig.faulty_origin, on 127.0.0.1 in the
    namespace) that caps open-ended ranges (a short 206) or goes silent once
    mid-body;
  - iptables in that namespace (lvrig.netns, as the line that drops): a connection
    reset (RST, not a clean close) once it has carried N bytes (connbytes +
    REJECT tcp-reset), or a stall (connbytes + DROP: the bytes stop, the
    connection stays open);
  - update_once gives a body up after 1 s without a byte (the shipped
    program: 20 s), so a stall is resumed within the cycle;
  - a studio that publishes new releases with lv-publish at random moments,
    mid-download included, signing each with minisign; its clock is moved at
    random (lv-publish --timestamp), and when its last signature is ahead of
    the clock it signs one second after it, as the README's recovery says;
  - kill -9 of an updater at a random moment, or at a chosen call on one of
    our files (strace injects it: a moment lands between two file calls
    only by luck), and a second instance started at once or meanwhile;
  - the install directory on a small tmpfs of its own, filled to a random
    free space or remounted read-only for a cycle;
  - stray entries (FIFO, directory with contents, links to a canary file
    outside and dangling ones) put at our names where nothing is;
  - the stand-in launcher (soak_launcher, padded to a few MiB per release)
    appending the digest of the file it runs from to a journal outside the
    install directory.

Signed manifests: half of the seeds run a build that checks signatures
(update_once's PUBLIC_KEY argument), the other half one that does not
(--signed / --unsigned force it).

Invariants, checked after every cycle (numbers as in the failure report):
  1. lv-launcher is absent (only before the first install) or byte-identical
     to a published release, and never older than the newest release
     installed before.
  2. Every launcher started was a published release's bytes (the journal)
     never older than one installed before, no more were started than updaters ended in "launched" plus those
     killed, and every updater ended by exiting 0 or 3 or by our kill.
  3. The state file and the signing-time record are absent or valid (a
     published version; a published signing time with its manifest's
     digest); the signing time never decreases.
  4. The install directory holds only our names; lv-launcher.tmp is no
     larger than its release (its resume record's, else the largest); our
     files add up to no more than two launchers' worth (the two largest of
     lv-launcher, lv-launcher.old and lv-launcher.tmp) plus kept patch bytes
     (lv-launcher.patch, at most a launcher) and the logs and records; a
     regular lv-launcher.old is a release; the canary file the
     stray links point at is unchanged.
  5. No process is left behind (the namespace holds nginx and the faulty
     origin alone); every
     --resource-every cycles the servers' descriptors and memory and the
     harness's descriptors have not grown past the first such check.
  6. Liveness: every --liveness-every cycles, and at the end, a cycle with
     the faults off installs and starts the newest release; so does every
     cycle whose only faults are ones the program must ride out by itself
     (a short 206, a silent stall).

Replay: the seed is printed first; each cycle's faults are drawn from
(seed, cycle) alone, so `soak.py --seed S --cycles C` plays the same history
up to the failing cycle C (the timing of processes is the machine's).

Exit status: 0 every invariant held, 1 one failed, 77 skipped (not root, or
a tool missing), 2 bad usage or a rig that could not start.
"""

import argparse
import collections
import ctypes
import hashlib
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lvrig.faulty_origin  # noqa: E402
import lvrig.netns  # noqa: E402
from lvrig.files import sha256_file  # noqa: E402
import lvrig.nginx  # noqa: E402
import lvrig.studio  # noqa: E402
import lvrig.tls  # noqa: E402

MIB = 1024 * 1024
PORT = 443
ORIGIN = "https://127.0.0.1"
# The faulty origin nginx passes some requests to, inside the namespace.
FAULTY_ORIGIN_PORT = 8080
# The update code's limit on a body that brings no byte (HttpLimits::silent,
# 20 s as shipped), for this soak's update_once alone: a silent stall then
# costs a cycle a second or two, not twenty.
SILENT_MS = 1000

# Every name the program keeps in its install directory (install_paths.hpp).
OUR_NAMES = (
    "lv-launcher",
    "lv-launcher.tmp",
    "lv-launcher.tmp.resume",
    "lv-launcher.tmp.resume.tmp",
    "lv-launcher.old",
    "prelauncher_state.json",
    "prelauncher_state.json.tmp",
    "prelauncher_signature_time",
    "prelauncher_signature_time.tmp",
    "prelauncher_trusted_keys",
    "prelauncher_trusted_keys.tmp",
    "prelauncher_launcher_digest",
    "prelauncher_launcher_digest.tmp",
    "prelauncher_player_id",
    "prelauncher_player_id.tmp",
    "prelauncher.log",
    "prelauncher.log.1",
    "lv-launcher.patch",
    "lv-launcher.patch.resume",
    "lv-launcher.patch.resume.tmp",
)
# Where strays go: never lv-launcher itself (a player's own file there is
# what the program starts offline, not ours to judge) and never a record that
# holds something (that would be the harness destroying it). The player id's
# names are left out: the soak publishes no staged release, so nothing would
# meet a stray there (the stray-entry table covers them), and old seeds draw
# the same strays as before. So are the kept patch bytes': its releases are
# random bytes, between which lv-publish writes no patch.
STRAY_NAMES = tuple(n for n in OUR_NAMES if n != "lv-launcher" and not n.startswith("prelauncher_player_id")
                    and not n.startswith("lv-launcher.patch"))
LOG_BYTES = 2 * 256 * 1024 + 64 * 1024  # the two logs and the small records

# Launchers a few MiB each, so a kill or a cut lands mid-download.
LAUNCHER_MIN = 3 * MIB // 2
LAUNCHER_MAX = 4 * MIB
RATE = "6m"  # nginx limit_rate per connection: a 4 MiB launcher takes ~0.7 s
TMPFS_SIZE = 3 * LAUNCHER_MAX + 2 * MIB

# The file steps of an update a kill can be aimed at: (calls, the install
# file the call names first, how many of them may come before). strace -P
# matches a call by the first file it names (rename(a, b) by a).
FILE_STEPS = (
    ("openat", "lv-launcher.tmp", 2),
    ("write", "lv-launcher.tmp", 60),
    ("fchmod", "lv-launcher.tmp", 1),
    ("fsync", "lv-launcher.tmp", 1),
    ("rename", "lv-launcher.tmp", 1),
    ("link", "lv-launcher", 1),
    ("unlink,unlinkat", "lv-launcher.old", 2),
    ("unlink,unlinkat", "lv-launcher.tmp", 1),
    ("write", "lv-launcher.tmp.resume.tmp", 1),
    ("rename", "lv-launcher.tmp.resume.tmp", 1),
    ("unlink,unlinkat", "lv-launcher.tmp.resume", 1),
    ("write", "prelauncher_state.json.tmp", 1),
    ("fsync", "prelauncher_state.json.tmp", 1),
    ("rename", "prelauncher_state.json.tmp", 1),
    ("write", "prelauncher_signature_time.tmp", 1),
    ("rename", "prelauncher_signature_time.tmp", 1),
    ("rename", "prelauncher_launcher_digest.tmp", 1),
    ("fsync", ".", 2),
    ("flock", ".", 1),
)

UPDATER_WATCHDOG = 100.0  # longer than the manifest's 60 s limit
LAUNCHER_GRACE = 10.0  # for a started launcher to journal and end


class Violation(Exception):
    def __init__(self, number, text):
        super().__init__(f"invariant {number}: {text}")
        self.number = number


class Skip(Exception):
    pass


def read_regular(path):
    """The bytes of the regular file at path, or None for anything else (a
    FIFO, a link, a directory): what the program itself reads as absent."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read()
    finally:
        os.close(fd)


def run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def set_child_subreaper():
    # Launchers outlive the updater that started them; as the subreaper this
    # process inherits them and reaps them, so none is left as a zombie and
    # any that does not end is seen.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


# ---------------------------------------------------------------------------
# What the server side of a cycle does wrong: one row per kind.
#
# A row draws its value from the cycle's random stream (None: not this
# cycle), names it for the tally and the cycle's line, sets it up before the
# updaters start and takes it down after they end. The first rows are drawn
# from the stream in table order; a row with own_stream draws from a stream
# of its own, (seed, cycle, name), so adding one leaves every other draw of
# an old seed, and its replay, as it was. set_up returns what tear_down
# needs back (or None).

class ServedFault:
    def __init__(self, name, draw, label, describe, set_up, tear_down, own_stream=False):
        self.name = name
        self.own_stream = own_stream
        self.draw = draw  # (r) -> value or None
        self.label = label  # (value) -> the tally's kind
        self.describe = describe  # (value) -> the cycle line's word
        self.set_up = set_up  # (soak, plan, value, events) -> token
        self.tear_down = tear_down  # (soak, value, token)


def _chance(r, p, then):
    return then(r) if r.random() < p else None


def _set_flag(soak, _plan, which, _events):
    open(os.path.join(soak.rig.flags, which), "w").close()


def _clear_flag(soak, which, _token):
    os.unlink(os.path.join(soak.rig.flags, which))


def _set_short_206(soak, _plan, _value, _events):
    open(os.path.join(soak.rig.flags, "short_206"), "w").close()


def _clear_short_206(soak, _value, _token):
    os.unlink(os.path.join(soak.rig.flags, "short_206"))


def _set_silent_stall(soak, _plan, at, events):
    # The origin takes the flag with the first answer longer than `at`.
    with open(os.path.join(soak.rig.flags, lvrig.faulty_origin.STALL_FLAG), "w") as f:
        f.write(f"{at}\n")
    return events


def _clear_silent_stall(soak, _at, events):
    flag = os.path.join(soak.rig.flags, lvrig.faulty_origin.STALL_FLAG)
    if os.path.exists(flag + ".taken"):
        os.unlink(flag + ".taken")
        events.append("server: one answer went silent mid-body")
    else:
        os.unlink(flag)
        events.append("server: no answer was long enough to go silent in")


SERVED_FAULTS = (
    # A connection reset (RST, not a clean close) once it has carried N
    # bytes: past the manifest and its signature, so mid-body.
    ServedFault("cut", lambda r: _chance(r, 0.25, lambda r: r.randint(128 * 1024, 3 * MIB)),
                lambda v: "connection cut", lambda v: f"cut@{v}B",
                lambda soak, plan, v, events: soak.rig.set_line(cut=v),
                lambda soak, v, token: soak.rig.set_line(cut=None)),
    # The bytes stop past N, the connection stays open; the player closes
    # the window at the time drawn with it.
    ServedFault("stall", lambda r: _chance(r, 0.08, lambda r: (r.randint(0, 3 * MIB), r.uniform(0.3, 3.0))),
                lambda v: "stall", lambda v: f"stall@{v[0]}B,close-all@{v[1]:.2f}s",
                lambda soak, plan, v, events: soak.rig.set_line(stall=v[0]),
                lambda soak, v, token: soak.rig.set_line(stall=None)),
    # The newest release's digest-named file served with one byte changed.
    ServedFault("flip", lambda r: _chance(r, 0.1, lambda r: True), lambda v: "byte flipped", lambda v: "flip",
                lambda soak, plan, v, events: soak.flip_served_byte(plan, events),
                lambda soak, v, token: token and soak.restore_flip(*token)),
    # nginx answers 5xx for the manifest, its signature or the launcher.
    ServedFault("5xx", lambda r: _chance(r, 0.1, lambda r: r.choice(["manifest", "signature", "launcher"])),
                lambda v: f"5xx {v}", lambda v: f"5xx:{v}", _set_flag, _clear_flag),
    # A proxy that refuses Range (403 to every ranged request), or one that
    # strips it (200 and the whole body): met with a cut or a kill, the
    # partial file left must never lock the player out.
    ServedFault("range", lambda r: _chance(r, 0.16, lambda r: r.choice(["range_refused", "whole_only"])),
                lambda v: "Range refused" if v == "range_refused" else "200 to a ranged request",
                lambda v: v.replace("_", "-"), _set_flag, _clear_flag),
    # A CDN that caps open-ended ranges: "bytes=N-" gets 206 of N to
    # N+999999 and a clean end; the rest must be asked for while the file
    # is shorter than the manifest's size (the faulty origin, behind nginx).
    # Drawn often: it only shows where a download is resumed.
    ServedFault("short-206", lambda r: _chance(r, 0.35, lambda r: True), lambda v: "short 206",
                lambda v: "short-206", _set_short_206, _clear_short_206, own_stream=True),
    # One answer goes silent past N bytes of its body, with no reset and the
    # connection left open (a NAT that forgot it): the update gives it up
    # after its silent limit and asks for the rest.
    ServedFault("silent", lambda r: _chance(r, 0.08, lambda r: r.randint(64 * 1024, 3 * MIB)),
                lambda v: "silent stall", lambda v: f"silent@{v}B", _set_silent_stall, _clear_silent_stall,
                own_stream=True),
)
# Faults the update must get through within its attempt, with nothing else
# drawn: such a cycle starts the newest release (invariant 6).
RIDDEN_OUT = {"short 206", "silent stall"}


# ---------------------------------------------------------------------------
# The faults of one cycle, drawn from (seed, cycle) alone.

class Plan:
    def __init__(self, seed, cycle, faults_on, signing):
        self.cycle = cycle
        r = random.Random(f"{seed}:{cycle}")
        self.kill_at = None  # kill -9 one updater at this many seconds
        self.kill_step = None  # or at the nth of these calls on this file
        self.kill_all_at = None  # a stalled player closes every instance
        self.served = {}  # SERVED_FAULTS name -> value drawn
        self.fill_free = None  # bytes left free on the tmpfs
        self.read_only = False
        self.second_at = None
        self.strays = []  # (name, kind)
        self.publish_at = None
        self.clock_skew = 0
        self.padding_seed = r.getrandbits(64)
        if not faults_on:
            return
        if r.random() < 0.25:
            calls, name, most = r.choice(FILE_STEPS)
            self.kill_step = (calls, name, r.randint(1, most))
        elif r.random() < 0.3:
            # Most runs with nothing to download end within 0.1 s; a
            # download takes up to ~0.7 s, resumed ones longer.
            self.kill_at = r.choice([r.uniform(0.0, 0.12), r.uniform(0.0, 1.0)])
        for fault in SERVED_FAULTS:
            value = fault.draw(random.Random(f"{seed}:{cycle}:{fault.name}") if fault.own_stream else r)
            if value is not None:
                self.served[fault.name] = value
        if "stall" in self.served:
            self.kill_all_at = self.served["stall"][1]
        if r.random() < 0.1:
            self.fill_free = r.randint(0, LAUNCHER_MAX + LAUNCHER_MAX // 4)
        if r.random() < 0.06:
            self.read_only = True
        if r.random() < 0.15:
            # At once, while the first fetches the manifest, or while it
            # downloads.
            self.second_at = r.choice([0.0, r.uniform(0.0, 0.08), r.uniform(0.0, 0.5)])
        if r.random() < 0.15:
            for _ in range(r.randint(1, 3)):
                self.strays.append((r.choice(STRAY_NAMES), r.choice(["fifo", "dir", "link", "dangling"])))
        if r.random() < 0.3:
            # Before the run, among its first requests, or mid-download.
            self.publish_at = r.choice([0.0, r.uniform(0.0, 0.1), r.uniform(0.0, 1.0)])
            if signing and r.random() < 0.3:
                self.clock_skew = r.choice([-2 * 86400, -3600, -2, 600, 7200, 25 * 3600])

    def kinds(self):
        """The fault kinds drawn, for the tally."""
        k = []
        if self.kill_at is not None:
            k.append("kill -9")
        if self.kill_step is not None:
            k.append("kill -9 at a file step")
        k += [f.label(self.served[f.name]) for f in SERVED_FAULTS if f.name in self.served]
        if self.fill_free is not None:
            k.append("disk full")
        if self.read_only:
            k.append("read-only")
        if self.second_at is not None:
            k.append("second instance")
        if self.publish_at is not None:
            k.append("release published")
        if self.clock_skew:
            k.append("signing clock moved")
        return k

    def describe(self):
        parts = []
        if self.kill_at is not None:
            parts.append(f"kill@{self.kill_at:.2f}s")
        if self.kill_step is not None:
            parts.append("kill@{}#{}:{}".format(self.kill_step[0], self.kill_step[2], self.kill_step[1]))
        parts += [f.describe(self.served[f.name]) for f in SERVED_FAULTS if f.name in self.served]
        if self.fill_free is not None:
            parts.append(f"fill(free {self.fill_free}B)")
        if self.read_only:
            parts.append("read-only")
        if self.second_at is not None:
            parts.append(f"second@{self.second_at:.2f}s")
        for name, kind in self.strays:
            parts.append(f"stray {kind}@{name}")
        if self.publish_at is not None:
            parts.append(f"publish@{self.publish_at:.2f}s" + (f"(clock {self.clock_skew:+d}s)" if self.clock_skew else ""))
        return " ".join(parts) or "no faults"


# ---------------------------------------------------------------------------
# The rig: namespace, nginx, tmpfs, keys.

class Rig:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.ns = None
        self.mounted = False
        self.line_cut = None
        self.line_stall = None
        self.site = os.path.join(work, "site")
        self.flags = os.path.join(work, "flags")
        self.home = os.path.join(work, "home")  # the tmpfs
        self.install = os.path.join(self.home, "lumenvale")
        self.filler = os.path.join(self.home, "filler")
        self.journal = os.path.join(work, "journal")
        self.canary = os.path.join(work, "canary")
        self.nginx = lvrig.nginx.Nginx(os.path.join(work, "nginx"))
        self.origin = lvrig.faulty_origin.FaultyOrigin(os.path.join(work, "origin"))
        self.tls = os.path.join(work, "tls")

    def ns_cmd(self, *cmd):
        return self.ns.cmd(*cmd)

    def start(self):
        for d in (self.site, self.flags, self.home):
            os.makedirs(d, exist_ok=True)
        # nginx's workers run unprivileged: they pass through the work folder
        # to the served tree and the flag files.
        for d in (self.work, self.site, self.flags):
            os.chmod(d, 0o755)
        run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE},mode=0755", "lv-soak", self.home])
        self.mounted = True
        os.mkdir(self.install, 0o700)
        with open(self.canary, "w") as f:
            f.write("the canary: no link may lead a write here\n")
        os.chmod(self.canary, 0o644)
        lvrig.tls.make_test_ca(self.tls)
        self.ns = lvrig.netns.Namespace(f"lvsoak-{os.getpid()}-{random.getrandbits(16):04x}")
        self.ns.add()
        self.set_line(cut=None, stall=None)
        flags = self.flags
        self.origin.start(self.site, FAULTY_ORIGIN_PORT, flags, prefix=self.ns.cmd())
        origin = f"http://127.0.0.1:{FAULTY_ORIGIN_PORT}"
        site = lvrig.nginx.Site(
            root=self.site, listen=f"127.0.0.1:{PORT}", cert=os.path.join(self.tls, "server.pem"),
            key=os.path.join(self.tls, "server.key"), limit_rate=RATE, send_timeout_s=10, access_log=False,
            # Flag files make it answer 5xx for the manifest, its signature
            # or the launcher.
            faults=(lvrig.nginx.FaultAnswer("/launcher/linux/manifest.json", f"{flags}/manifest", 503),
                    lvrig.nginx.FaultAnswer("/launcher/linux/manifest.json.minisig", f"{flags}/signature", 500),
                    # The manifest's own digest-named signatures.
                    lvrig.nginx.FaultAnswer("/launcher/linux/manifest/", f"{flags}/signature", 500, prefix=True),
                    lvrig.nginx.FaultAnswer("/", f"{flags}/launcher", 502, prefix=True),
                    lvrig.nginx.FaultAnswer("/", f"{flags}/range_refused", 403, prefix=True, ranged_only=True),
                    lvrig.nginx.FaultAnswer("/", f"{flags}/whole_only", 200, prefix=True, ranged_only=True),
                    lvrig.nginx.FaultAnswer("/", f"{flags}/short_206", 0, prefix=True, origin=f"{origin}/short-206/"),
                    lvrig.nginx.FaultAnswer("/", f"{flags}/{lvrig.faulty_origin.STALL_FLAG}", 0, prefix=True,
                                            origin=f"{origin}/stall-once/")))
        self.nginx.start(site, prefix=self.ns.cmd())
        lvrig.netns.wait_until_served(self.ns, ORIGIN, os.path.join(self.tls, "ca.pem"))

    _UNCHANGED = object()

    def set_line(self, cut=_UNCHANGED, stall=_UNCHANGED):
        """Sets the cut or the stall (None: off), keeping the other."""
        if cut is not Rig._UNCHANGED:
            self.line_cut = cut
        if stall is not Rig._UNCHANGED:
            self.line_stall = stall
        lvrig.netns.set_faults(self.ns, PORT, () if self.line_cut is None else (self.line_cut,), self.line_stall)

    def server_pids(self):
        """nginx's and the faulty origin's: what runs in the namespace between cycles."""
        pid = self.origin.pid()
        return self.nginx.pids() + ([pid] if pid is not None else [])

    def ns_pids(self):
        return self.ns.pids()

    def remount(self, mode):
        run(["mount", "-o", f"remount,{mode}", self.home])

    def stop(self):
        if self.ns:
            self.origin.stop()
            self.nginx.stop()
            self.ns.delete()
            self.ns = None
        if self.mounted:
            run(["mount", "-o", "remount,rw", self.home], check=False)
            if run(["umount", self.home], check=False).returncode != 0:
                run(["umount", "-l", self.home], check=False)
            self.mounted = False


# ---------------------------------------------------------------------------
# The studio: builds each release from soak_launcher and publishes it.

class Release:
    def __init__(self, index, version, sha256, size, signed_at, manifest_sha256):
        self.index = index
        self.version = version
        self.sha256 = sha256
        self.size = size
        self.signed_at = signed_at
        self.manifest_sha256 = manifest_sha256


class Studio:
    def __init__(self, args, rig, signing):
        self.args = args
        self.rig = rig
        self.signing = signing
        self.key = os.path.join(rig.work, "studio.key")
        self.pub = os.path.join(rig.work, "studio.pub")
        self.releases = []  # published, in order
        self.by_sha = {}
        self.lock = threading.Lock()
        self.refused = 0
        self.next_index = 1
        os.makedirs(os.path.join(rig.work, "releases"), exist_ok=True)

    def make_key(self):
        return lvrig.studio.make_keys(self.rig.work).pub_line

    def last_signed_at(self):
        return self.releases[-1].signed_at if self.releases else None

    def publish(self, padding_seed, skew, events):
        """One release; returns it, or None when lv-publish refused."""
        with self.lock:
            index = self.next_index
            version = f"{index}.0.0"
            path = os.path.join(self.rig.work, "releases", f"{index}.bin")
            r = random.Random(padding_seed)
            base = open(self.args.launcher, "rb").read()
            size = max(r.randint(LAUNCHER_MIN, LAUNCHER_MAX), len(base) + 1024)
            with open(path, "wb") as f:
                f.write(base)
                f.write(r.randbytes(size - len(base)))
            os.chmod(path, 0o755)
            # Pruned by count alone, as before the keep-for period: thousands
            # of releases an hour would otherwise all stay for a day.
            cmd = [self.args.publish, "--version", version, "--output", self.rig.site, "--keep-for", "0"]
            last = self.last_signed_at()
            now = int(time.time())
            if self.signing:
                cmd += ["--minisign-key", self.key]
                if skew:
                    cmd += ["--timestamp", str(now + skew)]
                elif last is not None and last >= now:
                    # A signature ahead of the clock is out: one second after
                    # it, until the clock has passed it.
                    cmd += ["--timestamp", str(last + 1)]
            manifest = os.path.join(self.rig.site, "launcher/linux/manifest.json")
            before = self.served_bytes()
            res = run(cmd + [path], check=False)
            digest = sha256_file(path)
            # The served tree holds its copies: thousands of releases need
            # not stay on disk twice.
            os.unlink(path)
            if res.returncode != 0:
                self.refused += 1
                after = self.served_bytes()
                if after != before:
                    raise Violation(3, f"lv-publish refused release {version} but changed the served manifest")
                events.append(f"studio: lv-publish refused {version} (clock {skew:+d}s): {res.stderr.strip()}")
                return None
            manifest_bytes = open(manifest, "rb").read()
            signed_at = None
            if self.signing:
                sig = open(manifest + ".minisig").read()
                m = re.search(r"trusted comment: timestamp:(\d+)", sig)
                signed_at = int(m.group(1))
            rel = Release(index, version, digest, size, signed_at,
                          hashlib.sha256(manifest_bytes).hexdigest())
            self.releases.append(rel)
            self.by_sha[rel.sha256] = rel
            self.next_index += 1
            events.append(f"studio: published {version} ({size} B, sha256 {rel.sha256[:12]}"
                          + (f", signed at {signed_at}" if signed_at else "") + ")")
            return rel

    def served_bytes(self):
        out = []
        for name in ("manifest.json", "manifest.json.minisig"):
            try:
                out.append(open(os.path.join(self.rig.site, "launcher/linux", name), "rb").read())
            except OSError:
                out.append(None)
        return out

    def newest(self):
        return self.releases[-1]

    def max_size(self):
        return max(r.size for r in self.releases)


# ---------------------------------------------------------------------------
# The soak.

class Soak:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.rig = Rig(args, work)
        self.signing = args.signing
        # Every release is signed: a build without a key never asks for the
        # signature, so one served tree suits both kinds of player.
        self.studio = Studio(args, self.rig, signing=True)
        self.public_key = None
        self.history = collections.deque(maxlen=args.history)
        self.tally = collections.Counter()
        self.outcomes = collections.Counter()
        self.met = collections.Counter()  # the faulty origin's faults as the updaters met them
        self.accepted = 0  # the newest release index installed so far
        self.installed = None  # the release lv-launcher holds
        self.signed_seen = None  # the newest signing time seen in the record
        self.journal_lines = 0
        self.canary_bytes = None
        self.resource_base = None
        self.checks = 0

    # -- set-up
    def start(self):
        self.rig.start()
        self.public_key = self.studio.make_key()
        self.canary_bytes = open(self.rig.canary, "rb").read()
        events = []
        first = self.studio.publish(random.Random(f"{self.args.seed}:first").getrandbits(64), 0, events)
        assert first is not None, events

    def updater_cmd(self, kill_step=None):
        cmd = [self.args.update_once, "--silent-ms", str(SILENT_MS), self.rig.install, ORIGIN,
               os.path.join(self.rig.tls, "ca.pem")]
        if self.signing:
            cmd.append(self.public_key)
        if kill_step:
            # strace delivers the kill at the call itself; the status it
            # ends with is the traced program's (killed by SIGKILL).
            calls, name, nth = kill_step
            path = self.rig.install if name == "." else os.path.join(self.rig.install, name)
            cmd = ["strace", "-qq", "-f", "-o", "/dev/null", "-P", path,
                   "-e", f"inject={calls}:signal=KILL:when={nth}"] + cmd
        return self.rig.ns_cmd(*cmd)

    def updater_env(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LV_SOAK_JOURNAL": self.rig.journal,
               "HOME": self.work, "LANG": "C.UTF-8"}
        return env

    # -- faults
    def set_up_faults(self, plan, events):
        rig = self.rig
        self.served_tokens = {}
        for fault in SERVED_FAULTS:
            if fault.name in plan.served:
                self.served_tokens[fault.name] = fault.set_up(self, plan, plan.served[fault.name], events)
        for name, kind in plan.strays:
            self.put_stray(name, kind, events)
        if plan.fill_free is not None:
            st = os.statvfs(rig.home)
            free = st.f_bavail * st.f_frsize
            fill = max(0, free - plan.fill_free)
            with open(rig.filler, "wb") as f:
                try:
                    f.write(b"\0" * fill)
                except OSError:
                    pass
            events.append(f"disk: {free} B free, filled to leave {plan.fill_free}")
        if plan.read_only:
            rig.remount("ro")

    def tear_down_faults(self, plan):
        rig = self.rig
        if plan.read_only:
            rig.remount("rw")
        if plan.fill_free is not None:
            os.unlink(rig.filler)
        for fault in reversed(SERVED_FAULTS):
            if fault.name in plan.served:
                fault.tear_down(self, plan.served[fault.name], self.served_tokens.pop(fault.name))

    def flip_served_byte(self, plan, events):
        # The digest-named file of the newest release, replaced by a copy
        # with one byte changed (what a corrupt cache would serve); its
        # original is kept by a hard link and put back after the cycle.
        with self.studio.lock:
            rel = self.studio.newest()
            path = os.path.join(self.rig.site, "launcher/linux/sha256", rel.sha256)
            if not os.path.exists(path):
                return None
            r = random.Random(f"{self.args.seed}:{plan.cycle}:flip")
            offset = r.randrange(rel.size)
            saved = path + ".soak-original"
            os.link(path, saved)
            data = bytearray(open(path, "rb").read())
            data[offset] ^= 1 << r.randrange(8)
            tmp = path + ".soak-flipped"
            with open(tmp, "wb") as f:
                f.write(data)
            os.chmod(tmp, 0o644)
            os.rename(tmp, path)
            events.append(f"server: byte {offset} of {rel.version}'s digest-named file flipped")
            return path, saved

    def restore_flip(self, path, saved):
        with self.studio.lock:
            os.rename(saved, path)

    def put_stray(self, name, kind, events):
        path = os.path.join(self.rig.install, name)
        if os.path.lexists(path):
            return
        if kind == "fifo":
            os.mkfifo(path, 0o600)
        elif kind == "dir":
            os.mkdir(path, 0o700)
            os.mkdir(os.path.join(path, "inner"))
            with open(os.path.join(path, "inner", "file"), "w") as f:
                f.write("stray\n")
        elif kind == "link":
            os.symlink(self.rig.canary, path)
        else:
            os.symlink(os.path.join(self.work, "nowhere", "at-all"), path)
        events.append(f"stray {kind} at {name}")
        self.tally[f"stray {kind}"] += 1

    # -- one cycle
    def run_cycle(self, cycle, faults_on):
        plan = Plan(self.args.seed, cycle, faults_on, self.signing)
        events = [f"cycle {cycle}: {plan.describe()}"]
        self.history.append(events)
        if faults_on:
            for k in plan.kinds():
                self.tally[k] += 1
        if plan.publish_at == 0.0:
            self.studio_publish(plan, events)
        self.set_up_faults(plan, events)
        started = time.monotonic()
        procs = []  # [popen, name, killed]
        publisher = None
        try:
            procs.append([self.spawn_updater(plan.kill_step), "first", False])
            if plan.publish_at:
                publisher = threading.Thread(target=self.studio_publish_after, args=(plan, events, started))
                publisher.start()
            second_pending = plan.second_at is not None
            kill_pending = plan.kill_at is not None
            kill_all_pending = plan.kill_all_at is not None
            while True:
                now = time.monotonic() - started
                if second_pending and now >= plan.second_at:
                    procs.append([self.spawn_updater(), "second", False])
                    second_pending = False
                if kill_pending and now >= plan.kill_at:
                    kill_pending = False
                    running = [p for p in procs if p[0].poll() is None]
                    if running:
                        victim = random.Random(f"{self.args.seed}:{cycle}:victim").choice(running)
                        self.kill(victim, events, now, "kill -9")
                if kill_all_pending and now >= plan.kill_all_at:
                    kill_all_pending = False
                    for p in procs:
                        if p[0].poll() is None:
                            self.kill(p, events, now, "player closes the stalled window: kill -9")
                if now > UPDATER_WATCHDOG:
                    for p in procs:
                        if p[0].poll() is None:
                            self.kill(p, events, now, "watchdog")
                    raise Violation(6, f"an updater still ran after {UPDATER_WATCHDOG:.0f} s")
                if all(p[0].poll() is not None for p in procs) and not second_pending:
                    break
                time.sleep(0.01)
        finally:
            if publisher:
                publisher.join()
            for p in procs:
                if p[0].poll() is None:
                    p[0].kill()
                p[0].wait()
            self.tear_down_faults(plan)
        for line in self.rig.origin.new_lines():
            events.append(f"origin: {line}")
            if re.match(r"short-206 .*: 206 ", line):
                self.met["capped 206 answers"] += 1
            elif line.endswith(" B") and ", silent after " in line:
                self.met["answers gone silent"] += 1
        launched = 0
        killed = 0
        for popen, name, was_killed in procs:
            rc = popen.returncode
            err = popen.stderr.read().decode(errors="replace").strip()
            popen.stderr.close()
            if was_killed:
                killed += 1
                self.outcomes["killed"] += 1
                events.append(f"updater {name}: killed")
                continue
            if rc == 0:
                launched += 1
                self.outcomes["launched"] += 1
                events.append(f"updater {name}: launcher started")
            elif rc == -signal.SIGKILL and name == "first" and plan.kill_step:
                killed += 1
                self.outcomes["killed at a file step"] += 1
                events.append(f"updater {name}: killed at its file step")
            elif rc == 3:
                self.outcomes["failed"] += 1
                events.append(f"updater {name}: Failed: {err}")
            else:
                events.append(f"updater {name}: status {rc}: {err}")
                raise Violation(2, f"updater {name} ended with status {rc} (neither launched, Failed nor killed)")
        self.check(cycle, launched, killed, events)
        kinds = plan.kinds()
        if kinds and set(kinds) <= RIDDEN_OUT:
            # 6. nothing but faults the attempt rides out: the newest starts.
            newest = self.studio.newest()
            if launched != 1 or self.last_started is None or self.last_started.sha256 != newest.sha256:
                raise Violation(6, f"with only {' and '.join(kinds)} drawn, the newest release ({newest.version}) "
                                   "was not installed and started")
        if self.args.verbose:
            print("\n    ".join(events) + f"\n    ({time.monotonic() - started:.2f} s)", flush=True)
        return launched, killed

    def spawn_updater(self, kill_step=None):
        return subprocess.Popen(self.updater_cmd(kill_step), env=self.updater_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def kill(self, proc, events, now, why):
        # An updater under strace is strace's child: the kill goes to it (a
        # killed strace would leave it running, detached), and strace then
        # ends with its status. The launcher it may have started lives on,
        # as a player's game does when the pre-launcher is killed.
        pid = proc[0].pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            children = []
        wrapped = proc[0].args[3] == "strace"  # nsenter --net=NS -- strace ...
        for target in (children if wrapped and children else [pid]):
            try:
                os.kill(target, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc[2] = True
        events.append(f"{why} of updater {proc[1]} at {now:.2f}s")

    def studio_publish(self, plan, events):
        return self.studio.publish(plan.padding_seed, plan.clock_skew if self.signing else 0, events)

    def studio_publish_after(self, plan, events, started):
        delay = plan.publish_at - (time.monotonic() - started)
        if delay > 0:
            time.sleep(delay)
        try:
            self.studio_publish(plan, events)
        except Violation as v:
            self.publish_violation = v

    # -- invariants
    def reap_launchers(self):
        """Waits for the launchers this cycle started; returns the pids left."""
        deadline = time.monotonic() + LAUNCHER_GRACE
        servers = set(self.rig.server_pids())
        while True:
            # Orphaned launchers come to us, the subreaper. No other child is
            # running here (the updaters and the studio are waited for), so
            # reaping any child cannot take another's status.
            while True:
                try:
                    done, _ = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    break
                if done == 0:
                    break
            left = {p for p in self.rig.ns_pids() - servers if not self.is_zombie(p)}
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.02)

    @staticmethod
    def is_zombie(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True

    def check(self, cycle, launched, killed, events):
        self.checks += 1
        if getattr(self, "publish_violation", None):
            v, self.publish_violation = self.publish_violation, None
            raise v
        rig = self.rig
        studio = self.studio
        before = self.installed

        # 5. nothing left running: the namespace holds the servers alone.
        left = self.reap_launchers()
        if left:
            cmds = []
            for pid in left:
                try:
                    cmds.append(f"{pid}: " + open(f"/proc/{pid}/cmdline").read().replace("\0", " "))
                except OSError:
                    pass
            raise Violation(5, f"processes left in the namespace: {cmds}")

        # 2. every launcher started was a release.
        lines = open(rig.journal).read().splitlines() if os.path.exists(rig.journal) else []
        new = lines[self.journal_lines:]
        self.journal_lines = len(lines)
        for line in new:
            digest = line.split()[0]
            if digest not in studio.by_sha:
                raise Violation(2, f"a launcher that is no release was started: {line}")
            # Not even for a moment did lv-launcher hold an older release.
            if studio.by_sha[digest].index < self.accepted:
                raise Violation(2, f"release {studio.by_sha[digest].version} was started, older than "
                                   f"release {self.accepted}.0.0 installed before")
            events.append(f"journal: started {studio.by_sha[digest].version}")
        if not launched <= len(new) <= launched + killed:
            raise Violation(2, f"{len(new)} launchers started, {launched} updaters reported a start "
                               f"and {killed} were killed")
        self.last_started = studio.by_sha[new[-1].split()[0]] if new else None

        # 1. the launcher is a release, never older than one installed before.
        launcher = os.path.join(rig.install, "lv-launcher")
        if os.path.lexists(launcher):
            st = os.lstat(launcher)
            if not stat.S_ISREG(st.st_mode):
                raise Violation(1, f"lv-launcher is not a regular file (mode {st.st_mode:o})")
            digest = sha256_file(launcher)
            rel = studio.by_sha.get(digest)
            if rel is None:
                raise Violation(1, f"lv-launcher ({st.st_size} B, sha256 {digest}) is no published release")
            if rel.index < self.accepted:
                raise Violation(1, f"lv-launcher is release {rel.version}, older than release "
                                   f"{self.accepted}.0.0 installed before")
            self.accepted = rel.index
            self.installed = rel
            events.append(f"installed: {rel.version}")
        elif self.accepted:
            raise Violation(1, f"lv-launcher is gone; release {self.accepted}.0.0 was installed")

        # 3. the records are absent or valid; the signing time never decreases.
        # A stray at a record's name (put there only where nothing was) reads
        # as absent, as it does for the program.
        state = read_regular(os.path.join(rig.install, "prelauncher_state.json"))
        if state is not None:
            try:
                version = json.loads(state)["version"]
            except (OSError, ValueError, KeyError, TypeError) as e:
                raise Violation(3, f"the state file is not valid: {e}")
            if version not in {r.version for r in studio.releases}:
                raise Violation(3, f"the state file names {version!r}, no published version")
        record = read_regular(os.path.join(rig.install, "prelauncher_signature_time"))
        if record is not None:
            text = record.decode(errors="replace")
            m = re.fullmatch(r"(\d+)(?: ([0-9a-f]{64}))?\n", text)
            if not m:
                raise Violation(3, f"the signing-time record is not valid: {text!r}")
            at = int(m.group(1))
            matching = [r for r in studio.releases if r.signed_at == at]
            if not matching or (m.group(2) and m.group(2) not in {r.manifest_sha256 for r in matching}):
                raise Violation(3, f"the signing-time record {text.strip()!r} names no published signature")
            if self.signed_seen is not None and at < self.signed_seen:
                raise Violation(3, f"the signing time went back from {self.signed_seen} to {at}")
            self.signed_seen = at
        elif self.signed_seen is not None:
            raise Violation(3, f"the signing-time record ({self.signed_seen}) is gone")

        # 4. only our names; temporaries bounded; two launchers' worth at most.
        names = os.listdir(rig.install)
        strangers = [n for n in names if n not in OUR_NAMES]
        if strangers:
            raise Violation(4, f"names in the install directory that are not ours: {strangers}")
        tmp = os.path.join(rig.install, "lv-launcher.tmp")
        resume = read_regular(os.path.join(rig.install, "lv-launcher.tmp.resume"))
        m = re.search(rb"^size (\d+)$", resume or b"", re.M)
        resume_size = int(m.group(1)) if m else None
        if os.path.lexists(tmp) and stat.S_ISREG(os.lstat(tmp).st_mode):
            bound = resume_size if resume_size is not None else studio.max_size()
            if os.lstat(tmp).st_size > bound:
                raise Violation(4, f"lv-launcher.tmp holds {os.lstat(tmp).st_size} B, more than its "
                                   f"release's {bound}")
        total = 0
        seen = set()
        listing = {}
        for root, dirs, files in os.walk(rig.install):
            for n in files + dirs:
                st = os.lstat(os.path.join(root, n))
                if stat.S_ISREG(st.st_mode) and (st.st_dev, st.st_ino) not in seen:
                    seen.add((st.st_dev, st.st_ino))
                    total += st.st_size
                    listing[os.path.relpath(os.path.join(root, n), rig.install)] = st.st_size
        # Two launchers' worth: the two largest of lv-launcher,
        # lv-launcher.old and lv-launcher.tmp, and the logs and records
        # beside them; a third copy does not fit.
        held = {}
        for name in ("lv-launcher", "lv-launcher.old", "lv-launcher.tmp"):
            st = os.lstat(os.path.join(rig.install, name)) if os.path.lexists(os.path.join(rig.install, name)) else None
            if st is not None and stat.S_ISREG(st.st_mode):
                held[(st.st_dev, st.st_ino)] = st.st_size
        largest = sorted(held.values(), reverse=True)
        # Patch bytes kept for a later attempt come on top, up to a launcher's
        # size (the most a patch may be).
        kept = os.path.join(rig.install, "lv-launcher.patch")
        kept_size = os.lstat(kept).st_size if os.path.lexists(kept) and stat.S_ISREG(os.lstat(kept).st_mode) else 0
        bound = sum(largest[:2]) + min(kept_size, largest[0] if largest else 0) + LOG_BYTES
        if total > bound:
            raise Violation(4, f"our files hold {total} B, more than two launchers' worth ({bound}): "
                               + ", ".join(f"{n} {s}" for n, s in sorted(listing.items())))
        old = read_regular(os.path.join(rig.install, "lv-launcher.old"))
        if old is not None and hashlib.sha256(old).hexdigest() not in studio.by_sha:
            raise Violation(4, f"lv-launcher.old ({len(old)} B) is no published release")
        if open(rig.canary, "rb").read() != self.canary_bytes or stat.S_IMODE(os.stat(rig.canary).st_mode) != 0o644:
            raise Violation(4, "the canary file a stray link leads to was written through")

    def check_resources(self, cycle):
        """5. The servers' descriptors and memory, and ours, against the first look."""
        def look():
            out = {}
            for pid in self.rig.server_pids():
                try:
                    fds = len(os.listdir(f"/proc/{pid}/fd"))
                    rss = int(re.search(r"VmRSS:\s+(\d+)", open(f"/proc/{pid}/status").read()).group(1))
                    name = "origin" if pid == self.rig.origin.pid() else "nginx"
                    out[f"{name} {pid}"] = (fds, rss)
                except (OSError, AttributeError):
                    pass
            out["harness"] = (len(os.listdir("/proc/self/fd")), 0)
            return out

        now = look()
        text = ", ".join(f"{k}: {v[0]} fds {v[1]} KiB" for k, v in now.items())
        print(f"resources at cycle {cycle}: {text}", flush=True)
        if self.resource_base is None:
            self.resource_base = now
            return
        for name, (fds, rss) in now.items():
            if name not in self.resource_base:
                raise Violation(5, f"{name} was not there at the first look (a server restarted?)")
            fds0, rss0 = self.resource_base[name]
            if fds > fds0 + 4:
                raise Violation(5, f"{name}: {fds} descriptors open, {fds0} at the first look")
            if rss > rss0 * 3 // 2 + 8192:
                raise Violation(5, f"{name}: {rss} KiB resident, {rss0} KiB at the first look")

    def liveness(self, cycle):
        """6. Faults off: the next run installs and starts the newest release."""
        newest = self.studio.newest()
        launched, _ = self.run_cycle(cycle, faults_on=False)
        events = self.history[-1]
        if launched != 1:
            raise Violation(6, "with the faults off the launcher did not start")
        digest = sha256_file(os.path.join(self.rig.install, "lv-launcher"))
        if digest != newest.sha256:
            raise Violation(6, f"with the faults off the installed launcher is not the newest ({newest.version})")
        if self.last_started is None or self.last_started.sha256 != newest.sha256:
            raise Violation(6, f"with the faults off the launcher started is not the newest ({newest.version})")
        state = json.loads(read_regular(os.path.join(self.rig.install, "prelauncher_state.json")) or b"{}")
        if state.get("version") != newest.version:
            raise Violation(6, f"with the faults off the state file names {state.get('version')!r}, "
                               f"not {newest.version}")
        if self.signing and self.signed_seen != newest.signed_at:
            raise Violation(6, f"with the faults off the signing-time record is {self.signed_seen}, "
                               f"not the newest release's {newest.signed_at}")
        events.append("liveness: the newest release installed and started")

    # -- the whole run
    def soak(self):
        cycles = self.args.cycles
        began = time.monotonic()
        cycle = 0
        while cycle < cycles:
            cycle += 1
            if self.args.liveness_every and cycle % self.args.liveness_every == 0:
                self.liveness(cycle)
            else:
                self.run_cycle(cycle, faults_on=True)
            if self.args.resource_every and cycle % self.args.resource_every == 0:
                self.check_resources(cycle)
            if self.args.progress_every and cycle % self.args.progress_every == 0:
                print(f"cycle {cycle}/{cycles}: {time.monotonic() - began:.0f} s, "
                      f"{len(self.studio.releases)} releases, installed {self.accepted}.0.0, "
                      f"outcomes {dict(self.outcomes)}", flush=True)
        # The last word is always a run with the faults off.
        cycle += 1
        self.liveness(cycle)
        return cycle, time.monotonic() - began


def parse_args(argv):
    p = argparse.ArgumentParser(description="Soak the update code under random faults (needs root).")
    p.add_argument("--update-once", required=True, help="the update_once program")
    p.add_argument("--publish", required=True, help="the lv-publish program")
    p.add_argument("--launcher", required=True, help="the soak_launcher program (the stand-in launcher)")
    p.add_argument("--work", help="the work folder (default: a fresh one under /tmp, removed on success)")
    p.add_argument("--seed", type=int, help="the seed (default: a new one, printed)")
    p.add_argument("--cycles", type=int, default=200)
    sign = p.add_mutually_exclusive_group()
    sign.add_argument("--signed", dest="signing", action="store_const", const=True)
    sign.add_argument("--unsigned", dest="signing", action="store_const", const=False)
    p.add_argument("--liveness-every", type=int, default=10)
    p.add_argument("--resource-every", type=int, default=100)
    p.add_argument("--progress-every", type=int, default=50)
    p.add_argument("--verbose", action="store_true", help="print every cycle's events")
    p.add_argument("--history", type=int, default=5, help="cycles of events printed on a failure")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if os.geteuid() != 0:
        print("skipped: needs root (mounts, a network namespace, iptables)")
        return 77
    for tool in ("nginx", "strace", "iptables", "iptables-restore", "ip", "nsenter", "mount", "curl", "openssl", "minisign"):
        if shutil.which(tool) is None:
            print(f"skipped: no {tool}")
            return 77
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "big")
    if args.signing is None:
        args.signing = args.seed % 2 == 0
    args.update_once = os.path.abspath(args.update_once)
    args.publish = os.path.abspath(args.publish)
    args.launcher = os.path.abspath(args.launcher)
    mode = "--signed" if args.signing else "--unsigned"
    print(f"soak: seed {args.seed}, {args.cycles} cycles, {'signed' if args.signing else 'unsigned'} manifests",
          flush=True)
    set_child_subreaper()
    own_work = args.work is None
    work = tempfile.mkdtemp(prefix="lv-soak-") if own_work else os.path.abspath(args.work)
    if not own_work:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    soak = Soak(args, work)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    status = 0
    try:
        try:
            soak.start()
        except (subprocess.CalledProcessError, RuntimeError, OSError) as e:
            detail = getattr(e, "stderr", "") or ""
            print(f"soak: the rig did not start: {e} {detail}", file=sys.stderr)
            return 2
        try:
            cycles, took = soak.soak()
        except Violation as v:
            cycle = soak.history[-1][0].split(":")[0] if soak.history else "?"
            print(f"\nSOAK FAILED: {v}")
            print(f"seed {args.seed}, {cycle}")
            print(f"the last {len(soak.history)} cycles:")
            for events in soak.history:
                for i, e in enumerate(events):
                    print(("  " if i == 0 else "      ") + e)
            n = int(cycle.split()[1]) if cycle != "?" else args.cycles
            print(f"replay: scripts/soak.sh --seed {args.seed} --cycles {n} {mode}")
            print(f"the install directory and logs are kept in {work}/kept")
            try:
                shutil.copytree(soak.rig.install, os.path.join(work, "kept"), symlinks=True,
                                ignore_dangling_symlinks=True)
            except (OSError, shutil.Error):
                pass
            own_work = False
            status = 1
        else:
            print(f"\nsoak passed: seed {args.seed}, {cycles} cycles in {took:.0f} s "
                  f"({'signed' if args.signing else 'unsigned'}), {soak.checks} checks of every invariant")
            print(f"releases published {len(soak.studio.releases)}, refused by lv-publish {soak.studio.refused}; "
                  f"installed at the end {soak.accepted}.0.0")
            print("updater outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(soak.outcomes.items())))
            print("met at the faulty origin: " + (", ".join(f"{k} {v}" for k, v in sorted(soak.met.items()))
                                                  or "nothing"))
            print("faults drawn:")
            for kind, count in sorted(soak.tally.items(), key=lambda kv: -kv[1]):
                print(f"  {kind:<24} {count}")
    except KeyboardInterrupt as e:
        print(f"soak: interrupted ({e}); seed {args.seed}")
        status = 130
    finally:
        soak.rig.stop()
        if own_work and status == 0:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
