"""The CDN edge (lvrig.edge) caches as a CDN does: the manifest and its
signature a short time, every other file long, a missing file not at all; it
answers over HTTPS with the test CA's certificate, logs what it served, and
its stop leaves no process behind.

  cdn_edge_test.py WORK_DIR

Exit 0 when every check holds, 1 when one fails, 77 (skipped) without root
or without traffic_server or nginx.
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lvrig import check, edge, nginx, tls  # noqa: E402
from lvrig.proc import free_port, https_get  # noqa: E402

check.require_root_and_tools("traffic_server", "nginx")
work = os.path.abspath(sys.argv[1])
shutil.rmtree(work, ignore_errors=True)
site = os.path.join(work, "site", "launcher", "linux")
os.makedirs(site)
for folder in (work, os.path.join(work, "site"), os.path.dirname(site), site):
    os.chmod(folder, 0o755)
checks = check.Checks()


def publish(tag, age_s):
    """New bytes at the origin for every served name, last modified age_s
    ago. The edge revalidates a stale copy, and nginx's validators are the
    modification time in whole seconds and the size: the releases here are
    the same size, and on a quick machine both publishes would fall in one
    second, when the origin would rightly answer "not modified". Real
    releases lie further apart, and so do these."""
    stamp = time.time() - age_s
    for name, word in (("manifest.json", "manifest"), ("manifest.json.minisig", "signature"),
                       ("lv-launcher", "launcher")):
        path = os.path.join(site, name)
        with open(path, "w") as f:
            f.write(f"{word} {tag}\n")
        os.utime(path, (stamp, stamp))


tls_dir = os.path.join(work, "tls")
tls.make_test_ca(tls_dir)
ca = os.path.join(tls_dir, "ca.pem")
origin = nginx.Nginx(os.path.join(work, "origin"))
the_edge = edge.Edge(os.path.join(work, "edge"))
try:
    publish("one", 120)
    served = origin.start(nginx.loopback_site(os.path.join(work, "site"), tls_dir, free_port()), pick_port=free_port)
    url = the_edge.start("https://" + served.listen, tls_dir, manifest_ttl_s=5)
    edge_pid = the_edge.pid()

    def get(name):
        status, body = https_get(f"{url}/launcher/linux/{name}", ca)
        return body.decode().strip() if status == 200 else f"status {status}"

    def expect(when, name, body):
        got = get(name)
        checks.check(got == body, f'{when}: {name} is "{got}", expected "{body}"')

    # Each served name, the word its body starts with, and which release it
    # serves once the manifest's time has passed after the origin changed:
    # the manifest and its signature are fetched again, the launcher is held
    # for its 10 minutes.
    table = [("manifest.json", "manifest", "two"), ("manifest.json.minisig", "signature", "two"),
             ("lv-launcher", "launcher", "one")]
    for name, word, _ in table:
        expect("first request", name, f"{word} one")
    # The edge keeps time in whole seconds, so 5 s is at least 4: time enough
    # for the checks below on a loaded machine.
    publish("two", 60)
    for name, word, _ in table:
        expect("within the manifest's time", name, f"{word} one")
    time.sleep(6)
    for name, word, after in table:
        expect("after the manifest's time", name, f"{word} {after}")

    # A file the origin does not have is not remembered: once it appears,
    # the edge serves it at once (a new release's file must not be held back
    # by an earlier 404).
    expect("before it exists", "new-file", "status 404")
    with open(os.path.join(site, "new-file"), "w") as f:
        f.write("new\n")
    expect("once it exists", "new-file", "new")

    # The edge's log has every request, with the bytes it served; the origin
    # served the launcher once, however often the edge did.
    the_edge.stop()
    checks.check(edge_pid is not None and not os.path.exists(f"/proc/{edge_pid}"),
                 f"stop: traffic_server {edge_pid} still runs")
    checks.check(not edge.session_members(edge_pid), "stop: a process of the edge's session still runs")
    log = edge.read_log(the_edge.log)
    hits = sum(e.path == "launcher/linux/lv-launcher" and e.status == 200 for e in log)
    checks.check(hits == 3, f"edge log: {hits} launcher requests, expected 3")
    checks.check(edge.log_bytes(the_edge.log) > 0, "edge log: no bytes counted")
    with open(origin.access_log) as f:
        origin_hits = sum('"GET /launcher/linux/lv-launcher ' in line for line in f)
    checks.check(origin_hits == 1, f"origin log: {origin_hits} launcher requests, expected 1")
    try:
        the_edge.stop()
    except Exception as e:  # noqa: BLE001 - any failure of a second stop is the finding
        checks.fail(f"stop: a second stop fails: {e}")
finally:
    the_edge.stop()
    origin.stop()
checks.exit()
