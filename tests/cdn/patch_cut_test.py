"""Patched updates over a line that drops, cut by the kernel (lvrig.netns.Line:
iptables in network namespaces of the test's own). A launcher of 80 MiB
with 1.0.0 installed; 2.0.0 differs in 5 % of its 4 KiB blocks, so its patch
is a few MiB. The bytes fetched are the download code's own count
(update_once --report); that no whole launcher was asked for is read from
nginx's access log.

  1. The patch's connections cut every 1-2 MiB: the update installs 2.0.0
     from the patch in one attempt, resuming within it, having fetched at
     most 1.05 times the patch.
  2. A kill -9 mid-patch, then a new start: the kept patch bytes are decoded
     again and only the rest of the patch is fetched.
  3. The line cut for good mid-patch (the connection reset, every new one
     refused): the attempt fails with the patch bytes kept; once the line is
     back, the next attempt fetches only the rest.

  patch_cut_test.py UPDATE_ONCE LV_PUBLISH SAMPLE_LAUNCHER WORK_DIR

Exit 0 when every check holds, 1 when one fails, 77 (skipped) without root
or without nginx, iptables or ip. Bounded: each update is killed after 120 s.
"""

import os
import random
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
SIZE = 80 * MIB  # over 64 MiB: lv-publish makes the patch at a quick level
BLOCK = 4096

# 1.0.0: the sample launcher (it starts and ends at once) padded with random
# bytes; 2.0.0: the same with 5 % of its blocks past the program rewritten.
rng = random.Random(7)
v1 = os.path.join(work, "v1")
v2 = os.path.join(work, "v2")
shutil.copy(sample, v1)
with open(v1, "ab") as f:
    f.write(rng.randbytes(SIZE - os.path.getsize(sample)))
with open(v1, "rb") as f:
    new = bytearray(f.read())
first = (os.path.getsize(sample) + BLOCK - 1) // BLOCK
for block in rng.sample(range(first, SIZE // BLOCK), SIZE // BLOCK // 20):
    new[block * BLOCK:(block + 1) * BLOCK] = rng.randbytes(BLOCK)
with open(v2, "wb") as f:
    f.write(new)
del new
site = os.path.join(work, "site")
for version, launcher in (("1.0.0", v1), ("2.0.0", v2)):
    subprocess.run([lv_publish, "--version", version, "--output", site, launcher], check=True,
                   stdout=subprocess.DEVNULL)
digest_v1, digest_v2 = sha256_file(v1), sha256_file(v2)
patch_file = os.path.join(site, "launcher/linux/patch", digest_v1, digest_v2 + ".zst")
if not os.path.isfile(patch_file):
    print(f"FAIL: lv-publish wrote no patch at {patch_file}")
    sys.exit(1)
patch_size = os.path.getsize(patch_file)
print(f"launcher {SIZE} bytes, patch {patch_size} bytes ({100 * patch_size / SIZE:.1f} %)")

line = netns.Line(os.path.join(work, "rig"))
os.makedirs(line.dir, exist_ok=True)
marks = 0


def install_v1(name):
    """A player with 1.0.0 installed in the folder `name`."""
    install = os.path.join(work, name)
    os.makedirs(install)
    shutil.copy(v1, os.path.join(install, "lv-launcher"))
    os.chmod(os.path.join(install, "lv-launcher"), 0o755)
    with open(os.path.join(install, "prelauncher_state.json"), "w") as f:
        f.write('{\n  "version": "1.0.0"\n}')
    return install


def served_paths():
    """The paths nginx served so far, once a request of our own made after
    them shows in its log (one worker: its lines are in order)."""
    global marks
    marks += 1
    mark = f"/.patch-cut-mark-{marks}"
    subprocess.run(line.client.cmd("curl", "-s", "-o", "/dev/null", "--cacert", ca, url + mark), check=False)
    for _ in range(50):
        with open(line.nginx.access_log) as f:
            requests = [said.split()[1] for said in f if said.startswith('"GET ')]
        if mark in requests:
            return requests[:requests.index(mark)]
        time.sleep(0.1)
    raise SystemExit(f"FAIL: nginx never logged {mark}")


def run_update(name):
    """One update in the client namespace: (status, {fetched, requests,
    resumes, taken_over, patched, patch_bytes}, the paths it asked for)."""
    before = len(served_paths())
    with open(os.path.join(work, name + ".err"), "w") as err:
        r = subprocess.run(line.client.cmd("timeout", "-s", "KILL", "120", update_once, "--report",
                                           os.path.join(work, name), url, ca), stdout=subprocess.PIPE, stderr=err,
                           text=True)
    report = [said for said in r.stdout.splitlines() if said.startswith("fetched ")]
    words = (report[-1] if report else "fetched 0 requests 0 resumes 0 taken_over 0 patched 0 patch_bytes 0").split()
    counts = {k: int(v) for k, v in zip(words[::2], words[1::2])}
    asked = served_paths()[before:]
    print(f"{name}: status {r.returncode}, {'patched' if counts['patched'] else 'not patched'}, fetched "
          f"{counts['fetched']} bytes in {counts['requests']} requests ({counts['resumes']} resumes), "
          f"{counts['taken_over']} taken over")
    with open(os.path.join(work, name + ".err")) as err:
        for said in err:
            print("  " + said.rstrip())
    return r.returncode, counts, asked


def whole_launcher_asked(asked):
    return [p for p in asked if p.startswith("/launcher/linux/sha256/") or p == "/launcher/linux/lv-launcher"]


def check_patched(name, rc, counts, asked, taken_over=0):
    install = os.path.join(work, name)
    checks.check(rc == 0, f"{name}: the update did not end in the launcher's start")
    launcher = os.path.join(install, "lv-launcher")
    checks.check(os.path.isfile(launcher) and sha256_file(launcher) == digest_v2,
                 f"{name}: the installed launcher is not 2.0.0")
    checks.check(counts["patched"] == 1, f"{name}: the launcher was not made from the patch")
    checks.check(not whole_launcher_asked(asked), f"{name}: the whole launcher was asked for: {asked}")
    checks.check(counts["taken_over"] == taken_over,
                 f"{name}: took over {counts['taken_over']} patch bytes, not the {taken_over} kept")
    for left in ("lv-launcher.patch", "lv-launcher.patch.resume", "lv-launcher.tmp"):
        checks.check(not os.path.exists(os.path.join(install, left)), f"{name}: {left} is left behind")


def start_update(name):
    install = install_v1(name)
    proc = subprocess.Popen(line.client.cmd(update_once, install, url, ca), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return install, proc


def wait_for_kept(install, proc, at_least):
    """Waits until the kept patch bytes reach `at_least`; their size then."""
    kept = os.path.join(install, "lv-launcher.patch")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists(kept) and os.path.getsize(kept) >= at_least:
            break
        time.sleep(0.02)
    return os.path.getsize(kept) if os.path.exists(kept) else 0


def check_kept(name, install):
    """The patch bytes left are a start of the patch, with their record, and
    1.0.0 is still installed; returns how many there are."""
    kept = os.path.join(install, "lv-launcher.patch")
    held = os.path.getsize(kept) if os.path.exists(kept) else 0
    with open(patch_file, "rb") as f:
        start = f.read(held)
    with open(kept, "rb") if held else open(os.devnull, "rb") as f:
        checks.check(held > 0 and f.read() == start, f"{name}: the kept bytes are not the patch's first {held}")
    record = os.path.join(install, "lv-launcher.patch.resume")
    text = open(record).read() if os.path.exists(record) else ""
    checks.check(text.startswith(f"from {digest_v1}\nsha256 {digest_v2}\nsize {SIZE}\nvalidator "),
                 f"{name}: the kept bytes' record is {text!r}")
    checks.check(sha256_file(os.path.join(install, "lv-launcher")) == digest_v1, f"{name}: 1.0.0 is gone")
    print(f"{name}: {held} patch bytes kept")
    return held


try:
    # 4 MB/s a connection, so a kill or a cut lands mid-patch; the first
    # connections are cut after 1, 1.5 and 2 MiB in turn.
    url = line.start(site, os.path.join(work, "tls"), [m * MIB // 2 for m in (2, 3, 4)], limit_rate="4m")
    ca = os.path.join(work, "tls", "ca.pem")

    # 1. Cut every 1-2 MiB: one attempt, resumed within it.
    install_v1("cut")
    rc, counts, asked = run_update("cut")
    check_patched("cut", rc, counts, asked)
    checks.check(counts["resumes"] >= patch_size // (2 * MIB),
                 f"cut: only {counts['resumes']} resumes; the rig did not cut as asked")
    checks.check(counts["fetched"] <= patch_size + patch_size // 20,
                 f"cut: fetched {counts['fetched']} bytes, more than 1.05 times the patch")

    # 2. A kill -9 mid-patch, on a line without cuts; the next start.
    line.cut()
    install, proc = start_update("killed")
    wait_for_kept(install, proc, MIB)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    held = check_kept("killed", install)
    rc, counts, asked = run_update("killed")
    check_patched("killed", rc, counts, asked, taken_over=held)
    checks.check(counts["fetched"] == patch_size - held,
                 f"killed: fetched {counts['fetched']} bytes, not the {patch_size - held} missing")

    # 3. The line goes for good mid-patch: the open connection is cut after
    # 1.5 MiB and every new one refused; the attempt fails; the line comes
    # back and the next attempt goes on.
    line.cut([3 * MIB // 2])
    install, proc = start_update("refused")
    wait_for_kept(install, proc, MIB // 2)
    line.cut([3 * MIB // 2], refuse_new=True)
    try:
        status = proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = "killed after 60 s"
    checks.check(status == 3, f"refused: the attempt ended with {status}, not as a failed update (3)")
    held = check_kept("refused", install)
    line.cut()
    rc, counts, asked = run_update("refused")
    check_patched("refused", rc, counts, asked, taken_over=held)
    checks.check(counts["fetched"] == patch_size - held,
                 f"refused: fetched {counts['fetched']} bytes, not the {patch_size - held} missing")
finally:
    line.stop()
checks.exit()
