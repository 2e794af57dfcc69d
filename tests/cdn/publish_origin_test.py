#!/usr/bin/env python3
"""A studio's release against a real origin: lv-publish, its upload and its check.

nginx is the origin, its workers unprivileged (lvrig.nginx's rule), as a
studio runs it: a WebDAV side on loopback that `lv-publish upload` sends the tree to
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
name; the README's count of players from the access log counts them and
not `check`, which names itself lv-publish; a second upload sends the cut
file again and leaves the unchanged fixed launcher as it was (ETag,
Last-Modified, file); a changed one is sent, and a rollout step's upload
leaves it alone; pruned releases are deleted from the remote last. Exit 0
passed, 1 failed, 77 skipped (not root, or no nginx, its WebDAV module,
rclone or minisign).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lvrig import check as rig_check, nginx, studio, tls as tls_mod  # noqa: E402
from lvrig.files import sha256_file as sha256  # noqa: E402
from lvrig.proc import RigError, free_port, https_validators  # noqa: E402

checks = rig_check.Checks()
check = checks.check


def run(argv, env=None, check_status=None):
    res = subprocess.run(argv, capture_output=True, text=True, env=env)
    if check_status is not None and res.returncode != check_status:
        print(f"$ {' '.join(argv)}\n{res.stdout}{res.stderr}", flush=True)
    return res


def fixed_launcher_state(base, ca, path):
    """The fixed-name launcher's validators as players see them, and the
    origin file's inode and modification time."""
    st = os.stat(path)
    return (*https_validators(f"{base}/launcher/linux/lv-launcher", ca), st.st_ino, st.st_mtime_ns)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--publish", required=True)
    ap.add_argument("--update-once", required=True)
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    rig_check.require_root_and_tools("nginx", "rclone", "minisign", "openssl",
                                 why="nginx's workers run as an unprivileged user")
    rig_check.require_webdav()

    shutil.rmtree(args.work, ignore_errors=True)
    work = nginx.reachable_folder("lv-publish-origin-", named_in=args.work)
    tls = os.path.join(work, "tls")
    remote = os.path.join(work, "remote")
    tree = os.path.join(work, "tree")
    try:
        tls_mod.make_test_ca(tls)
        key, pub, pub_line = studio.make_keys(work)
        # A third side serves lv-publish's own output folder.
        tree_site = nginx.Site(root=tree, listen=f"127.0.0.1:{free_port()}", cert=os.path.join(tls, "server.pem"),
                               key=os.path.join(tls, "server.key"))
        # Logged as a studio's nginx logs by default, for the README's count.
        origin = studio.UploadOrigin(os.path.join(work, "nginx"), remote, tls, more=[tree_site],
                                     log_combined=True)
        origin.start()
    except RigError as e:
        print(e, flush=True)
        return 1
    env = origin.rclone_env()
    base = origin.url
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

        # The output folder itself, served by the unprivileged workers.
        res = run([args.publish, "check", f"https://{tree_site.listen}", "--ca-file", ca,
                   "--public-key", pub], check_status=0)
        check(res.returncode == 0, "the tree written under umask 077 is readable by nginx's workers")

        # Upload, then what the server saw, in order.
        res = run([args.publish, "upload", tree, "origin:"], env=env, check_status=0)
        check(res.returncode == 0, "upload of release 1")
        mdigest = sha256(os.path.join(tree, "launcher/linux/manifest.json"))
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
        # The README's count of players from this log: the three players,
        # neither the checks (which name themselves lv-publish) nor rclone's
        # read-backs.
        log = open(origin.server.access_log).read()
        check(re.search(r'"GET /launcher/linux/manifest.json [^"]*" 200 .*"lv-publish/[^"]* \(check\)"$', log,
                        re.M) is not None, "the server saw check's requests named lv-publish's check")
        recipe = rig_check.readme_shell("### Counting builds from the access log")[0]
        counted = subprocess.run(["bash", "-c", recipe], cwd=origin.dir, capture_output=True, text=True)
        lines = [line.split(None, 1) for line in counted.stdout.splitlines()]
        check(counted.returncode == 0 and len(lines) == 2, f"the README's count ran: {counted.stdout}{counted.stderr}")
        check(len(lines) == 2 and lines[0][0] == "3" and lines[0][1].startswith("lv-prelauncher/"),
              f"three starts counted, all players': {lines}")
        check(len(lines) == 2 and lines[1] == ["3", want[0]], f"three installs by digest counted: {lines}")

        # A file the origin already holds is left alone: the fixed-name
        # launcher keeps its validator, so downloads of it under way go on.
        fixed = "/launcher/linux/lv-launcher"
        kept = fixed_launcher_state(base, ca, remote + fixed)
        before = len(origin.dav_requests())
        res = run([args.publish, "upload", tree, "origin:"], env=env, check_status=0)
        check(res.returncode == 0 and f"sent {want[0][1:]}" in res.stdout and "purge it" in res.stdout,
              f"the second upload sends the cut file again: {res.stdout}")
        check(sha256(digest_file) == ldigest, "the digest-named file is whole again")
        puts = [p for m, p in origin.dav_requests()[before:] if m == "PUT"]
        check(puts == [want[0]], f"only the cut file is sent again: {puts}")
        check(f"present {fixed[1:]} (sha256 checked)" in res.stdout, f"the fixed launcher is checked: {res.stdout}")
        check(fixed_launcher_state(base, ca, remote + fixed) == kept,
              f"the fixed launcher's ETag, Last-Modified and file are as they were: {kept}")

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
        check(fixed in [p for _, p in seen if _ == "PUT"], "a changed fixed launcher is sent")
        now = fixed_launcher_state(base, ca, remote + fixed)
        check(now[0] != kept[0] and sha256(remote + fixed) == sha256(releases[3]),
              f"the fixed launcher is release 4's, with a validator of its own: {now}")

        # A rollout step: a new manifest, the fixed launcher left as it is.
        staged = os.path.join(work, "release-5")
        shutil.copyfile(releases[0], staged)
        res = run([args.publish, "--version", "5.0", "--rollout", "10", "--output", tree, "--minisign-key", key,
                   "--timestamp", str(int(time.time()) + 5), staged], check_status=0)
        check(res.returncode == 0, "release 5 staged")
        before = len(origin.dav_requests())
        res = run([args.publish, "upload", tree, "origin:"], env=env, check_status=0)
        puts = [p for m, p in origin.dav_requests()[before:] if m == "PUT"]
        check(res.returncode == 0 and fixed not in puts and "/launcher/linux/manifest.json" in puts,
              f"the staged release's upload sends the manifest, not the fixed launcher: {puts}")
        check(fixed_launcher_state(base, ca, remote + fixed) == now, "the fixed launcher is as it was")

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
    if not checks.failed:
        shutil.rmtree(work, ignore_errors=True)
    checks.exit()


if __name__ == "__main__":
    sys.exit(main())
