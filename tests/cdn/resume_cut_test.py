"""Resumed launcher downloads over a line that drops, cut by the kernel
(lvrig.netns.Line: iptables resets each connection after a chosen number of
bytes, in network namespaces of the test's own). The bytes fetched are the
download code's own count (update_once --report), not the rig's.

  1. A 256 MiB launcher whose connections are cut every 16-48 MiB installs
     in one attempt, having fetched at most 1.05 times its size.
  2. A kill -9 mid-download, then a new start: the partial file is taken
     over and only the rest is fetched.
  3. The file re-written on the server between attempts (same bytes, a new
     ETag): the next start fetches it whole, and it verifies.

  resume_cut_test.py UPDATE_ONCE LV_PUBLISH SAMPLE_LAUNCHER WORK_DIR

Exit 0 when every check holds, 1 when one fails, 77 (skipped) without root
or without nginx, iptables or ip. Bounded: each update is killed after 120 s.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lvrig import check, netns  # noqa: E402
from lvrig.files import sha256_file  # noqa: E402

update_once, lv_publish, sample, work, checks = check.line_test(sys.argv)

MIB = 1 << 20
size = 256 * MIB


# The launcher: the sample launcher (so it starts and ends at once) padded
# with random bytes to 256 MiB.
launcher = os.path.join(work, "launcher")
shutil.copy(sample, launcher)
with open(launcher, "ab") as f:
    f.write(os.urandom(size - os.path.getsize(sample)))
site = os.path.join(work, "site")
subprocess.run([lv_publish, "--version", "1.0.0", "--output", site, launcher], check=True, stdout=subprocess.DEVNULL)
digest = sha256_file(launcher)

line = netns.Line(os.path.join(work, "rig"))
os.makedirs(line.dir, exist_ok=True)


def run_update(name):
    """One update in the client namespace into install folder `name`:
    (status, {fetched, requests, resumes, taken_over})."""
    with open(os.path.join(work, name + ".err"), "w") as err:
        r = subprocess.run(line.client.cmd("timeout", "-s", "KILL", "120", update_once, "--report",
                                           os.path.join(work, name), url, ca), stdout=subprocess.PIPE, stderr=err,
                           text=True)
    # The report is the line that starts with "fetched"; the launcher
    # started may print its own.
    report = [said for said in r.stdout.splitlines() if said.startswith("fetched ")]
    words = (report[-1] if report else "fetched 0 requests 0 resumes 0 taken_over 0").split()
    counts = {k: int(v) for k, v in zip(words[::2], words[1::2])}
    print(f"{name}: status {r.returncode}, fetched {counts['fetched']} bytes in {counts['requests']} requests "
          f"({counts['resumes']} resumes), {counts['taken_over']} taken over")
    with open(os.path.join(work, name + ".err")) as err:
        for said in err:
            print("  " + said.rstrip())
    return r.returncode, counts


def installed_ok(name):
    path = os.path.join(work, name, "lv-launcher")
    return os.path.isfile(path) and sha256_file(path) == digest


def start_and_kill(name, mib):
    """Starts an update into `name` and kills it (-9) once its partial file
    holds `mib` MiB; returns the bytes left in it."""
    install = os.path.join(work, name)
    os.makedirs(install)
    partial = os.path.join(install, "lv-launcher.tmp")
    proc = subprocess.Popen(line.client.cmd(update_once, install, url, ca), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists(partial) and os.path.getsize(partial) >= mib * MIB:
            break
        time.sleep(0.05)
    # `ip netns exec` execs the command itself, so the pid is the update's.
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    held = os.path.getsize(partial) if os.path.exists(partial) else 0
    print(f"{name}: killed with {held} bytes in lv-launcher.tmp")
    checks.check(held >= mib * MIB, f"{name}: the download never reached {mib} MiB before the kill")
    checks.check(os.path.getsize(partial + ".resume") > 0 if os.path.exists(partial + ".resume") else False,
                 f"{name}: no resume record beside the partial file")
    checks.check(not os.path.exists(os.path.join(install, "lv-launcher")), f"{name}: a launcher is installed")
    return held


try:
    # Slowed to 200 MB/s a connection, so a kill can land mid-download.
    url = line.start(site, os.path.join(work, "tls"), [m * MIB for m in (16, 24, 32, 40, 48)], limit_rate="200m")
    ca = os.path.join(work, "tls", "ca.pem")

    # 1. Cut every 16-48 MiB: one attempt, at most 5% more than the size.
    os.makedirs(os.path.join(work, "cut"))
    rc, counts = run_update("cut")
    checks.check(rc == 0, "cut: the update did not end in the launcher's start")
    checks.check(installed_ok("cut"), "cut: the installed launcher is not the published one")
    checks.check(counts["resumes"] >= 4, f"cut: only {counts['resumes']} resumes; the rig did not cut as asked")
    checks.check(counts["fetched"] <= size + size // 20, f"cut: fetched {counts['fetched']} bytes, more than 1.05x")
    checks.check(not os.path.exists(os.path.join(work, "cut", "lv-launcher.tmp.resume")),
                 "cut: the resume record is left behind")

    # 2. and 3. run without cuts: what is measured is the kill and the
    # restart.
    line.cut()
    held = start_and_kill("killed", 64)
    rc, counts = run_update("killed")
    checks.check(rc == 0, "killed: the update did not end in the launcher's start")
    checks.check(installed_ok("killed"), "killed: the installed launcher is not the published one")
    checks.check(counts["taken_over"] == held, f"killed: took over {counts['taken_over']} bytes, not the {held} left")
    checks.check(counts["fetched"] == size - held,
                 f"killed: fetched {counts['fetched']} bytes, not the {size - held} missing")

    start_and_kill("changed", 64)
    # The same bytes written anew: a new modification time, so a new ETag.
    later = time.time() + 60
    for path in (os.path.join(site, "launcher/linux/lv-launcher"), os.path.join(site, "launcher/linux/sha256", digest)):
        shutil.copy2(path, path + ".new")
        os.utime(path + ".new", (later, later))
        os.replace(path + ".new", path)
    rc, counts = run_update("changed")
    checks.check(rc == 0, "changed: the update did not end in the launcher's start")
    checks.check(installed_ok("changed"), "changed: the installed launcher is not the published one")
    checks.check(counts["fetched"] == size, f"changed: fetched {counts['fetched']} bytes, not the whole {size}")
finally:
    line.stop()
checks.exit()
