"""The test CA and server certificates, made with openssl.

  make_test_ca(dir)   ca.pem, ca.key and a server certificate for 127.0.0.1
                      and localhost (server.pem, server.key) in `dir`, unless
                      all are there already
  server_cert(tls_dir, out_dir, address)
                      a certificate for `address` from the CA in tls_dir, in
                      out_dir/server.pem and server.key
"""

import os
import shutil
import subprocess
import tempfile

from .proc import RigError

_EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RigError(f"openssl {args[0]} failed: {r.stderr.strip()}")


def _serial():
    return "0x" + os.urandom(8).hex()


def _sign_server(work, ca_dir, subject, alt_names):
    _openssl(["req", "-new", *_EC, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={subject}"], work)
    with open(os.path.join(work, "ext.cnf"), "w") as f:
        f.write(f"subjectAltName={alt_names}\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _openssl(["x509", "-req", "-in", "server.csr", "-CA", os.path.join(ca_dir, "ca.pem"), "-CAkey",
              os.path.join(ca_dir, "ca.key"), "-set_serial", _serial(), "-days", "3650", "-extfile", "ext.cnf",
              "-out", "server.pem"], work)
    os.chmod(os.path.join(work, "server.key"), 0o600)


def make_test_ca(dir):
    paths = [os.path.join(dir, n) for n in ("ca.pem", "server.pem", "server.key")]
    if all(os.path.isfile(p) and os.path.getsize(p) > 0 for p in paths):
        return
    os.makedirs(dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".make-", dir=dir)
    try:
        # The name marks it as a test CA: cmake/BuildTrust.cmake knows it, and
        # the install refuses a build that trusts it.
        _openssl(["req", "-x509", *_EC, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650", "-subj",
                  "/CN=lv-prelauncher test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"], work)
        os.chmod(os.path.join(work, "ca.key"), 0o600)
        _sign_server(work, work, "127.0.0.1", "IP:127.0.0.1,DNS:localhost")
        # The files appear under their final names only when all exist, so
        # a second caller never picks up half a set; ca.pem, which callers
        # look for first, comes last.
        for name in ("ca.key", "server.key", "server.pem", "ca.pem"):
            os.replace(os.path.join(work, name), os.path.join(dir, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def server_cert(tls_dir, out_dir, address):
    if not (os.path.exists(os.path.join(tls_dir, "ca.pem")) and os.path.exists(os.path.join(tls_dir, "ca.key"))):
        raise RigError(f"no test CA in {tls_dir} (build-server.sh tls {tls_dir})")
    os.makedirs(out_dir, exist_ok=True)
    _sign_server(out_dir, tls_dir, address, f"IP:{address}")
    for leftover in ("server.csr", "ext.cnf"):
        os.remove(os.path.join(out_dir, leftover))
