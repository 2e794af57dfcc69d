"""Writes the seed corpus of launcher_patch_fuzzer: real patches, made by
lv-publish, from the fuzzer's fixed reference launcher to a few next
releases, each in the fuzzer's input layout (the new launcher's size in
units of 16 bytes, two bytes little-endian; the chunk size less one; the
patch).

  python3 fuzz/launcher_patch_seeds.py LV_PUBLISH
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile

REFERENCE_SIZE = 64 * 1024
here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "launcher_patch")


def reference():
    # The fuzzer's reference(): xorshift32 over a 16-letter alphabet.
    x = 2463534242
    b = bytearray(REFERENCE_SIZE)
    for i in range(REFERENCE_SIZE):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        b[i] = ord("a") + (x & 15)
    return bytes(b)


def releases(ref):
    rng = random.Random(3)
    edited = bytearray(ref)
    for _ in range(12):
        at = rng.randrange(len(edited) - 64)
        edited[at:at + 64] = bytes(rng.randrange(256) for _ in range(64))
    edited[20000:20000] = bytes(rng.randrange(256) for _ in range(3008))
    return {
        "edited_and_grown": bytes(edited),
        "cut_to_half": ref[:REFERENCE_SIZE // 2],
        "shuffled_halves": ref[REFERENCE_SIZE // 2:] + ref[:REFERENCE_SIZE // 2],
    }


def main():
    lv_publish = sys.argv[1]
    ref = reference()
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        for name, target in releases(ref).items():
            assert len(target) % 16 == 0 and len(target) < (1 << 16) * 16
            site = os.path.join(work, name)
            for version, data in (("1", ref), ("2", target)):
                path = os.path.join(work, f"{name}-{version}")
                with open(path, "wb") as f:
                    f.write(data)
                subprocess.run([lv_publish, "--version", version, "--output", site, path], check=True,
                               stdout=subprocess.DEVNULL)
            patch_dir = os.path.join(site, "launcher/linux/patch")
            (patch,) = [os.path.join(root, f) for root, _, files in os.walk(patch_dir) for f in files]
            with open(patch, "rb") as f:
                patch_bytes = f.read()
            units = len(target) // 16
            for step in (1, 16, 256):
                with open(os.path.join(out, f"{name}-step{step}"), "wb") as f:
                    f.write(bytes([units & 0xFF, units >> 8, step - 1]) + patch_bytes)
            shutil.rmtree(site)


if __name__ == "__main__":
    main()
