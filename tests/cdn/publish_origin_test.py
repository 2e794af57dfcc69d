#!/usr/bin/env python3
"""A studio's release against a real origin: lv-publish, its upload and its check.

nginx is the origin, its workers unprivileged ("nobody"), as a studio runs
it: a WebDAV side on loopback that `lv-publish upload` sends the tree to
through rclone, and an HTTPS side that players and `lv-publish check` read.
A third HTTPS side serves lv-publish's own output folder, written under
umask 077, which such workers must still read.

  publish_origin_test.py --publish LV_PUBLISH --update-once UPDATE_ONCE
                         --launcher SAMPLE_LAUNCHER --work DIR
(the served folders go to a folder of their own under /tmp, named in
DIR/where, and removed when the test passes)

Checks: the upload's order of requests as the server saw them, every file
read back; `check` passes on a whole release, names a cut upload at the
digest URL and exits 1; players still get the release through the fixed
name; a second upload sends the cut file again; pruned releases are deleted
from the remote last. Exit 0 passed, 1 failed, 77 skipped (not root, or no
nginx, its WebDAV module, rclone or minisign).
"""

import argparse
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

DAV_MODULE = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def run(argv, env=None, check_status=None):
    res = subprocess.run(argv, capture_output=True, text=True, env=env)
    if check_status is not None and res.returncode != check_status:
        print(f"$ {' '.join(argv)}\n{res.stdout}{res.stderr}", flush=True)
    return res


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_tls(d):
    """A CA and a certificate for 127.0.0.1 signed by it."""
    os.makedirs(d)
    o = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    o("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=lv test CA",
      "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    o("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", f"{d}/server.key",
      "-out", f"{d}/server.csr")
    with open(f"{d}/ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    o("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
      "-CAcreateserial", "-days", "2", "-extfile", f"{d}/ext", "-out", f"{d}/server.pem")
    for name in os.listdir(d):
        os.chmod(os.path.join(d, name), 0o644)


class Origin:
    def __init__(self, work, remote, tree, tls):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "tmp"))
        shutil.chown(os.path.join(self.dir, "tmp"), "nobody", "nogroup")
        self.dav, self.https, self.tree_port = free_port(), free_port(), free_port()
        conf = f"""
load_module {DAV_MODULE};
user nobody nogroup;
worker_processes 1;
daemon on;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log {self.dir}/access.log;
  client_body_temp_path {self.dir}/tmp;
  proxy_temp_path {self.dir}/tmp;
  fastcgi_temp_path {self.dir}/tmp;
  uwsgi_temp_path {self.dir}/tmp;
  scgi_temp_path {self.dir}/tmp;
  server {{
    listen 127.0.0.1:{self.dav};
    root {remote};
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
    root {remote};
  }}
  server {{
    listen 127.0.0.1:{self.tree_port} ssl;
    ssl_certificate {tls}/server.pem;
    ssl_certificate_key {tls}/server.key;
    root {tree};
  }}
}}
"""
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self):
        res = run(["nginx", "-c", self.conf, "-p", self.dir], check_status=0)
        return res.returncode == 0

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

    def dav_requests(self):
        """(method, path) of each request to the WebDAV side, in order."""
        out = []
        try:
            log = open(os.path.join(self.dir, "access.log")).read()
        except OSError:
            return out
        for m in re.finditer(r'"(PUT|DELETE|GET|MKCOL|PROPFIND|MOVE|COPY) (\S+) HTTP', log):
            out.append((m.group(1), m.group(2)))
        return out


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--publish", required=True)
    ap.add_argument("--update-once", required=True)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (nginx's workers run as nobody)")
        return 77
    for tool in ("nginx", "rclone", "minisign", "openssl"):
        if shutil.which(tool) is None:
            print(f"skipped: no {tool}")
            return 77
    if not os.path.exists(DAV_MODULE):
        print("skipped: no nginx WebDAV module (Debian libnginx-mod-http-dav-ext)")
        return 77

    # Under /tmp, whose every parent lets nginx's workers through.
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    work = tempfile.mkdtemp(prefix="lv-publish-origin-")
    os.chmod(work, 0o755)
    with open(os.path.join(args.work, "where"), "w") as f:
        f.write(work + "\n")
    tls = os.path.join(work, "tls")
    make_tls(tls)
    remote = os.path.join(work, "remote")
    os.makedirs(remote)
    shutil.chown(remote, "nobody", "nogroup")
    tree = os.path.join(work, "tree")
    key = os.path.join(work, "studio.key")
    pub = os.path.join(work, "studio.pub")
    run(["minisign", "-G", "-W", "-p", pub, "-s", key], check_status=0)
    pub_line = open(pub).read().splitlines()[1]

    origin = Origin(work, remote, tree, tls)
    if not origin.start():
        return 1
    env = dict(os.environ, RCLONE_CONFIG=os.path.join(work, "rclone.conf"),
               RCLONE_CONFIG_ORIGIN_TYPE="webdav", RCLONE_CONFIG_ORIGIN_URL=f"http://127.0.0.1:{origin.dav}/")
    base = f"https://127.0.0.1:{origin.https}"
    ca = os.path.join(tls, "ca.pem")
    try:
        releases = []
        for n in range(1, 5):
            path = os.path.join(work, f"release-{n}")
            shutil.copyfile(args.launcher, path)
            with open(path, "ab") as f:
                f.write(os.urandom(200_000 * n))
            releases.append(path)

        def publish(n, *extra):
            # A CI job's umask: nothing it writes is for others.
            return run([args.publish, "--version", f"{n}.0", "--output", tree, "--minisign-key", key,
                        "--timestamp", str(int(time.time()) + n), *extra, releases[n - 1]],
                       check_status=0)

        old_umask = os.umask(0o077)
        try:
            check(publish(1).returncode == 0, "release 1 published")
        finally:
            os.umask(old_umask)

        # The output folder itself, served by nobody's workers.
        res = run([args.publish, "check", f"https://127.0.0.1:{origin.tree_port}", "--ca-file", ca,
                   "--public-key", pub], check_status=0)
        check(res.returncode == 0, "the tree written under umask 077 is readable by nginx's workers")

        # Upload, then what the server saw, in order.
        res = run([args.publish, "upload", tree, "origin:"], env=env, check_status=0)
        check(res.returncode == 0, "upload of release 1")
        manifest = open(os.path.join(tree, "launcher/linux/manifest.json"), "rb").read()
        mdigest = hashlib.sha256(manifest).hexdigest()
        ldigest = sha256(releases[0])
        puts = [p for m, p in origin.dav_requests() if m == "PUT"]
        want = [f"/launcher/linux/sha256/{ldigest}", f"/launcher/linux/manifest/{mdigest}.minisig",
                "/launcher/linux/lv-launcher", "/launcher/linux/manifest.json",
                "/launcher/linux/manifest.json.minisig", "/launcher/linux/releases.json"]
        check(puts == want, f"upload order {puts}")
        for rel in want:
            check(os.path.exists(remote + rel) and sha256(remote + rel) == sha256(tree + rel),
                  f"{rel} on the origin holds the tree's bytes")

        res = run([args.publish, "check", base, "--ca-file", ca, "--public-key", pub, "--tree", tree],
                  check_status=0)
        check(res.returncode == 0 and "players get the release" in res.stdout, "check of a whole release")

        # A cut upload at the digest URL: check names it, players still get
        # the release through the fixed name, the next upload mends it.
        digest_file = remote + want[0]
        whole = open(digest_file, "rb").read()
        with open(digest_file, "wb") as f:
            f.write(whole[:100_000])
        res = run([args.publish, "check", base, "--ca-file", ca, "--public-key", pub])
        check(res.returncode == 1, "check exits 1 on a cut file")
        check(f"{base}{want[0]}: short body: 100000 of {len(whole)} bytes" in res.stdout,
              f"check names the cut file: {res.stdout}")
        check(f"purge {base}{want[0]}" in res.stdout, "check says what to purge")
        for player in range(3):
            install = os.path.join(work, f"player-{player}")
            os.makedirs(install)
            res = run([args.update_once, install, base, ca, pub_line])
            check(res.returncode == 0, f"player {player} gets the release despite the cut file: {res.stderr}")
            launcher = os.path.join(install, "lv-launcher")
            check(os.path.exists(launcher) and sha256(launcher) == ldigest, f"player {player}'s launcher")
        res = run([args.publish, "upload", tree, "origin:"], env=env, check_status=0)
        check(res.returncode == 0 and f"sent {want[0][1:]}" in res.stdout and "purge it" in res.stdout,
              f"the second upload sends the cut file again: {res.stdout}")
        check(sha256(digest_file) == ldigest, "the digest-named file is whole again")

        # Pruned releases leave the remote last.
        for n in (2, 3, 4):
            check(publish(n, "--keep-releases", "1", "--keep-for", "0").returncode == 0, f"release {n}")
        before = len(origin.dav_requests())
        res = run([args.publish, "upload", tree, "origin:"], env=env, check_status=0)
        check(res.returncode == 0, "upload of release 4")
        seen = [(m, p) for m, p in origin.dav_requests()[before:] if m in ("PUT", "DELETE")]
        methods = [m for m, _ in seen]
        check("DELETE" in methods and methods.index("DELETE") > max(i for i, m in enumerate(methods) if m == "PUT"),
              f"removals come last: {seen}")
        for n in (1, 2, 3):
            check(not os.path.exists(f"{remote}/launcher/linux/sha256/{sha256(releases[n - 1])}"),
                  f"release {n}'s launcher is gone from the remote")
        res = run([args.publish, "check", base, "--ca-file", ca, "--public-key", pub, "--tree", tree],
                  check_status=0)
        check(res.returncode == 0, "check of release 4")

        # A fresh CI folder whose time is behind what players hold: with
        # --live the signature served now refuses it, and nothing is written.
        fresh = os.path.join(work, "fresh")
        behind = str(int(time.time()) - 3600)
        res = run([args.publish, "--version", "5.0", "--output", fresh, "--minisign-key", key, "--timestamp", behind,
                   "--live", base, "--ca-file", ca, releases[0]])
        check(res.returncode == 1 and "is not later than the published signature's" in res.stderr,
              f"--live refuses a time behind the live one: {res.stderr}")
        check(not os.path.exists(os.path.join(fresh, "launcher/linux/manifest.json")),
              "nothing is published when --live refuses")
    finally:
        origin.stop()
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
