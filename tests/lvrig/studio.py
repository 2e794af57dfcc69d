"""A studio's side of a release: its signing key and the origin it uploads to.

  make_keys(dir) -> Keys(key, pub, pub_line)
                       a minisign key pair without a password in `dir`
                       (studio.key, studio.pub); pub_line is the public key
                       as a player is given it
  UploadOrigin(dir, remote, tls_dir, no_cache=(), more=(), log_combined=False)
                       one nginx over `remote` (handed to its workers):
                       HTTPS for players and edges, and a plain-HTTP WebDAV
                       side that uploads go to; `more` are further Sites the
                       same nginx serves; log_combined: its access log in
                       nginx's "combined" format, as a studio's origin keeps
      .start(workers=1, connections=256), .stop()
      .url, .dav_url, .more (the Sites as started), .dav_requests()
      .rclone_env()    the environment in which rclone's remote "origin:"
                       is the WebDAV side
"""

import collections
import os
import re

from . import nginx
from .proc import free_port, run

Keys = collections.namedtuple("Keys", "key pub pub_line")


def make_keys(dir):
    key, pub = os.path.join(dir, "studio.key"), os.path.join(dir, "studio.pub")
    run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", key])
    with open(pub) as f:
        return Keys(key, pub, f.read().splitlines()[1].strip())


class UploadOrigin:
    def __init__(self, dir, remote, tls_dir, no_cache=(), more=(), log_combined=False):
        os.makedirs(remote, exist_ok=True)
        nginx.give_to_workers(remote)
        self.dir = os.path.abspath(dir)
        self.server = nginx.Nginx(self.dir)
        self.site = nginx.Site(root=remote, listen=f"127.0.0.1:{free_port()}",
                               webdav_listen=f"127.0.0.1:{free_port()}", no_cache=tuple(no_cache),
                               cert=os.path.join(tls_dir, "server.pem"), key=os.path.join(tls_dir, "server.key"),
                               log_combined=log_combined)
        self.more = list(more)
        self.url = f"https://{self.site.listen}"
        self.dav_url = f"http://{self.site.webdav_listen}"

    def start(self, workers=1, connections=256):
        self.server.start([self.site, *self.more], workers=workers, connections=connections)

    def stop(self):
        self.server.stop()

    def rclone_env(self):
        return dict(os.environ, RCLONE_CONFIG=os.path.join(self.dir, "rclone.conf"),
                    RCLONE_CONFIG_ORIGIN_TYPE="webdav", RCLONE_CONFIG_ORIGIN_URL=f"{self.dav_url}/")

    def dav_requests(self):
        """(method, path) of each request by an upload's methods (and GET) in
        the access log, in order."""
        try:
            with open(self.server.access_log) as f:
                log = f.read()
        except OSError:
            return []
        return re.findall(r'"(PUT|DELETE|GET|MKCOL|PROPFIND|MOVE|COPY) (\S+) HTTP', log)
