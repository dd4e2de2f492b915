"""The data the runner makes and checks: release trees, stores, patched archives, curl's lists,
and the hooks that make, check and remove a command's folder."""

import filecmp
import hashlib
import os
import random
import shutil
import subprocess

from common import KIB, MIB, BenchError


class Data:
    """Release trees and stores of distinct contents (the store keeps each content once)."""

    def __init__(self, program):
        self.program = program
        self.block = os.urandom(4 * MIB)

    def tree(self, folder, count, size, tag):
        """`count` files of `size` bytes at short paths NN/NN (100 to a folder)."""
        paths = []
        for i in range(count):
            width = 2 if count <= 10000 else 3
            rel = f"{i // 100:0{width}d}/{i % 100:02d}"
            path = folder / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            self.write(path, size, f"{tag} {i}\n".encode())
            paths.append(rel)
        return paths

    def write(self, path, size, header):
        with open(path, "wb") as f:
            f.write(header[:size])
            left = size - min(len(header), size)
            offset = len(header) % len(self.block)
            while left:
                chunk = self.block[offset:offset + left]
                f.write(chunk)
                left -= len(chunk)
                offset = 0

    def publish(self, tree, store, version=1):
        subprocess.run([self.program, "publish", tree, store, "--version", str(version)],
                       check=True, stdout=subprocess.DEVNULL)

    @staticmethod
    def manifest(store):
        """(path, sha256, size) of each file of the store's current release."""
        files = []
        for line in (store / "manifest.txt").read_text().splitlines()[1:]:
            _, sha, size, path = line.split(" ", 3)
            files.append((path, sha, int(size)))
        return files


def random_file(path, size, seed):
    """`size` bytes of one fixed pseudo-random stream: like the packed, compressed data of a
    game, no block repeats another (a repeat would let a delta engine copy instead of fetch)."""
    rng = random.Random(seed)
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MIB)
            f.write(rng.randbytes(n))
            left -= n


def patch_edits(size):
    """Release 2's edits of an archive of `size` bytes, as (offset in release 1, kind, length):
    8 insertions of 16 KiB, 8 overwrites of 64 KiB and 4 deletions of 32 KiB, spread evenly
    at offsets that fall on no block boundary. The pattern is the same at every scale."""
    lengths = {"insert": 16 * KIB, "overwrite": 64 * KIB, "delete": 32 * KIB}
    changes = iter(["insert", "overwrite"] * 8)
    edits = []
    for i in range(20):
        kind = "delete" if i % 5 == 2 else next(changes)
        edits.append((size * (2 * i + 1) // 40 + 4093 * i + 1237, kind, lengths[kind]))
    return edits


def write_patched(old, new, size, seed):
    """Release 2's archive from release 1's; returns the bytes of new data it holds."""
    rng = random.Random(seed)
    added = 0
    new.parent.mkdir(parents=True, exist_ok=True)
    with open(old, "rb") as src, open(new, "wb") as dst:
        def copy(n):
            while n:
                piece = src.read(min(n, MIB))
                dst.write(piece)
                n -= len(piece)
        position = 0
        for offset, kind, length in patch_edits(size):
            copy(offset - position)
            position = offset
            if kind != "delete":
                dst.write(rng.randbytes(length))
                added += length
            if kind != "insert":
                src.seek(length, os.SEEK_CUR)
                position += length
        copy(size - position)
    return added


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(4 * MIB):
            digest.update(piece)
    return digest.hexdigest()


def files_below(folder):
    """Relative paths of the files below `folder` but the records a download keeps."""
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*")
                  if p.is_file() and p.name not in ("launcher-manifest.txt", "manifest.txt"))


def count_files(folder):
    return sum(len([f for f in names if f not in ("launcher-manifest.txt", "manifest.txt")])
               for _, _, names in os.walk(folder))


def curl_config(path, base, files):
    """curl's list: the manifest (a script needs the file list too), then every file."""
    with open(path, "w") as f:
        f.write(f'create-dirs\nurl = "{base}manifest.txt"\noutput = "manifest.txt"\n')
        for rel, sha, _ in files:
            f.write(f'url = "{base}files/{sha}"\noutput = "{rel}"\n')


def fresh(folder):
    def make():
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    return make


def removed(folder):
    return lambda: shutil.rmtree(folder, ignore_errors=True)


def checked(folder, expected, then=None):
    """After a download: every file there (a wrong count means a broken run, not a figure)."""
    def check():
        have = count_files(folder)
        if have != expected:
            raise BenchError(f"{folder} holds {have} files after the run, not {expected}")
        if then:
            then()
    return check


def exact(folder, tree, notes, then=None):
    """After an update: every file of `tree` in `folder` with the same bytes (else the run is
    broken, not a figure); anything else left there is noted once."""
    def check():
        want = files_below(tree)
        for rel in want:
            if not (folder / rel).is_file() or not filecmp.cmp(folder / rel, tree / rel,
                                                               shallow=False):
                raise BenchError(f"{folder / rel} differs from the release's file after the run")
        extra = sorted(set(files_below(folder)) - set(want))
        if extra:
            note = f"{folder.name}: left beside the release after the run: {', '.join(extra)}"
            if note not in notes:
                notes.append(note)
        if then:
            then()
    return check
