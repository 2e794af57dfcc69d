"""A small plain-HTTP origin for the transfer faults nginx cannot make, run
behind nginx (which keeps the TLS, the rate limit and the iptables faults on
the player's connection) on 127.0.0.1.

  FaultyOrigin(dir)        .start(root, port, flags, prefix=()), .stop(),
                           .pid(), .new_lines() (its log since the last
                           call: "MODE PATH: STATUS FIRST-LAST/SIZE" an
                           answer, ", silent after N B" for the stall);
                           its files (ready mark, log) live in `dir`
  answer_range(range, if_range, etag, last_modified, size, cap=None)
                           -> (status, first, last): what a request gets
  etag_of(st) -> str       the ETag nginx gives a file of this stat
  SHORT_206_CAP            bytes a capped 206 carries at most

It serves the tree `root` under two prefixes, the fault being the first part
of the path (nginx rewrites a request there while the soak's flag file
exists, lvrig.nginx.FaultAnswer's `origin`):

  /short-206/PATH    a CDN that caps open-ended ranges: "bytes=N-" gets
                     "206 bytes N-(N+999999)/SIZE" and a clean end, so the
                     client must ask again for the rest while its file is
                     shorter than SIZE;
  /stall-once/PATH   a line that goes silent: the first answer whose body is
                     longer than the byte count in the file FLAGS/silent_stall
                     takes that file away (renamed to silent_stall.taken, so
                     nginx serves every later request itself), sends that
                     many bytes of its body and then nothing, the connection
                     left open until the client gives up (or HOLD_S passes).

Every answer carries the ETag and Last-Modified nginx gives the same file,
and If-Range is judged against them as nginx does, so a partial file one of
them served can be resumed at the other.

  python3 -m lvrig.faulty_origin --root ROOT --port PORT --flags FLAGS --dir DIR
"""

import argparse
import email.utils
import http.server
import os
import re
import select
import socketserver
import subprocess
import sys
import time

from .proc import RigError, end_process

SHORT_206_CAP = 1_000_000
STALL_FLAG = "silent_stall"
HOLD_S = 30.0  # the longest a stalled answer stays open without a byte


def etag_of(st):
    # nginx's strong ETag: modification time and size in hex.
    return f'"{int(st.st_mtime):x}-{st.st_size:x}"'


def answer_range(range_field, if_range, etag, last_modified, size, cap=None):
    """(status, first, last) for one GET of a file of `size` bytes: 200 with
    the whole body, 206 with bytes first..last, or 416. One range of the
    "bytes=A-" or "bytes=A-B" form is honoured, as nginx honours it; any
    other form, or an If-Range naming another version, gets the whole file.
    `cap` bounds an open-ended range's part to that many bytes."""
    whole = (200, 0, size - 1)
    if not range_field:
        return whole
    m = re.fullmatch(r"bytes=(\d+)-(\d*)", range_field.strip())
    if not m:
        return whole
    if if_range is not None and if_range.strip() not in (etag, last_modified):
        return whole
    first = int(m.group(1))
    if first >= size:
        return (416, 0, -1)
    last = size - 1 if not m.group(2) else min(int(m.group(2)), size - 1)
    if last < first:
        return whole
    if cap is not None and not m.group(2):
        last = min(last, first + cap - 1)
    return (206, first, last)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "lvrig-faulty-origin"

    def log_request(self, code="-", size="-"):
        pass  # each answer writes its own line below

    def log_message(self, fmt, *args):
        self.server.log(fmt % args)

    def do_GET(self):
        parts = self.path.split("?", 1)[0].lstrip("/").split("/", 1)
        if len(parts) != 2 or parts[0] not in ("short-206", "stall-once") or ".." in parts[1].split("/"):
            self.send_error(404)
            return
        mode, rel = parts
        path = os.path.join(self.server.root, rel)
        try:
            f = open(path, "rb")
        except OSError:
            self.send_error(404)
            return
        with f:
            st = os.fstat(f.fileno())
            etag = etag_of(st)
            modified = email.utils.formatdate(st.st_mtime, usegmt=True)
            status, first, last = answer_range(self.headers.get("Range"), self.headers.get("If-Range"), etag,
                                               modified, st.st_size,
                                               SHORT_206_CAP if mode == "short-206" else None)
            if status == 416:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{st.st_size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            length = last - first + 1
            stall_at = self.server.take_stall(length) if mode == "stall-once" else None
            self.send_response(status)
            self.send_header("Content-Type", "application/json" if rel.endswith(".json") else
                             "application/octet-stream")
            self.send_header("Content-Length", str(length))
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", modified)
            self.send_header("Accept-Ranges", "bytes")
            if status == 206:
                self.send_header("Content-Range", f"bytes {first}-{last}/{st.st_size}")
            self.end_headers()
            f.seek(first)
            send = length if stall_at is None else stall_at
            while send > 0:
                block = f.read(min(send, 64 * 1024))
                if not block:
                    break
                self.wfile.write(block)
                send -= len(block)
            self.wfile.flush()
            self.server.log(f"{mode} {rel}: {status} {first}-{last}/{st.st_size}"
                            + ("" if stall_at is None else f", silent after {stall_at} B"))
            if stall_at is not None:
                self._hold()

    def _hold(self):
        # Silent, the connection open, until the other side closes it.
        deadline = time.monotonic() + HOLD_S
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], deadline - time.monotonic())
            if readable:
                try:
                    if not self.connection.recv(4096):
                        return
                except OSError:
                    return


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, root, flags, log_path):
        super().__init__(address, _Handler)
        self.root = root
        self.flags = flags
        self.log_path = log_path

    def server_bind(self):
        # HTTPServer's own looks the host name up, which a namespace with
        # loopback alone cannot answer quickly.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def take_stall(self, length):
        """The byte count to go silent after, once: None when no stall is
        asked for, or this body is not longer than it."""
        flag = os.path.join(self.flags, STALL_FLAG)
        try:
            with open(flag) as f:
                at = int(f.read().strip())
        except (OSError, ValueError):
            return None
        if length <= at:
            return None
        try:
            # One answer takes it: a rename is atomic, so two at once cannot.
            os.rename(flag, flag + ".taken")
        except OSError:
            return None
        return at

    def log(self, text):
        with open(self.log_path, "a") as f:
            f.write(text + "\n")


class FaultyOrigin:
    def __init__(self, dir):
        self.dir = os.path.abspath(dir)
        os.makedirs(self.dir, exist_ok=True)
        self.ready = os.path.join(self.dir, "ready")
        self.log = os.path.join(self.dir, "origin.log")
        self.proc = None
        self.log_read = 0

    def new_lines(self):
        try:
            with open(self.log, "rb") as f:
                f.seek(self.log_read)
                text = f.read()
        except FileNotFoundError:
            return []
        # A line still being written waits for the next call.
        whole = text[:text.rfind(b"\n") + 1]
        self.log_read += len(whole)
        return whole.decode(errors="replace").splitlines()

    def start(self, root, port, flags, prefix=()):
        """Starts it on 127.0.0.1:`port` under `prefix` (a namespace's
        command), serving `root`; returns once it listens."""
        if self.proc is not None:
            raise RigError(f"the faulty origin of {self.dir} runs already")
        try:
            os.unlink(self.ready)
        except FileNotFoundError:
            pass
        package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        cmd = [*prefix, sys.executable, "-m", "lvrig.faulty_origin", "--root", os.path.abspath(root), "--port",
               str(port), "--flags", os.path.abspath(flags), "--dir", self.dir]
        with open(os.path.join(self.dir, "stderr"), "w") as err:
            self.proc = subprocess.Popen(cmd, cwd=package, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)
        deadline = time.monotonic() + 10.0
        while not os.path.exists(self.ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RigError(f"the faulty origin did not start on port {port}: "
                               + open(os.path.join(self.dir, "stderr")).read().strip())
            time.sleep(0.02)

    def pid(self):
        return self.proc.pid if self.proc is not None and self.proc.poll() is None else None

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                end_process(self.proc.pid, 2.0)
            self.proc.wait()
            self.proc = None


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m lvrig.faulty_origin")
    p.add_argument("--root", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--flags", required=True)
    p.add_argument("--dir", required=True)
    args = p.parse_args(argv)
    server = _Server(("127.0.0.1", args.port), args.root, args.flags, os.path.join(args.dir, "origin.log"))
    with open(os.path.join(args.dir, "ready"), "w") as f:
        f.write(f"{args.port}\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
