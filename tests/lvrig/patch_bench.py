"""Patched updates against full downloads (bench/patch.sh). Needs root.

For each pair of launchers (an installed one and the next release)
lv-publish writes two trees: `old` with the first release alone and `new`
with both and the patch between them. nginx serves them over TLS at
50 Mbit/s (limit_rate) on the line of lvrig.netns (no cut); update_once
(the update code without a window) runs from the old launcher installed to
the new one in place and the launcher started, once with the patch served
and once without it (the full download), alternately, `pairs` times.

The base is installed the way a player's is: by an update (update_once
from the `old` tree, through a second nginx on 127.0.0.1 without a rate
limit), so its digest is on record, and then dropped from the page cache,
as a launcher installed well before the update is.

Before each timed run the bench touches WARM_MIB of memory and frees it.
This machine is a virtual machine whose host takes back guest memory left
idle for a minute or so; the first touch of such memory costs about 3 s of
system time per GiB here (0.19 s once it is back), which would land on
whichever run comes first after a pause and says nothing about the program:
a patched update brings two launchers into the page cache (the base read,
the new one written), a full one and the hash of a launcher one.

Printed per pair: the patch's share of the launcher; the time from start to
launcher started of each route (median, and the median of the per-pair
ratios); the peak resident and peak anonymous memory of each route; the CPU
time of each route (wait4's rusage: every thread), against the CPU time of
`openssl dgst -sha256` of the new launcher with the file in the page cache
and out of it; and the CPU of the apply alone (bench/patch_apply_bench:
decode, hash and flush in one process) against its own hash of the launcher
it made, in one run. The CPU ratios are taken pair by pair: each patched
update against the hash of the launcher it installed, right after it.

  python3 -m lvrig.patch_bench [--build-dir DIR] [--pairs N] [--synthetic-mib N]
                               [--work DIR] [--skip-synthetic] [--jdk-debs DIR]

The pairs:
  prelauncher  lv-prelauncher of this build against the one in /work/main's
               build (two nearby commits), when that exists;
  libjvm       libjvm.so of openjdk-17-jre-headless at the two versions in
               --jdk-debs (two .deb files fetched with apt-get download);
  synthetic    N MiB (default 1024) of random bytes, and the same with 1 %
               of its 4 KiB blocks rewritten and 4 MiB inserted a third of
               the way in, shifting the rest.
"""

import argparse
import glob
import os
import random
import shutil
import subprocess
import sys
import time

from . import netns
from . import nginx as nginx_mod
from . import stats
from .files import sha256_file
from .proc import RigError, free_port

RATE = "6250k"  # 50 Mbit/s in nginx's bytes per second
MIB = 1 << 20
HASH_GOAL = 2.0  # CPU to apply at most this many times the CPU to hash the launcher
# Below this the fixed costs of a run (process start, TLS, the manifest)
# outweigh the per-byte ones the goal is about: the ratio is printed alone.
GOAL_FROM_BYTES = 256 * MIB
WARM_MIB = 3072


def warm_memory():
    # Pages just freed are the ones handed out next, and they are backed by
    # the host again (see the docstring).
    path = f"/dev/shm/lv-bench-warm-{os.getpid()}"
    try:
        with open(path, "wb") as f:
            block = bytes(MIB)
            for _ in range(WARM_MIB):
                f.write(block)
    finally:
        os.remove(path)


def drop_caches():
    # The launcher's pages leave the page cache, as after days of other use.
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


class Run:
    """One process, timed to its end: wall seconds, CPU (user, system) of
    every thread, peak resident and anonymous KiB (sampled every 10 ms)."""

    def __init__(self, argv, **kw):
        self.argv = argv
        self.kw = kw

    def go(self):
        t0 = time.monotonic()
        proc = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **self.kw)
        anon = rss = 0
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            anon = max(anon, int(line.split()[1]))
            except (OSError, ValueError):
                pass
            time.sleep(0.01)
        proc.returncode = os.waitstatus_to_exitcode(status)
        self.wall = time.monotonic() - t0
        self.user, self.sys = usage.ru_utime, usage.ru_stime
        self.cpu = self.user + self.sys
        self.rss = usage.ru_maxrss
        self.anon = anon
        self.status = proc.returncode
        return self


def cpu_of(argv):
    return Run(argv).go().cpu


class PairBench:
    def __init__(self, args, build, work):
        self.args = args
        self.publish = os.path.join(build, "tools/lv-publish/lv-publish")
        self.update_once = os.path.join(build, "tools/update-once/update_once")
        self.apply_bench = os.path.join(build, "bench/patch_apply_bench")
        self.work = work

    def say(self, text=""):
        print(text, flush=True)

    def publish_trees(self, name, old, new):
        sites = os.path.join(self.work, f"sites-{name}")
        shutil.rmtree(sites, ignore_errors=True)
        for tree, releases in (("old", [old]), ("new", [old, new])):
            for version, launcher in enumerate(releases, 1):
                r = subprocess.run([self.publish, "--version", str(version), "--output", os.path.join(sites, tree),
                                    launcher], capture_output=True, text=True, check=True)
        patch_line = [line for line in r.stdout.splitlines() if line.startswith(("patch", "no patch"))]
        found = glob.glob(os.path.join(sites, "new/launcher/linux/patch/*/*.zst"))
        return sites, (found[0] if found else None), (patch_line[0] if patch_line else "")

    def install_base(self, fast_url, ca, install, old):
        shutil.rmtree(install, ignore_errors=True)
        os.makedirs(install)
        # The launcher started at the end may not run here (random bytes, or
        # a window without a display): what counts is what was installed.
        subprocess.run([self.update_once, install, fast_url + "/old", ca], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if sha256_file(os.path.join(install, "lv-launcher")) != sha256_file(old):
            raise RigError(f"the base was not installed in {install}")
        if not os.path.exists(os.path.join(install, "prelauncher_launcher_digest")):
            raise RigError(f"the base in {install} has no digest on record")

    def bench_pair(self, name, old, new):
        sites, patch, patch_line = self.publish_trees(name, old, new)
        size_new = os.path.getsize(new)
        size_patch = os.path.getsize(patch) if patch else 0
        tls_dir = os.path.join(self.work, "tls")
        line = netns.Line(os.path.join(self.work, "rig"))
        os.makedirs(line.dir, exist_ok=True)
        fast = nginx_mod.Nginx(os.path.join(self.work, "fast"))
        install = os.path.join(self.work, f"install-{name}")
        runs = {"patch": [], "full": []}
        hash_warm, hash_cold = [], []
        try:
            url = line.start(sites, tls_dir, limit_rate=RATE)
            ca = os.path.join(tls_dir, "ca.pem")
            site = fast.start(nginx_mod.loopback_site(sites, tls_dir, free_port()), pick_port=free_port)
            fast_url = "https://" + site.listen
            for i in range(self.args.pairs):
                # The route to go first alternates too.
                for route in (("patch", "full") if i % 2 == 0 else ("full", "patch")):
                    self.install_base(fast_url, ca, install, old)
                    hidden = patch + ".off" if patch else None
                    if route == "full" and patch:
                        os.rename(patch, hidden)
                    warm_memory()
                    drop_caches()
                    try:
                        run = Run(line.client.cmd(self.update_once, install, url + "/new", ca)).go()
                    finally:
                        if route == "full" and patch:
                            os.rename(hidden, patch)
                    launcher = os.path.join(install, "lv-launcher")
                    if sha256_file(launcher) != sha256_file(new):
                        raise RigError(f"{name} {route}: wrong launcher installed")
                    runs[route].append(run)
                    if route == "patch":
                        # The reference, right after: hashing the launcher
                        # just installed, in the page cache and out of it.
                        hash_warm.append(cpu_of(["openssl", "dgst", "-sha256", launcher]))
                        drop_caches()
                        hash_cold.append(cpu_of(["openssl", "dgst", "-sha256", launcher]))
        finally:
            fast.stop()
            line.stop()
        self.report(name, size_new, size_patch, patch_line, runs, hash_warm, hash_cold)
        if patch:
            self.apply_alone(old, patch, size_new)

    def verdict(self, ratio, size):
        return f"{stats.verdict(ratio, HASH_GOAL)} goal {HASH_GOAL:g}x" if size >= GOAL_FROM_BYTES else "no goal"

    def apply_alone(self, old, patch, size):
        out = os.path.join(self.work, "applied")
        said = {}
        for _ in range(3):
            warm_memory()
            r = subprocess.run([self.apply_bench, old, patch, str(size), out], capture_output=True, text=True)
            if r.returncode != 0:
                raise RigError(f"patch_apply_bench: {r.stderr.strip()}")
            for line in r.stdout.splitlines():
                key, _, rest = line.partition(":")
                if key in ("apply", "hash"):
                    said.setdefault(key, []).append(float(rest.split()[1]))
        os.remove(out)
        apply, hashed = stats.summary(said["apply"]), stats.summary(said["hash"])
        ratio = stats.summary(stats.paired_ratios(said["apply"], said["hash"])).median
        self.say(f"  CPU of the apply alone (decode, hash, flush; base in the page cache), median of 3: "
                 f"{apply.median:.3f} s against {hashed.median:.3f} s to hash the launcher it made: "
                 f"{ratio:.2f}x ({self.verdict(ratio, size)})")

    def report(self, name, size_new, size_patch, patch_line, runs, hash_warm, hash_cold):
        p, f = runs["patch"], runs["full"]
        med = lambda values: stats.summary(values).median  # noqa: E731
        self.say(f"{name}: launcher {size_new} bytes, patch {size_patch} bytes "
                 f"({100 * size_patch / size_new:.2f} %)")
        self.say(f"  {patch_line}")
        ratio = med(stats.paired_ratios([r.wall for r in p], [r.wall for r in f]))
        self.say(f"  time to launch at 50 Mbit/s: patched {med([r.wall for r in p]):.2f} s, full "
                 f"{med([r.wall for r in f]):.2f} s (median of {len(p)}), ratio {ratio:.3f}")
        self.say(f"  peak RSS: patched {med([r.rss for r in p]):.0f} KiB, full {med([r.rss for r in f]):.0f} KiB "
                 "(median)")
        self.say(f"  peak anonymous memory: patched {med([r.anon for r in p]):.0f} KiB, full "
                 f"{med([r.anon for r in f]):.0f} KiB (median)")
        cpu_p = med([r.cpu for r in p])
        self.say(f"  CPU, base installed by an update and out of the page cache: patched update {cpu_p:.3f} s "
                 f"(user {med([r.user for r in p]):.3f}, system {med([r.sys for r in p]):.3f}), full update "
                 f"{med([r.cpu for r in f]):.3f} s (medians)")
        ratio = med(stats.paired_ratios([r.cpu for r in p], hash_cold))
        self.say(f"  CPU of openssl dgst -sha256 of the launcher installed: {med(hash_warm):.3f} s in the page "
                 f"cache, {med(hash_cold):.3f} s out of it (medians); patched update / hash out of the cache "
                 f"{ratio:.2f}x, median of the pairs ({self.verdict(ratio, size_new)})")


def synthetic_pair(work, mib):
    old_path, new_path = os.path.join(work, "synth-old"), os.path.join(work, "synth-new")
    rng = random.Random(1)
    block = 4096
    size = mib << 20
    with open(old_path, "wb") as f:
        for _ in range(size >> 20):
            f.write(rng.randbytes(1 << 20))
    blocks = size // block
    changed = set(rng.sample(range(blocks), blocks // 100))
    insert_at = (blocks // 3) * block
    with open(old_path, "rb") as src, open(new_path, "wb") as dst:
        for i in range(blocks):
            data = src.read(block)
            if i * block == insert_at:
                dst.write(rng.randbytes(4 << 20))
            dst.write(rng.randbytes(block) if i in changed else data)
    return old_path, new_path


def main(argv=None):
    here = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
    parser = argparse.ArgumentParser(prog="bench/patch.sh")
    parser.add_argument("--build-dir", default=os.path.join(here, "build/release"))
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--synthetic-mib", type=int, default=1024)
    parser.add_argument("--work", default="/tmp/lv-bench-patch")
    parser.add_argument("--skip-synthetic", action="store_true")
    parser.add_argument("--jdk-debs", default="")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("bench/patch.sh: needs root (network namespaces, dropping the page cache)", file=sys.stderr)
        return 1
    build = os.path.abspath(args.build_dir)
    bench = PairBench(args, build, os.path.abspath(args.work))
    for exe in (bench.publish, bench.update_once, bench.apply_bench):
        if not os.access(exe, os.X_OK):
            print(f"bench/patch.sh: build {exe} first", file=sys.stderr)
            return 1
    work = bench.work
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    try:
        # 1. The pre-launcher at two nearby commits.
        main_exe = "/work/main/build/release/src/app/lv-prelauncher"
        this_exe = os.path.join(build, "src/app/lv-prelauncher")
        if os.access(main_exe, os.X_OK) and os.access(this_exe, os.X_OK) and sha256_file(main_exe) != sha256_file(
                this_exe):
            bench.bench_pair("prelauncher", main_exe, this_exe)
        else:
            print(f"prelauncher: skipped (needs {this_exe} and a different {main_exe})")
        # 2. libjvm.so of two openjdk-17 versions.
        if args.jdk_debs:
            debs = sorted(glob.glob(os.path.join(args.jdk_debs, "openjdk-17-jre-headless_*.deb")))
            if len(debs) == 2:
                jvms = []
                for j, deb in enumerate(debs):
                    out = os.path.join(work, f"jdk{j}")
                    shutil.rmtree(out, ignore_errors=True)
                    subprocess.run(["dpkg-deb", "-x", deb, out], check=True)
                    jvms.append(glob.glob(os.path.join(out, "**/server/libjvm.so"), recursive=True)[0])
                bench.bench_pair("libjvm", *jvms)
            else:
                print(f"libjvm: skipped (needs two .deb files in {args.jdk_debs})")
        # 3. The synthetic launcher.
        if not args.skip_synthetic:
            bench.bench_pair("synthetic", *synthetic_pair(work, args.synthetic_mib))
    except (RigError, OSError, subprocess.CalledProcessError) as e:
        print(f"bench/patch.sh: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
