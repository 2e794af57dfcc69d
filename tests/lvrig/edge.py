"""A caching edge in front of a build server, as studios put a CDN in front
of theirs: Apache Traffic Server (Debian's trafficserver) on 127.0.0.1 over
HTTPS, mapping every path to one origin and caching what it fetches. The
manifest and its signature are kept a short time and every other file long,
the way CDNs are commonly set up; those two times are what a release has to
live with.

  Edge(dir)        .start(origin, tls_dir, port=None, manifest_ttl_s=3,
                          file_ttl_s=600) -> url
                   .stop()   (leaves the access log complete)
                   .pid(), .url, .log (the access log's path)
  read_log(path) -> [LogLine]   the edge's access log, parsed
  LogLine          method, path, status, bytes, cache (TCP_HIT, TCP_MISS,
                   TCP_REFRESH_HIT ...), origin_status (0: origin not asked),
                   time (seconds since the epoch, with milliseconds)
  session_members(sid) -> [pid]  what still runs in the edge's session
  log_bytes(path)  body bytes served, the edge's own probes (paths starting
                   with a dot) left out

traffic_server is started directly (no systemd, no traffic_manager) with
PROXY_CONFIG_CONFIG_DIR naming a private copy of its configuration. Its
state, logs and cache live in DIR, owned by the trafficserver user it drops
to; nothing under /etc/trafficserver, /run or /var is written. Needs root.

The log lines are written a second or so after their requests end, one
buffer per thread, so not always in time order.

  python3 -m lvrig.edge start|stop|log-bytes ...  (scripts/cdn-edge.sh)
"""

import collections
import os
import pwd
import shutil
import subprocess
import sys
import time

from .proc import RigError, end_process, free_port, https_get, pid_is, read_pid

ATS_USER = "trafficserver"

LogLine = collections.namedtuple("LogLine", "method path status bytes cache origin_status time")

RECORDS = """CONFIG proxy.config.local_state_dir STRING {dir}/run
CONFIG proxy.config.hostdb.storage_path STRING {dir}/run
CONFIG proxy.config.log.logfile_dir STRING {dir}/log
CONFIG proxy.config.bin_path STRING /usr/bin
CONFIG proxy.config.admin.user_id STRING {user}
CONFIG proxy.config.diags.debug.enabled INT 0
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT 2
CONFIG proxy.config.accept_threads INT 1
CONFIG proxy.config.task_threads INT 1
CONFIG proxy.config.cache.threads_per_disk INT 4
CONFIG proxy.config.http.server_ports STRING {port}:ssl:ip-in=127.0.0.1
CONFIG proxy.config.reverse_proxy.enabled INT 1
CONFIG proxy.config.url_remap.remap_required INT 1
CONFIG proxy.config.url_remap.pristine_host_hdr INT 0
CONFIG proxy.config.http.insert_request_via_str INT 1
CONFIG proxy.config.http.insert_response_via_str INT 0
CONFIG proxy.config.http.insert_age_in_response INT 1
CONFIG proxy.config.http.keep_alive_no_activity_timeout_in INT 30
CONFIG proxy.config.http.transaction_no_activity_timeout_in INT 60
CONFIG proxy.config.http.transaction_no_activity_timeout_out INT 60
CONFIG proxy.config.http.connect_attempts_timeout INT 10
CONFIG proxy.config.http.down_server.cache_time INT 1
CONFIG proxy.config.net.connections_throttle INT 10000
CONFIG proxy.config.net.max_connections_in INT 10000
# Caching is decided by cache.config alone, as a CDN's edge rules decide it:
# the origin (a plain nginx) sends no lifetimes of its own.
CONFIG proxy.config.http.cache.http INT 1
CONFIG proxy.config.http.cache.required_headers INT 0
CONFIG proxy.config.http.cache.when_to_revalidate INT 0
CONFIG proxy.config.http.cache.ignore_client_cc_max_age INT 1
CONFIG proxy.config.http.cache.ignore_client_no_cache INT 1
CONFIG proxy.config.http.negative_caching_enabled INT 0
CONFIG proxy.config.http.cache.range.lookup INT 1
CONFIG proxy.config.cache.max_doc_size INT 0
CONFIG proxy.config.cache.ram_cache.size INT 67108864
CONFIG proxy.config.cache.ram_cache_cutoff INT 67108864
CONFIG proxy.config.cache.limits.http.max_alts INT 5
# Many players asking for one file the edge does not hold yet share one
# origin fetch (read while writer), as a CDN collapses such requests; without
# it every one of them would go through to the origin.
CONFIG proxy.config.cache.enable_read_while_writer INT 1
CONFIG proxy.config.http.background_fill_active_timeout INT 0
CONFIG proxy.config.http.background_fill_completed_threshold FLOAT 0.0
CONFIG proxy.config.http.cache.max_open_read_retries INT 100
CONFIG proxy.config.http.cache.open_read_retry_time INT 20
CONFIG proxy.config.http.cache.open_write_fail_action INT 5
# TLS on both sides: the players speak only HTTPS, and the edge checks the
# origin against the test CA.
CONFIG proxy.config.ssl.server.cert.path STRING {etc}/tls
CONFIG proxy.config.ssl.server.private_key.path STRING {etc}/tls
CONFIG proxy.config.ssl.server.multicert.filename STRING ssl_multicert.config
CONFIG proxy.config.ssl.client.verify.server.policy STRING ENFORCED
CONFIG proxy.config.ssl.client.verify.server.properties STRING ALL
CONFIG proxy.config.ssl.client.CA.cert.path STRING {etc}/tls
CONFIG proxy.config.ssl.client.CA.cert.filename STRING ca.pem
# Logs flushed every second, so a run can read them soon after its requests.
CONFIG proxy.config.log.logging_enabled INT 3
CONFIG proxy.config.log.max_secs_per_buffer INT 1
CONFIG proxy.config.log.periodic_tasks_interval INT 1
CONFIG proxy.config.log.rolling_enabled INT 0
CONFIG proxy.config.log.max_space_mb_for_logs INT 1000
CONFIG proxy.config.log.max_space_mb_headroom INT 10
"""

LOGGING = """logging:
  formats:
    - name: lv_edge
      format: '"%<cqhm> %<cqup>" %<pssc> %<pscl> %<crc> %<sssc> %<cqtq>'
  logs:
    - filename: edge
      format: lv_edge
      mode: ascii
"""


def cache_rules(manifest_ttl_s, file_ttl_s):
    # Every matching rule applies, and of two ttl-in-cache times the longer
    # wins: the rules are made exclusive, so the manifest's is its only one.
    return (f"url_regex=/manifest\\.json(\\.minisig)?$ ttl-in-cache={manifest_ttl_s}s\n"
            f"url_regex=^(?!.*/manifest\\.json(\\.minisig)?$) ttl-in-cache={file_ttl_s}s\n")


def parse_log_line(line):
    # "METHOD PATH" STATUS BYTES CACHE ORIGIN_STATUS TIME
    try:
        quoted, rest = line.split('" ', 1)
        method, path = quoted.lstrip('"').split(" ", 1)
        status, size, cache, origin_status, when = rest.split()
        return LogLine(method, path, int(status), int(size), cache, int(origin_status), float(when))
    except ValueError:
        return None


def read_log(path):
    try:
        with open(path) as f:
            return [entry for entry in map(parse_log_line, f) if entry is not None]
    except FileNotFoundError:
        return []


def log_bytes(path):
    return sum(e.bytes for e in read_log(path) if not e.path.startswith("."))


class Edge:
    def __init__(self, dir):
        os.makedirs(dir, exist_ok=True)
        self.dir = os.path.abspath(dir)
        self.etc = os.path.join(self.dir, "etc")
        self.log = os.path.join(self.dir, "log", "edge.log")
        self.url = None
        try:
            with open(os.path.join(self.dir, "url")) as f:
                self.url = f.read().strip()
        except FileNotFoundError:
            pass

    def pid(self):
        # The recorded pid must still be a traffic_server, so a recycled pid
        # is never signalled.
        pid = read_pid(os.path.join(self.dir, "edge.pid"))
        return pid if pid is not None and pid_is(pid, "traffic_server") else None

    def _write_config(self, port, origin, manifest_ttl_s, file_ttl_s, tls_dir):
        # The package's files (body factory, ip_allow, plugin lists) as a
        # base; the files that shape this edge are written whole.
        shutil.rmtree(self.etc, ignore_errors=True)
        shutil.copytree("/etc/trafficserver", self.etc, symlinks=True)
        files = {
            "records.config": RECORDS.format(dir=self.dir, etc=self.etc, user=ATS_USER, port=port),
            "storage.config": f"{self.dir}/cache 256M\n",
            "volume.config": "", "hosting.config": "", "parent.config": "", "plugin.config": "",
            "ssl_multicert.config": "dest_ip=* ssl_cert_name=server.pem ssl_key_name=server.key\n",
            "cache.config": cache_rules(manifest_ttl_s, file_ttl_s),
            # Clients ask for https://127.0.0.1:PORT/...; the edge asks the origin.
            "remap.config": f"map https://127.0.0.1:{port}/ {origin}/\n",
            "logging.yaml": LOGGING,
        }
        for name, text in files.items():
            with open(os.path.join(self.etc, name), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.etc, "tls"), exist_ok=True)
        for name in ("ca.pem", "server.pem", "server.key"):
            shutil.copy(os.path.join(tls_dir, name), os.path.join(self.etc, "tls", name))
        os.chmod(os.path.join(self.etc, "tls", "server.key"), 0o600)

    def start(self, origin, tls_dir, port=None, manifest_ttl_s=3, file_ttl_s=600):
        if not origin.startswith("https://"):
            raise RigError("the origin is https://HOST:PORT")
        origin = origin.rstrip("/")
        if shutil.which("traffic_server") is None:
            raise RigError("traffic_server is not installed (scripts/install-deps.sh)")
        try:
            ats = pwd.getpwnam(ATS_USER)
        except KeyError:
            raise RigError(f"no {ATS_USER} user (scripts/install-deps.sh)") from None
        if os.geteuid() != 0:
            raise RigError(f"needs root: traffic_server hands its files to the {ATS_USER} user")
        for name in ("ca.pem", "server.pem", "server.key"):
            if not os.path.exists(os.path.join(tls_dir, name)):
                raise RigError(f"no {tls_dir}/{name} (build-server.sh tls {tls_dir})")
        if self.pid() is not None:
            raise RigError(f"an edge of {self.dir} is running already")
        # Every folder above DIR must let that user through, or the server
        # stops at its lock file with a bare "permission denied".
        if subprocess.run(["test", "-x", self.dir], user=ATS_USER).returncode != 0:
            raise RigError(f"the {ATS_USER} user cannot reach {self.dir}: a folder above it is closed to others")
        # An earlier run's address must not be taken for this one's.
        for name in ("url", "port"):
            if os.path.exists(os.path.join(self.dir, name)):
                os.remove(os.path.join(self.dir, name))
        self.url = None
        ca = os.path.join(tls_dir, "ca.pem")
        for _ in range(5):
            chosen = port or free_port()
            for sub in ("run", "log", "cache"):
                shutil.rmtree(os.path.join(self.dir, sub), ignore_errors=True)
                os.makedirs(os.path.join(self.dir, sub))
            self._write_config(chosen, origin, manifest_ttl_s, file_ttl_s, tls_dir)
            # The server drops to its own user right after it starts:
            # everything it reads or writes later must be that user's.
            for sub in ("etc", "run", "log", "cache"):
                for root, dirs, names in os.walk(os.path.join(self.dir, sub)):
                    for name in [root, *(os.path.join(root, n) for n in dirs + names)]:
                        os.lchown(name, ats.pw_uid, ats.pw_gid)
            out = os.path.join(self.dir, "log", "traffic.out")
            with open(os.path.join(self.dir, "start.out"), "w") as start_out:
                # A session of its own, so the caller's terminal signals
                # never reach it and stop() can end it alone.
                proc = subprocess.Popen(["traffic_server", "--bind_stdout", out, "--bind_stderr", out],
                                        env={**os.environ, "PROXY_CONFIG_CONFIG_DIR": self.etc},
                                        stdin=subprocess.DEVNULL, stdout=start_out, stderr=start_out,
                                        start_new_session=True)
            with open(os.path.join(self.dir, "edge.pid"), "w") as f:
                f.write(f"{proc.pid}\n")
            url = f"https://127.0.0.1:{chosen}"
            for _ in range(150):
                if proc.poll() is not None:
                    break
                # A path that exists nowhere: its 404 is neither cached nor
                # served from the cache, so it says the origin was reached.
                if https_get(f"{url}/.edge-ready-probe", ca, 5)[0] == 404:
                    self.url = url
                    for name, value in (("port", str(chosen)), ("url", url)):
                        with open(os.path.join(self.dir, name), "w") as f:
                            f.write(value + "\n")
                    return url
                time.sleep(0.1)
            self.stop()
            said = ""
            for name in ("start.out", "log/traffic.out", "log/diags.log"):
                try:
                    with open(os.path.join(self.dir, name)) as f:
                        said += f.read()
                except OSError:
                    pass
            if port is None and ("Address already in use" in said or "bind" in said):
                continue  # another process took the port in between
            raise RigError(f"the edge did not answer on port {chosen}:\n" + "\n".join(said.splitlines()[-30:]))
        raise RigError("the edge found no free port")

    def _flush_log(self):
        # The server writes its log from buffers, a second or more after the
        # requests, and drops what is still buffered when it stops. One
        # request of our own, seen in the log, says the buffers before it
        # are out; a little more time covers the other threads' buffers.
        if not self.url:
            return
        mark = f".edge-log-flush-{os.urandom(4).hex()}"
        if https_get(f"{self.url}/{mark}", os.path.join(self.etc, "tls", "ca.pem"), 5)[0] == 0:
            return
        wait_for_log(self.log, mark, 10.0)
        time.sleep(1.2)

    def stop(self):
        """Stops the edge, waits until its process is gone (KILL after
        10 s) and leaves its access log complete. Safe twice."""
        pid = self.pid()
        if pid is not None:
            self._flush_log()
            session = [p for p in session_members(pid) if p != pid]
            if not end_process(pid, 10.0):
                raise RigError(f"traffic_server {pid} of {self.dir} did not end")
            # Its crash-log helper runs in the session started for it; one
            # left behind is ended by its own pid.
            for left in session + [p for p in session_members(pid) if p != pid]:
                end_process(left, 0.0)
        if os.path.exists(os.path.join(self.dir, "edge.pid")):
            os.remove(os.path.join(self.dir, "edge.pid"))


def wait_for_log(path, needle, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                if needle in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    return False


def session_members(sid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == sid:
                    out.append(int(entry))
            except OSError:
                pass
    return out


def main(argv=None):
    import argparse
    parser = argparse.ArgumentParser(prog="cdn-edge.sh")
    sub = parser.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start")
    s.add_argument("--dir", required=True)
    s.add_argument("--origin", required=True)
    s.add_argument("--tls", required=True)
    s.add_argument("--port", type=int)
    s.add_argument("--manifest-ttl", type=int, default=3)
    s.add_argument("--file-ttl", type=int, default=600)
    for name in ("stop", "log-bytes"):
        sub.add_parser(name).add_argument("--dir", required=True)
    args = parser.parse_args(argv)
    try:
        if args.cmd == "start":
            print(Edge(args.dir).start(args.origin, os.path.abspath(args.tls), args.port, args.manifest_ttl,
                                       args.file_ttl))
        elif args.cmd == "stop":
            if os.path.isdir(args.dir):
                Edge(args.dir).stop()
        else:
            print(log_bytes(os.path.join(args.dir, "log", "edge.log")))
    except RigError as e:
        print(f"cdn-edge.sh: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
