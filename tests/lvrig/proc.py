"""Processes and ports.

  run(cmd, check=True, input=None) -> CompletedProcess (text, captured)
  RigError                  a rig that cannot do what it was asked
  free_port() -> int        a loopback TCP port nothing listens on
  kept_port(path) -> int    the port in the file `path` while nothing
                            listens on it, else a free one; written there
  port_in_use(port) -> bool
  pid_is(pid, name) -> bool the pid is alive and its command line names `name`
  end_process(pid, grace_s) TERM, then KILL after `grace_s`; True when gone
  https_get(url, ca) -> (status, body)
  https_validators(url, ca) -> (ETag, Last-Modified)
                            of a HEAD, trusting only the CA file `ca`
"""

import os
import random
import signal
import socket
import subprocess
import time


class RigError(Exception):
    """A rig step that failed; its text says which and why."""


def run(cmd, check=True, input=None, **kw):
    result = subprocess.run(cmd, input=input, text=True, capture_output=True, **kw)
    if check and result.returncode != 0:
        raise RigError(f"{' '.join(cmd)}: exit {result.returncode}: {result.stderr.strip()}")
    return result


def port_in_use(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def free_port():
    # Random rather than bind-to-0: the caller's server binds later, and a
    # port the kernel just handed out is the likeliest to be handed out again.
    for _ in range(200):
        port = random.randint(20000, 59999)
        if not port_in_use(port):
            return port
    raise RigError("no free port found")


def kept_port(path):
    # A port compiled into a build (the demo's, the benchmarks' origin) is
    # kept across runs so the build need not be redone.
    try:
        with open(path) as f:
            port = int(f.read().strip())
    except (OSError, ValueError):
        port = None
    if port is None or not 0 < port < 65536 or port_in_use(port):
        port = free_port()
    with open(path, "w") as f:
        f.write(f"{port}\n")
    return port


def pid_is(pid, name):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return name.encode() in f.read()
    except OSError:
        return False


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def _state(pid):
    """'gone', 'zombie' or 'alive'."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return "zombie" if f.read().rsplit(")", 1)[1].split()[0] == "Z" else "alive"
    except (OSError, IndexError):
        return "gone"


def end_process(pid, grace_s=5.0):
    """TERM, wait up to grace_s, then KILL; True once the process is gone.
    A zombie is reaped when it is our child, else waited for a little while
    whoever reaps it does, so a caller's own `kill -0` agrees."""
    for sig, wait in ((signal.SIGTERM, grace_s), (signal.SIGKILL, 5.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return True
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            state = _state(pid)
            if state == "zombie":
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
                reaped_by = time.monotonic() + 3.0
                while _state(pid) != "gone" and time.monotonic() < reaped_by:
                    time.sleep(0.05)
                return True
            if state == "gone":
                return True
            time.sleep(0.05)
    return _state(pid) != "alive"


def children(pid):
    """The pids whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    out.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return out


def https_get(url, ca, timeout_s=10.0):
    """(status, body) of one GET trusting only the CA file `ca`; status 0
    when no answer came."""
    import ssl
    import urllib.error
    import urllib.request
    context = ssl.create_default_context(cafile=ca)
    try:
        with urllib.request.urlopen(url, context=context, timeout=timeout_s) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except (OSError, ValueError):
        return 0, b""


def https_validators(url, ca, timeout_s=10.0):
    """(ETag, Last-Modified) of a HEAD trusting only the CA file `ca`; each
    None when not sent (or no answer came)."""
    import ssl
    import urllib.request
    context = ssl.create_default_context(cafile=ca)
    try:
        request = urllib.request.Request(url, method="HEAD")
        with urllib.request.urlopen(request, context=context, timeout=timeout_s) as response:
            return response.headers.get("ETag"), response.headers.get("Last-Modified")
    except (OSError, ValueError):
        return None, None
