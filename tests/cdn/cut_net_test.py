"""The line that drops (lvrig.netns.Line) cuts where it is told to, lets a
resumed download finish, stalls when told to, and leaves nothing behind.

  cut_net_test.py WORK_DIR

Exit 0 when every check holds, 1 when one fails, 77 (skipped) without root
or without nginx, iptables, ip or curl.
"""

import filecmp
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lvrig import check, netns  # noqa: E402
from lvrig.proc import run  # noqa: E402

check.require_root_and_tools("nginx", "iptables", "iptables-restore", "curl", "ip")
work = os.path.abspath(sys.argv[1])
shutil.rmtree(work, ignore_errors=True)
root = os.path.join(work, "root")
os.makedirs(root)
os.chmod(work, 0o755)
os.chmod(root, 0o755)
checks = check.Checks()

MIB = 1 << 20
size = 96 * MIB
served = os.path.join(root, "launcher")
with open(served, "wb") as f:
    f.write(os.urandom(size))
os.chmod(served, 0o644)

line = netns.Line(os.path.join(work, "rig"))
os.makedirs(line.dir, exist_ok=True)


def fetch(*curl_args, max_time=60):
    """One download in the client namespace: (curl's exit status, body bytes)."""
    r = run(line.client.cmd("curl", "-s", "--max-time", str(max_time), "--cacert", ca, "-w", "%{size_download}",
                            *curl_args), check=False)
    return r.returncode, int(float(r.stdout or 0))


def same_prefix(path, n):
    with open(path, "rb") as a, open(served, "rb") as b:
        return a.read(n) == b.read(n)


try:
    url = line.start(root, os.path.join(work, "tls"), [16 * MIB, 24 * MIB, 40 * MIB])
    ca = os.path.join(work, "tls", "ca.pem")
    names = (line.server.name, line.client.name)

    # Each new connection takes the next size. The reset comes on the
    # client's first packet after the server has sent N bytes (headers and
    # TLS framing included), so the body stops near N: past it by what was
    # in flight then, or short of it by what still sat in the client's
    # receive buffer, unread by a busy curl, when the reset dropped it.
    # Accepted within 1 MiB of N.
    part = os.path.join(work, "part")
    for cut_mib in (16, 24, 40):
        rc, got = fetch("-o", part, f"{url}/launcher")
        n = cut_mib * MIB
        print(f"cut at {cut_mib} MiB: curl status {rc}, {got} body bytes ({got - n} past the cut)")
        checks.check(rc == 56, f"cut at {cut_mib} MiB: curl ended with status {rc}, not 56 (connection reset)")
        checks.check(n - MIB <= got <= n + MIB, f"cut at {cut_mib} MiB: the connection carried {got} body bytes")
        checks.check(same_prefix(part, got), f"cut at {cut_mib} MiB: the bytes received differ")

    # A download resumed with ranges after every cut finishes,
    # byte-identical, in as many connections as the cuts allow.
    line.cut([16 * MIB, 24 * MIB, 32 * MIB, 40 * MIB, 48 * MIB])
    resumed = os.path.join(work, "resumed")
    tries = 0
    while True:
        tries += 1
        rc, _ = fetch("-C", "-", "-o", resumed, f"{url}/launcher")
        if rc == 0:
            break
        if not checks.check(rc == 56, f"resume: curl ended with status {rc}"):
            break
        if not checks.check(tries < 10, "resume: not done after 10 connections"):
            break
    checks.check(filecmp.cmp(resumed, served, shallow=False), "resume: the file differs from the served one")
    # 16+24+32 MiB = 72 MiB after three cuts, the fourth connection (40)
    # ends it.
    checks.check(tries == 4, f"resume: {tries} connections, expected 4 (cuts at 16, 24 and 32 MiB)")
    with open(line.nginx.access_log) as f:
        ranges = sum('" 206 ' in entry for entry in f)
    checks.check(ranges == 3, f"resume: {ranges} partial answers (206) in the server's log, expected 3")

    # The counters see what went over the link: at least the bytes curl
    # kept, and a reset for each of the resumed download's three cuts (the
    # count restarts with every change of the cut).
    counts = line.stats()
    print(" ".join(f"{k} {v}" for k, v in counts.items()))
    checks.check(counts["received"] >= size + 80 * MIB, f"stats: only {counts['received']} bytes received")
    checks.check(counts["resets"] >= 3, f"stats: {counts['resets']} resets for 3 cut connections")

    # A stall: the bytes stop and the connection stays open until the
    # client gives up (curl's 28: timed out), short of the stall size.
    line.cut(stall_bytes=8 * MIB)
    rc, got = fetch("-o", os.path.join(work, "stalled"), f"{url}/launcher", max_time=3)
    checks.check(rc == 28, f"stall: curl ended with status {rc}, not 28 (timed out)")
    checks.check(got <= 8 * MIB, f"stall: {got} body bytes passed a stall at 8 MiB")

    # With the faults off, one connection carries the whole file.
    line.cut()
    whole = os.path.join(work, "whole")
    rc, got = fetch("-o", whole, f"{url}/launcher")
    checks.check(rc == 0 and got == size, f"no cut: curl status {rc}, {got} of {size} bytes")
    checks.check(filecmp.cmp(whole, served, shallow=False), "no cut: the file differs")

    # Stopping removes the namespaces (and with them the link and the
    # rules) and the server; the workers ran unprivileged.
    pids = line.nginx.pids()
    users = {os.stat(f"/proc/{pid}").st_uid for pid in pids[1:]}
    checks.check(pids and 0 not in users, f"nginx's workers run as {users}, not as an unprivileged user")
    again = netns.Line(line.dir)  # as another process would find it
    again.stop()
    for name in names:
        checks.check(not os.path.exists(f"/run/netns/{name}"), f"stop: namespace {name} is still there")
    checks.check(not any(os.path.exists(f"/proc/{pid}") for pid in pids), "stop: nginx still runs")
    again.stop()
finally:
    line.stop()
checks.exit()
