"""Files the rigs check.

  sha256_file(path) -> str   the lower-case hex SHA-256 of a file's bytes
"""

import hashlib


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()
