#!/usr/bin/env python3
"""Release day through the CDN edge, uploaded as a studio uploads.

An nginx origin (its workers unprivileged, "nobody") with a WebDAV side that
uploads go to and an HTTPS side behind the Traffic Server edge
(scripts/cdn-edge.sh; the manifest and its fixed-name signature cached
--manifest-ttl seconds, every other file 10 minutes). Releases are signed.
1.0.0 is published and uploaded with `lv-publish upload`; one player warms
the edge up. Then a swarm of players (update_once, half with 1.0.0
installed) runs while 2.0.0 is published and uploaded, in one of two orders:

  tool    `lv-publish upload` (digest-named files first, removals last)
  sorted  by hand, each file of the tree in sorted order (as rsync sends
          them), one second apart, with rclone copyto

A second swarm runs once the edge's manifest time has passed since the
upload ended. With --cut, 2.0.0's digest-named launcher is first uploaded
cut (its first 1,000,000 bytes), then the rest in the tool's order: players
must get 2.0.0 through the fixed name, and `lv-publish check` through the
edge must name the cut file.

  publish-swarm.py --build-dir DIR [--players N] [--order tool|sorted]
                   [--manifest-ttl S] [--spread S] [--pad-mib M] [--cut]
                   [--work DIR] [--keep] [--expect-failures any|none]

Prints each swarm's failed players with their messages. Exits 0 when the
run matches --expect-failures (default: none for --order tool, any for
sorted, which only reports), 1 when not, 2 when the rig could not run, 77
when it cannot run here (not root, or a tool missing).
"""

import argparse
import collections
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DAV_MODULE = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"
PLAYER_TIMEOUT = 120


class RigError(Exception):
    pass


def sh(argv, **kw):
    res = subprocess.run(argv, capture_output=True, text=True, **kw)
    if res.returncode != 0:
        raise RigError(f"{' '.join(argv)} failed ({res.returncode}): {res.stderr.strip()}")
    return res.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Origin:
    """nginx: WebDAV for uploads, HTTPS for the edge, one root, workers as nobody."""

    def __init__(self, work, root, tls):
        self.dir = os.path.join(work, "origin")
        os.makedirs(os.path.join(self.dir, "tmp"))
        shutil.chown(os.path.join(self.dir, "tmp"), "nobody", "nogroup")
        self.dav, self.https = free_port(), free_port()
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(f"""
load_module {DAV_MODULE};
user nobody nogroup;
worker_processes 2;
daemon on;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log {self.dir}/access.log;
  client_body_temp_path {self.dir}/tmp;
  proxy_temp_path {self.dir}/tmp;
  fastcgi_temp_path {self.dir}/tmp;
  uwsgi_temp_path {self.dir}/tmp;
  scgi_temp_path {self.dir}/tmp;
  sendfile on;
  server {{
    listen 127.0.0.1:{self.dav};
    root {root};
    dav_methods PUT DELETE MKCOL COPY MOVE;
    dav_ext_methods PROPFIND OPTIONS;
    create_full_put_path on;
    dav_access user:rw group:r all:r;
    client_max_body_size 0;
  }}
  server {{
    listen 127.0.0.1:{self.https} ssl;
    ssl_certificate {tls}/server.pem;
    ssl_certificate_key {tls}/server.key;
    root {root};
    # As the README's origin: the edge's own times decide the rest.
    location = /launcher/linux/manifest.json {{ add_header Cache-Control "no-cache"; }}
    location = /launcher/linux/manifest.json.minisig {{ add_header Cache-Control "no-cache"; }}
  }}
}}
""")

    def start(self):
        sh(["nginx", "-c", self.conf, "-p", self.dir])

    def stop(self):
        try:
            pid = int(open(os.path.join(self.dir, "nginx.pid")).read())
        except (OSError, ValueError):
            return
        os.kill(pid, 15)
        for _ in range(100):
            if not os.path.exists(f"/proc/{pid}"):
                return
            time.sleep(0.05)


class Swarm:
    def __init__(self, args, work, edge_url, ca, pub_line, template):
        self.args, self.work, self.edge_url, self.ca, self.pub = args, work, edge_url, ca, pub_line
        self.template = template
        self.results = {}

    def run(self, name, during=None):
        """Runs the swarm; `during` (a function) runs in this thread meanwhile."""
        base = os.path.join(self.work, "players", name)
        os.makedirs(base)
        dirs = []
        for i in range(self.args.players):
            d = os.path.join(base, f"p{i:04d}")
            if i % 2 == 1:
                shutil.copytree(self.template, d)
                kind = "old"
            else:
                os.makedirs(d)
                kind = "new"
            dirs.append((d, kind))
        t0 = time.monotonic() + 0.2
        n = len(dirs)
        threads = []

        def one(d, offset):
            time.sleep(max(0.0, t0 + offset - time.monotonic()))
            try:
                res = subprocess.run([self.args.update_once, d, self.edge_url, self.ca, self.pub],
                                     capture_output=True, text=True, timeout=PLAYER_TIMEOUT)
                self.results[d] = (res.returncode, res.stderr.strip().splitlines()[:1])
            except subprocess.TimeoutExpired:
                self.results[d] = ("timeout", ["(killed after the player timeout)"])

        for i, (d, _) in enumerate(dirs):
            offset = i * self.args.spread / (n - 1) if n > 1 else 0
            t = threading.Thread(target=one, args=(d, offset))
            t.start()
            threads.append(t)
        if during is not None:
            during(t0)
        for t in threads:
            t.join()
        return dirs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--players", type=int, default=200)
    ap.add_argument("--order", choices=("tool", "sorted"), default="tool")
    ap.add_argument("--manifest-ttl", type=int, default=3)
    ap.add_argument("--spread", type=float, default=8)
    ap.add_argument("--upload-after", type=float, default=2)
    ap.add_argument("--pad-mib", type=int, default=4)
    ap.add_argument("--cut", action="store_true")
    ap.add_argument("--work")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--expect-failures", choices=("any", "none"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (Traffic Server and nginx drop to their own users)")
        return 77
    for tool in ("nginx", "traffic_server", "rclone", "minisign", "curl"):
        if shutil.which(tool) is None:
            print(f"skipped: no {tool}")
            return 77
    if not os.path.exists(DAV_MODULE):
        print("skipped: no nginx WebDAV module (Debian libnginx-mod-http-dav-ext)")
        return 77
    expect = args.expect_failures or ("none" if args.order == "tool" else "any")
    build = os.path.abspath(args.build_dir)
    args.update_once = os.path.join(build, "tools/update-once/update_once")
    publish = os.path.join(build, "tools/lv-publish/lv-publish")
    samples = [os.path.join(build, f"tools/sample-launcher/lv-sample-launcher-v{v}") for v in (1, 2)]
    for p in [args.update_once, publish, *samples]:
        if not os.access(p, os.X_OK):
            print(f"publish-swarm.py: {p} is missing: build update_once lv-publish lv-sample-launcher-v1 "
                  "lv-sample-launcher-v2", file=sys.stderr)
            return 2

    # Under /tmp: every parent lets the servers' own users through.
    work = tempfile.mkdtemp(prefix="lv-publish-swarm-")
    os.chmod(work, 0o755)
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        with open(os.path.join(args.work, "where"), "w") as f:
            f.write(work + "\n")
    origin = None
    edge_dir = os.path.join(work, "edge")
    try:
        tls = os.path.join(work, "tls")
        sh(["bash", os.path.join(HERE, "build-server.sh"), "tls", tls])
        ca = os.path.join(tls, "ca.pem")
        remote = os.path.join(work, "remote")
        os.makedirs(remote)
        shutil.chown(remote, "nobody", "nogroup")
        tree = os.path.join(work, "tree")
        key, pub = os.path.join(work, "studio.key"), os.path.join(work, "studio.pub")
        sh(["minisign", "-G", "-W", "-p", pub, "-s", key])
        pub_line = open(pub).read().splitlines()[1]
        launchers = []
        for i, sample in enumerate(samples):
            path = os.path.join(work, f"v{i + 1}")
            shutil.copyfile(sample, path)
            with open(path, "ab") as f:
                f.write(os.urandom(args.pad_mib * 1024 * 1024 - os.path.getsize(sample)))
            launchers.append(path)
        digests = [sha256_file(p) for p in launchers]

        origin = Origin(work, remote, tls)
        origin.start()
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(work, "rclone.conf"),
                   RCLONE_CONFIG_ORIGIN_TYPE="webdav", RCLONE_CONFIG_ORIGIN_URL=f"http://127.0.0.1:{origin.dav}/")

        def lv_publish(version, launcher, stamp):
            sh([publish, "--version", version, "--output", tree, "--minisign-key", key, "--timestamp", str(stamp),
                launcher])

        now = int(time.time())
        lv_publish("1.0.0", launchers[0], now - 60)
        sh([publish, "upload", tree, "origin:"], env=env)
        edge_url = sh(["bash", os.path.join(HERE, "cdn-edge.sh"), "start", "--dir", edge_dir, "--origin",
                       f"https://127.0.0.1:{origin.https}", "--tls", tls, "--manifest-ttl",
                       str(args.manifest_ttl), "--file-ttl", "600"]).strip().splitlines()[-1]
        print(f"origin https://127.0.0.1:{origin.https} (WebDAV :{origin.dav}), edge {edge_url}, manifest cached "
              f"{args.manifest_ttl}s; {args.players} players a swarm over {args.spread}s; upload: {args.order}"
              + (", the digest-named launcher cut first" if args.cut else ""), flush=True)

        warm = os.path.join(work, "warm")
        os.makedirs(warm)
        res = subprocess.run([args.update_once, warm, edge_url, ca, pub_line], capture_output=True, text=True)
        if res.returncode != 0 or sha256_file(os.path.join(warm, "lv-launcher")) != digests[0]:
            raise RigError(f"the warm-up player could not install 1.0.0: {res.stderr.strip()}")
        swarm = Swarm(args, work, edge_url, ca, pub_line, warm)
        upload_end = [None]

        def upload_release_2(t0):
            time.sleep(max(0.0, t0 + args.upload_after - time.monotonic()))
            lv_publish("2.0.0", launchers[1], now)
            if args.cut:
                digest_path = f"launcher/linux/sha256/{digests[1]}"
                cut = os.path.join(work, "cut")
                with open(os.path.join(tree, digest_path), "rb") as f:
                    data = f.read(1_000_000)
                with open(cut, "wb") as f:
                    f.write(data)
                sh(["rclone", "copyto", "--no-check-dest", cut, f"origin:{digest_path}"], env=env)
                # What a studio does next without the tool: the other files,
                # digest-named first, never checking the first one.
                rest = [p for p in tool_order(tree, publish) if p != digest_path]
                for p in rest:
                    sh(["rclone", "copyto", "--no-check-dest", os.path.join(tree, p), f"origin:{p}"], env=env)
            elif args.order == "tool":
                sh([publish, "upload", tree, "origin:"], env=env)
            else:
                for p in sorted(files_of(tree)):
                    sh(["rclone", "copyto", "--no-check-dest", os.path.join(tree, p), f"origin:{p}"], env=env)
                    time.sleep(1)
            upload_end[0] = time.monotonic()

        swarm.run("swarm1", during=upload_release_2)
        time.sleep(max(0.0, upload_end[0] + args.manifest_ttl + 1 - time.monotonic()))
        swarm.run("swarm2")

        failed_total = 0
        checks_failed = 0
        for name in ("swarm1", "swarm2"):
            base = os.path.join(work, "players", name)
            rows = [(d, swarm.results.get(d, ("?", []))) for d in sorted(os.path.join(base, e)
                                                                         for e in os.listdir(base))]
            failed = [(d, r) for d, r in rows if r[0] != 0]
            on = collections.Counter()
            for d, _ in rows:
                launcher = os.path.join(d, "lv-launcher")
                if not os.path.exists(launcher):
                    on["none"] += 1
                else:
                    digest = sha256_file(launcher)
                    on["1.0.0" if digest == digests[0] else "2.0.0" if digest == digests[1] else "foreign"] += 1
            new_failed = sum(1 for d, _ in failed if int(os.path.basename(d)[1:]) % 2 == 0)
            print(f"{name}: {len(rows)} players, {len(failed)} failed ({new_failed} new players, "
                  f"{len(failed) - new_failed} with 1.0.0 installed); launchers: {on['1.0.0']} on 1.0.0, "
                  f"{on['2.0.0']} on 2.0.0, {on['none']} without, {on['foreign']} matching no release")
            messages = collections.Counter(r[1][0] if r[1] else f"(exit status {r[0]})" for _, r in failed)
            for m, c in messages.most_common():
                print(f"    {c:4d} {m}")
            failed_total += len(failed)
            if on["foreign"]:
                checks_failed += 1
                print("  CHECK FAILED: a launcher matching no release")
            if name == "swarm2" and on["2.0.0"] != len(rows):
                checks_failed += 1
                print("  CHECK FAILED: not every player of swarm 2 is on 2.0.0")

        if args.cut:
            res = subprocess.run([publish, "check", edge_url, "--ca-file", ca, "--public-key", pub, "--tree", tree],
                                 capture_output=True, text=True)
            print("lv-publish check through the edge:\n" + res.stdout.rstrip())
            cut_url = f"{edge_url}/launcher/linux/sha256/{digests[1]}"
            if res.returncode != 1 or f"FAIL {cut_url}: short body: 1000000 of" not in res.stdout:
                checks_failed += 1
                print("  CHECK FAILED: lv-publish check did not name the cut file")

        print(f"failed players: {failed_total}")
        ok = checks_failed == 0 and (expect == "any" or failed_total == 0)
        print("PASS" if ok else "FAIL")
        return 0 if ok else 1
    except RigError as e:
        print(f"publish-swarm.py: {e}", file=sys.stderr)
        return 2
    finally:
        subprocess.run(["bash", os.path.join(HERE, "cdn-edge.sh"), "stop", "--dir", edge_dir],
                       capture_output=True)
        if origin is not None:
            origin.stop()
        if args.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def files_of(tree):
    out = []
    for root, _, names in os.walk(tree):
        for n in names:
            if not n.startswith("."):
                out.append(os.path.relpath(os.path.join(root, n), tree))
    return out


def tool_order(tree, publish):
    """The order `lv-publish upload` sends the live release in (its files only)."""
    import json
    ledger = json.load(open(os.path.join(tree, "launcher/linux/releases.json")))
    live = ledger["releases"][-1]
    order = [f"launcher/linux/sha256/{live['sha256']}"]
    if live["signed_at"] is not None:
        order.append(f"launcher/linux/manifest/{live['manifest_sha256']}.minisig")
    order += ["launcher/linux/lv-launcher", "launcher/linux/manifest.json"]
    if live["signed_at"] is not None:
        order.append("launcher/linux/manifest.json.minisig")
    order.append("launcher/linux/releases.json")
    return order


if __name__ == "__main__":
    sys.exit(main())
