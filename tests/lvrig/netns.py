"""Network namespaces and the iptables faults made in them.

  Namespace(name)          .add(), .delete(), .cmd(*argv) (the argv to run
                           in it), .pids(), .exists()
  cut_rules(port, cut_bytes=(), stall_bytes=None, refuse_new=False) -> str
                           the iptables-restore text of the faults below
  set_faults(ns, port, cut_bytes=(), stall_bytes=None, refuse_new=False)
                           replaces them while the server runs
  fault_counts(ns) -> (resets, stalled packets) since the faults were set
  Line(dir)                the line that drops: a server namespace and a
                           client namespace joined by a veth pair (below)

The faults are iptables' own, in the namespace where the server listens on
`port`, counted on a connection's bytes towards the client (IP packets,
headers included: connbytes --connbytes-dir reply --connbytes-mode bytes):

  - a cut: once a connection has carried N bytes, the client's next packet
    is answered with a TCP reset, so the client sees "connection reset" a few
    kilobytes past N. With several sizes, new connections take them in turn
    (every Kth new connection gets mark K), so a download resumed again and
    again breaks at varying places;
  - a stall: past N bytes the server's packets are dropped; the connection
    stays open and silent;
  - refusing new connections: each one's first packet (SYN) is answered with
    a reset, so the client sees "connection refused" at once, as from a
    server that went away.

Chains of our own (lv_cut_mark, lv_cut, lv_stall) are flushed and refilled
in one iptables-restore, so nothing else in the namespace is touched.
"""

import os
import secrets
import time

from . import nginx as nginx_mod
from . import tls as tls_mod
from .proc import RigError, run

CHAINS = {"mangle": ("lv_cut_mark",), "filter": ("lv_cut", "lv_stall")}
HOOKS = (("mangle", "PREROUTING", "lv_cut_mark"), ("filter", "INPUT", "lv_cut"), ("filter", "OUTPUT", "lv_stall"))


class Namespace:
    def __init__(self, name):
        self.name = name

    def cmd(self, *argv):
        # nsenter rather than `ip netns exec`: it enters the network
        # namespace alone and execs the command, so the pid is the command's
        # and it sees the caller's mounts as they change.
        return ["nsenter", f"--net=/run/netns/{self.name}", "--", *argv]

    def exists(self):
        return os.path.exists(f"/run/netns/{self.name}")

    def add(self):
        run(["ip", "netns", "add", self.name])
        run(self.cmd("ip", "link", "set", "lo", "up"))

    def pids(self):
        r = run(["ip", "netns", "pids", self.name], check=False)
        return {int(p) for p in r.stdout.split()}

    def delete(self):
        if not self.exists():
            return
        # A command still running inside would keep the namespace alive
        # unnamed; end those by their pids first.
        for pid in self.pids():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        run(["ip", "netns", "del", self.name], check=False)


def cut_rules(port, cut_bytes=(), stall_bytes=None, refuse_new=False):
    k = len(cut_bytes)
    lines = ["*mangle", ":lv_cut_mark - [0:0]"]
    for i in range(k):
        # Each rule counts the same new connections, so exactly one of them
        # marks a given connection.
        lines.append(f"-A lv_cut_mark -p tcp --dport {port} -m conntrack --ctstate NEW -m statistic --mode nth "
                     f"--every {k} --packet {i} -j CONNMARK --set-mark {i + 1}")
    lines += ["COMMIT", "*filter", ":lv_cut - [0:0]", ":lv_stall - [0:0]"]
    for i, size in enumerate(cut_bytes):
        # The client's packets are the ones rejected, so the reset goes to the
        # client, which stops at once; its own resets pass, so the server's
        # side of the connection ends too instead of lingering.
        lines.append(f"-A lv_cut -p tcp --dport {port} ! --tcp-flags RST RST -m connmark --mark {i + 1} "
                     f"-m connbytes --connbytes {size}: --connbytes-dir reply --connbytes-mode bytes "
                     "-j REJECT --reject-with tcp-reset")
    if refuse_new:
        lines.append(f"-A lv_cut -p tcp --dport {port} --syn -j REJECT --reject-with tcp-reset")
    if stall_bytes is not None:
        lines.append(f"-A lv_stall -p tcp --sport {port} -m connbytes --connbytes {stall_bytes}: "
                     "--connbytes-dir reply --connbytes-mode bytes -j DROP")
    lines.append("COMMIT")
    return "\n".join(lines) + "\n"


def set_faults(ns, port, cut_bytes=(), stall_bytes=None, refuse_new=False):
    # A stall from the first byte (0) is a server that accepts and says
    # nothing; a cut needs a byte to count from.
    if any(size <= 0 for size in cut_bytes) or (stall_bytes is not None and stall_bytes < 0):
        raise RigError("a cut is a positive number of bytes, a stall one of at least 0")
    run(ns.cmd("iptables-restore", "--noflush"), input=cut_rules(port, cut_bytes, stall_bytes, refuse_new))
    for table, hook, chain in HOOKS:
        if run(ns.cmd("iptables", "-t", table, "-C", hook, "-j", chain), check=False).returncode != 0:
            run(ns.cmd("iptables", "-t", table, "-A", hook, "-j", chain))


def _chain_sum(ns, table, chain, column):
    out = run(ns.cmd("iptables", "-t", table, "-x", "-v", "-n", "-L", chain)).stdout.splitlines()
    return sum(int(line.split()[column]) for line in out[2:] if line.strip())


def fault_counts(ns):
    return _chain_sum(ns, "filter", "lv_cut", 0), _chain_sum(ns, "filter", "lv_stall", 0)


def parse_sizes(text, unit):
    """Comma-separated whole numbers times `unit`."""
    sizes = []
    for v in text.split(","):
        if not v.isdigit() or int(v) <= 0:
            raise RigError(f"a cut size is a positive whole number: {v}")
        sizes.append(int(v) * unit)
    return sizes


class Line:
    """Two namespaces of the rig's own joined by a veth pair, reachable from
    nowhere else: nginx on SERVER_ADDR:443 in one, the program under test in
    the other. Its names are kept in DIR/netns, so stop() finds what start()
    made, also from another process."""

    SERVER_ADDR = "10.213.0.1"
    CLIENT_ADDR = "10.213.0.2"
    PORT = 443

    def __init__(self, dir):
        self.dir = os.path.abspath(dir)
        self.server = self.client = None
        try:
            with open(os.path.join(self.dir, "netns")) as f:
                names = dict(line.strip().split("=", 1) for line in f if "=" in line)
            self.server, self.client = Namespace(names["ns_server"]), Namespace(names["ns_client"])
        except (OSError, KeyError, ValueError):
            pass
        self.nginx = nginx_mod.Nginx(os.path.join(self.dir))
        self.url = f"https://{self.SERVER_ADDR}"

    def running(self):
        return self.server is not None and (self.server.exists() or self.client.exists())

    def start(self, root, tls_dir, cut_bytes=(), limit_rate=""):
        if self.running():
            raise RigError(f"a rig of {self.dir} is running already (cut-net.sh stop --dir {self.dir})")
        tls_mod.make_test_ca(tls_dir)
        id = secrets.token_hex(4)
        self.server, self.client = Namespace(f"lvcut-{id}-s"), Namespace(f"lvcut-{id}-c")
        with open(os.path.join(self.dir, "netns"), "w") as f:
            f.write(f"ns_server={self.server.name}\nns_client={self.client.name}\n")
        try:
            self.server.add()
            self.client.add()
            # The pair is made inside the namespaces, never in this one.
            run(["ip", "link", "add", f"lvc{id}s", "netns", self.server.name, "type", "veth", "peer", "name",
                 f"lvc{id}c", "netns", self.client.name])
            for ns, addr, dev in ((self.server, self.SERVER_ADDR, f"lvc{id}s"),
                                  (self.client, self.CLIENT_ADDR, f"lvc{id}c")):
                run(ns.cmd("ip", "addr", "add", f"{addr}/30", "dev", dev))
                run(ns.cmd("ip", "link", "set", dev, "up"))
            # What reaches the client from the server's port, for stats().
            run(self.client.cmd("iptables", "-N", "lv_count"))
            run(self.client.cmd("iptables", "-A", "INPUT", "-p", "tcp", "--sport", str(self.PORT), "-j", "lv_count"))
            run(self.client.cmd("iptables", "-A", "lv_count", "-s", self.SERVER_ADDR))
            # A certificate for the server's address, from the test CA, so
            # the client checks the server as the program checks the build
            # server.
            tls_mod.server_cert(tls_dir, os.path.join(self.dir, "server-tls"), self.SERVER_ADDR)
            site = nginx_mod.Site(root=os.path.abspath(root), listen=f"{self.SERVER_ADDR}:{self.PORT}",
                                  cert=os.path.join(self.dir, "server-tls", "server.pem"),
                                  key=os.path.join(self.dir, "server-tls", "server.key"), limit_rate=limit_rate,
                                  log_range=True, send_timeout_s=10)
            open(self.nginx.access_log, "w").close()
            self.nginx.start(site, prefix=self.server.cmd())
            wait_until_served(self.client, self.url, os.path.join(tls_dir, "ca.pem"))
            # Set after the probe, so the caller's first connection takes
            # the first size.
            set_faults(self.server, self.PORT, cut_bytes)
        except BaseException:
            self.stop()
            raise
        with open(os.path.join(self.dir, "ca"), "w") as f:
            f.write(os.path.join(tls_dir, "ca.pem") + "\n")
        with open(os.path.join(self.dir, "url"), "w") as f:
            f.write(self.url + "\n")
        return self.url

    def _need(self):
        if not self.running():
            raise RigError(f"no rig in {self.dir}")

    def cut(self, cut_bytes=(), stall_bytes=None, refuse_new=False):
        """Replaces the faults (connections already open keep the size they
        were given; the count restarts at the first size)."""
        self._need()
        set_faults(self.server, self.PORT, cut_bytes, stall_bytes, refuse_new)

    def stats(self):
        """served: nginx's body bytes (its log); received: IP bytes that
        reached the client from the server's port; resets: client packets
        answered with a reset since the cut was last set."""
        self._need()
        received = _chain_sum(self.client, "filter", "lv_count", 1)
        resets, _ = fault_counts(self.server)
        return {"served": self.nginx.served_bytes(field_from_end=2), "received": received, "resets": resets}

    def stop(self):
        """Stops nginx and removes both namespaces (and with them the pair
        and every rule). Safe twice, or after a failed start."""
        self.nginx.stop()
        for ns in (self.client, self.server):
            if ns is not None:
                ns.delete()
        try:
            os.remove(os.path.join(self.dir, "netns"))
        except FileNotFoundError:
            pass


def wait_until_served(ns, url, ca, timeout_s=5.0):
    """Waits until a path that exists nowhere gets nginx's 404 from inside
    `ns`: the server answers, over TLS, with the CA's certificate."""
    deadline = time.monotonic() + timeout_s
    while True:
        r = run(ns.cmd("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", "--cacert", ca,
                       f"{url}/.ready-probe"), check=False)
        if r.stdout == "404":
            return
        if time.monotonic() > deadline:
            raise RigError(f"the server did not answer at {url} (last status {r.stdout or 'none'})")
        time.sleep(0.1)


def main(argv=None):
    import argparse
    import sys
    parser = argparse.ArgumentParser(prog="cut-net.sh")
    sub = parser.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start")
    s.add_argument("--dir", required=True)
    s.add_argument("--root", required=True)
    s.add_argument("--tls")
    s.add_argument("--cut-mib", default="")
    s.add_argument("--limit-rate", default="")
    e = sub.add_parser("exec")
    e.add_argument("--dir", required=True)
    e.add_argument("argv", nargs=argparse.REMAINDER)
    c = sub.add_parser("cut")
    c.add_argument("--dir", required=True)
    g = c.add_mutually_exclusive_group(required=True)
    g.add_argument("--cut-mib")
    g.add_argument("--cut-bytes")
    g.add_argument("--off", action="store_true")
    c.add_argument("--stall-bytes", type=int)
    c.add_argument("--refuse-new", action="store_true")
    for name in ("stats", "stop"):
        sub.add_parser(name).add_argument("--dir", required=True)
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        print("cut-net.sh: needs root (network namespaces and iptables)", file=sys.stderr)
        return 1
    try:
        if args.cmd == "stop":
            if os.path.isdir(args.dir):
                Line(args.dir).stop()
            return 0
        if args.cmd == "start":
            if not os.path.isdir(args.root):
                raise RigError("start needs --root FOLDER")
            os.makedirs(args.dir, exist_ok=True)
            line = Line(args.dir)
            tls_dir = os.path.abspath(args.tls or os.path.join(line.dir, "tls"))
            sizes = parse_sizes(args.cut_mib, 1 << 20) if args.cut_mib else []
            print(line.start(args.root, tls_dir, sizes, args.limit_rate))
            return 0
        line = Line(args.dir)
        line._need()
        if args.cmd == "exec":
            argv = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
            if not argv:
                raise RigError("exec needs a command")
            command = line.client.cmd(*argv)
            os.execvp(command[0], command)
        if args.cmd == "cut":
            sizes = []
            if args.cut_mib:
                sizes = parse_sizes(args.cut_mib, 1 << 20)
            elif args.cut_bytes:
                sizes = parse_sizes(args.cut_bytes, 1)
            line.cut(sizes, args.stall_bytes, args.refuse_new)
        elif args.cmd == "stats":
            for key, value in line.stats().items():
                print(f"{key} {value}")
    except RigError as e:
        print(f"cut-net.sh: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main())
