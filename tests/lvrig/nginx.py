"""nginx over HTTPS from a folder of its own: the one configuration writer
for the build server, the line that drops and the soak.

  Site(root, listen, cert, key, ...)   what one server serves, and how;
                                       webdav_listen adds a plain-HTTP
                                       WebDAV side over the same root, that
                                       uploads go to
  FaultAnswer(path, flag, status, prefix=False, ranged_only=False, origin="")
                                       answer `status` for `path` (every path
                                       under it with prefix) while the file
                                       `flag` exists (the soak's 5xx), or
                                       pass the request to `origin`
  render_config(dir, site, user)       the nginx.conf text; `site` is one
                                       Site or a list of them
  worker_user() -> (user, group)|None  who the workers run as when started
                                       by root (None: the caller's user)
  give_to_workers(path)                the workers own `path` (a folder
                                       WebDAV uploads write into)
  webdav_available() -> bool           nginx's WebDAV module is installed
  reachable_folder(prefix, named_in=None) -> path
                                       a new folder under /tmp the workers
                                       can reach, its path written to
                                       named_in/where
  Nginx(dir)                           .start(site, prefix=(), busy_wait_s=0,
                                              workers=1, connections=256)
                                       .stop(), .pids(), .served_bytes()

Everything nginx writes (config, pid, logs, temporary files) lives in the
folder; /etc/nginx and /var/log/nginx are never read or written. The access
log is DIR/access.log, one request a line: "METHOD PATH PROTOCOL" STATUS
BODY_BYTES, then "RANGE" when Site.log_range is set.

Run by root, the workers run as an unprivileged user (www-data, else
nobody), as a studio's origin runs them: a served tree they cannot read is
a 403 here as it would be there. start() fails early when that user cannot
even reach the root folder, since every answer would then be a 403.


  python3 -m lvrig.nginx tls TLS_DIR | start ... | stop --dir DIR | free-port

      (scripts/build-server.sh documents the commands)
"""

import argparse
import dataclasses
import os
import pwd
import grp
import shutil
import subprocess
import sys
import tempfile
import time

from . import tls as tls_mod
from .proc import RigError, end_process, free_port, kept_port, pid_is, read_pid, children

# PROPFIND and OPTIONS, which rclone's WebDAV remote needs beside nginx's own
# PUT and DELETE (Debian: libnginx-mod-http-dav-ext).
DAV_MODULE = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"


@dataclasses.dataclass(frozen=True)
class FaultAnswer:
    path: str
    flag: str
    status: int
    prefix: bool = False  # every path under `path`, not `path` alone
    # Only requests with a Range field get `status` (a proxy refusing Range);
    # status 200 instead means Range is ignored: 200 and the whole body (a
    # proxy stripping it).
    ranged_only: bool = False
    # Instead of `status`, the answer of this plain-HTTP URL with the path
    # appended ("http://127.0.0.1:8080/short-206/": lvrig.faulty_origin),
    # for the faults nginx cannot make itself.
    origin: str = ""


@dataclasses.dataclass(frozen=True)
class Site:
    root: str
    listen: str  # "ADDRESS:PORT"
    cert: str
    key: str
    server_names: str = ""
    limit_rate: str = ""  # nginx's limit_rate per connection, e.g. "200k"
    log_range: bool = False
    # A client that was cut or stalled never reads again: give up on it.
    send_timeout_s: int = 0
    faults: tuple = ()  # FaultAnswer...
    access_log: bool = True
    # nginx's own "combined" format (the client, the Referer and the
    # User-Agent too), as a studio's origin logs, instead of the rig's short one.
    log_combined: bool = False
    # Exact paths answered with "Cache-Control: no-cache", as an origin
    # marks the files a CDN must ask for again.
    no_cache: tuple = ()
    # "ADDRESS:PORT" of a plain-HTTP WebDAV server over the same root.
    webdav_listen: str = ""


def worker_user():
    if os.geteuid() != 0:
        return None
    for name in ("www-data", "nobody"):
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            continue
        return name, grp.getgrgid(entry.pw_gid).gr_name
    raise RigError("no unprivileged user for nginx's workers (www-data or nobody)")


def give_to_workers(path):
    user = worker_user()
    if user is not None:
        shutil.chown(path, user[0], user[1])


def reachable_folder(prefix, named_in=None):
    # A build tree may sit below a folder closed to others (a home folder);
    # every parent of /tmp lets the workers through.
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    if named_in:
        os.makedirs(named_in, exist_ok=True)
        with open(os.path.join(named_in, "where"), "w") as f:
            f.write(path + "\n")
    return path


def webdav_available():
    return os.path.exists(DAV_MODULE)


def _sites(site):
    return [site] if isinstance(site, Site) else list(site)


def render_config(dir, site, user, workers=1, connections=256):
    sites = _sites(site)
    # http-wide settings (the log) follow the first site.
    first = sites[0]
    log_format = '"$request" $status $body_bytes_sent' + (' "$http_range"' if first.log_range else "")
    lines = []
    if user:
        lines.append(f"user {user[0]} {user[1]};")
    if any(s.webdav_listen for s in sites):
        lines.append(f"load_module {DAV_MODULE};")
    lines += [
        f"worker_processes {workers};",
        "daemon on;",
        f"pid {dir}/nginx.pid;",
        f"error_log {dir}/error.log info;",
        f"events {{ worker_connections {connections}; }}",
        "http {",
        "  types { application/json json; }",
        "  default_type application/octet-stream;",
        f"  log_format lv '{log_format}';",
        (f"  access_log {dir}/access.log {'combined' if first.log_combined else 'lv'};" if first.access_log
         else "  access_log off;"),
    ]
    for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        lines.append(f"  {kind}_temp_path {dir}/tmp/{kind};")
    lines += ["  sendfile on;", "  keepalive_timeout 30s;"]
    if first.send_timeout_s:
        lines.append(f"  send_timeout {first.send_timeout_s}s;")
    for s in sites:
        _https_server(lines, s)
        if s.webdav_listen:
            _webdav_server(lines, s)
    lines += ["}", ""]
    if any(f.ranged_only for s in sites for f in s.faults):
        at = lines.index("  server {")
        lines.insert(at, '  map $http_range $lv_has_range { "" 0; default 1; }')
    return "\n".join(lines)


def _webdav_server(lines, site):
    lines += ["  server {", f"    listen {site.webdav_listen};", f"    root {site.root};",
              "    dav_methods PUT DELETE MKCOL COPY MOVE;", "    dav_ext_methods PROPFIND OPTIONS;",
              "    create_full_put_path on;", "    dav_access user:rw group:r all:r;",
              "    client_max_body_size 0;", "  }"]


def _https_server(lines, site):
    lines += ["  server {", f"    listen {site.listen} ssl;"]
    if site.server_names:
        lines.append(f"    server_name {site.server_names};")
    lines += [f"    ssl_certificate {site.cert};", f"    ssl_certificate_key {site.key};", f"    root {site.root};"]
    if site.limit_rate:
        lines.append(f"    limit_rate {site.limit_rate};")
    catch_all = False
    # The faults of one location share its block, in table order.
    blocks = {f"= {path}": [] for path in site.no_cache}
    for fault in site.faults:
        catch_all = catch_all or (fault.prefix and fault.path == "/")
        match = fault.path if fault.prefix else f"= {fault.path}"
        blocks.setdefault(match, []).append(fault)
    whole_only = False
    origins = []
    for match, faults in blocks.items():
        body = []
        if match.startswith("= ") and match[2:] in site.no_cache:
            body.append('add_header Cache-Control "no-cache";')
        for n, fault in enumerate(faults):
            if fault.origin:
                # An internal location of its own passes the request on, its
                # path after the origin's.
                body.append(f"if (-f {fault.flag}) {{ rewrite ^/(.*)$ /lv-origin-{len(origins)}/$1 last; }}")
                origins.append(fault.origin)
            elif not fault.ranged_only:
                body.append(f"if (-f {fault.flag}) {{ return {fault.status}; }}")
            elif fault.status == 200:
                whole_only = True
                body.append(f"if (-f {fault.flag}) {{ rewrite ^/(.*)$ /lv-whole-only/$1 last; }}")
            else:
                var = f"$lv_refuse_{len(lines)}_{n}"
                body += [f"set {var} 0;", f"if (-f {fault.flag}) {{ set {var} $lv_has_range; }}",
                         f"if ({var} = 1) {{ return {fault.status}; }}"]
        lines.append(f"    location {match} {{ " + " ".join(body) + " }")
    if whole_only:
        # The same files with Range ignored.
        lines.append(f"    location /lv-whole-only/ {{ internal; alias {site.root}/; max_ranges 0; }}")
    for n, origin in enumerate(origins):
        lines.append(f"    location /lv-origin-{n}/ {{ internal; proxy_pass {origin}; }}")
    if not catch_all:
        lines.append("    location / { }")
    lines.append("  }")


def user_can_reach(user, path):
    """True when `user` may enter every folder down to `path` and read it.
    A root not made yet (a publisher's output) is judged by the folder it
    will be made in."""
    if user is None:
        return True
    while not os.path.exists(path) and os.path.dirname(path) != path:
        path = os.path.dirname(path)
    return subprocess.run(["test", "-r", path, "-a", "-x", path], user=user[0], group=user[1]).returncode == 0


class Nginx:
    def __init__(self, dir):
        os.makedirs(os.path.join(dir, "tmp"), exist_ok=True)
        self.dir = os.path.abspath(dir)
        self.conf = os.path.join(self.dir, "nginx.conf")
        self.access_log = os.path.join(self.dir, "access.log")

    def master_pid(self):
        pid = read_pid(os.path.join(self.dir, "nginx.pid"))
        return pid if pid is not None and pid_is(pid, "nginx") else None

    def pids(self):
        master = self.master_pid()
        return [] if master is None else [master, *children(master)]

    def start(self, site, prefix=(), busy_wait_s=0.0, pick_port=None, workers=1, connections=256):
        """Starts nginx for `site` (one Site, or a list served by one nginx),
        its command run under `prefix` (e.g. a namespace's). With pick_port
        (one Site only), site.listen's port is chosen anew by pick_port()
        after a port taken in between; else a busy port is tried again for
        busy_wait_s. Returns the Site as started."""
        if self.master_pid() is not None:
            raise RigError(f"an nginx of {self.dir} is running already")
        if pick_port is not None and not isinstance(site, Site):
            raise RigError("pick_port chooses the port of one site only")
        user = worker_user()
        for s in _sites(site):
            if not user_can_reach(user, s.root):
                raise RigError(f"nginx's workers run as {user[0]}, who cannot read {s.root}: "
                               "a folder on its path is closed to others")
        open(self.access_log, "a").close()
        give_up = time.monotonic() + busy_wait_s
        for attempt in range(1, 1000):
            with open(self.conf, "w") as f:
                f.write(render_config(self.dir, site, user, workers, connections))
            r = subprocess.run([*prefix, "nginx", "-q", "-p", self.dir, "-c", self.conf, "-e",
                                os.path.join(self.dir, "error.log")], capture_output=True, text=True)
            if r.returncode == 0:
                return site
            listen = " ".join(s.listen for s in _sites(site))
            if "Address already in use" not in r.stderr:
                raise RigError(f"nginx did not start on {listen} (attempt {attempt}): {r.stderr.strip()}")
            if pick_port is not None and attempt < 20:
                host = site.listen.rsplit(":", 1)[0]
                site = dataclasses.replace(site, listen=f"{host}:{pick_port()}")
            elif pick_port is None and time.monotonic() < give_up:
                time.sleep(0.5)
            else:
                raise RigError(f"nginx did not start on {listen}: in use ({r.stderr.strip()})")
        raise RigError("nginx did not start")

    def stop(self):
        """Fast shutdown (TERM): downloads in flight are cut, as when a
        server goes away. Safe when nothing runs."""
        master = self.master_pid()
        if master is not None:
            workers = children(master)
            if not end_process(master, 5.0):
                raise RigError(f"nginx {master} of {self.dir} did not end")
            for pid in workers:
                end_process(pid, 0.5)
        try:
            os.remove(os.path.join(self.dir, "nginx.pid"))
        except FileNotFoundError:
            pass

    def served_bytes(self, field_from_end=1):
        """Body bytes in the access log (the field `field_from_end` from the
        end: 1 without the range field, 2 with it)."""
        total = 0
        try:
            with open(self.access_log) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= field_from_end and parts[-field_from_end].isdigit():
                        total += int(parts[-field_from_end])
        except FileNotFoundError:
            pass
        return total


def loopback_site(root, tls_dir, port, limit_rate=""):
    return Site(root=os.path.abspath(root), listen=f"127.0.0.1:{port}", server_names="127.0.0.1 localhost",
                cert=os.path.join(tls_dir, "server.pem"), key=os.path.join(tls_dir, "server.key"),
                limit_rate=limit_rate)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="build-server.sh")
    sub = parser.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("tls")
    t.add_argument("tls_dir")
    s = sub.add_parser("start")
    s.add_argument("--dir", required=True)
    s.add_argument("--root", required=True)
    s.add_argument("--tls")
    s.add_argument("--port", type=int)
    s.add_argument("--limit-rate", default="")
    s.add_argument("--busy-wait", type=float, default=0)
    p = sub.add_parser("stop")
    p.add_argument("--dir", required=True)
    sub.add_parser("free-port").add_argument("--keep")
    args = parser.parse_args(argv)
    try:
        if args.cmd == "tls":
            tls_mod.make_test_ca(os.path.abspath(args.tls_dir))
        elif args.cmd == "free-port":
            print(kept_port(args.keep) if args.keep else free_port())
        elif args.cmd == "stop":
            Nginx(args.dir).stop()
        else:
            if not os.path.isdir(args.root):
                raise RigError(f"no such folder: {args.root}")
            server = Nginx(args.dir)
            tls_dir = os.path.abspath(args.tls or os.path.join(server.dir, "tls"))
            tls_mod.make_test_ca(tls_dir)
            site = loopback_site(args.root, tls_dir, args.port or free_port(), args.limit_rate)
            site = server.start(site, busy_wait_s=args.busy_wait, pick_port=None if args.port else free_port)
            port = site.listen.rsplit(":", 1)[1]
            url = f"https://127.0.0.1:{port}"
            with open(os.path.join(server.dir, "port"), "w") as f:
                f.write(port + "\n")
            with open(os.path.join(server.dir, "url"), "w") as f:
                f.write(url + "\n")
            print(url)
    except RigError as e:
        print(f"build-server.sh: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
