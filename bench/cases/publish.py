"""Publishing a build into a fresh store, against copying and hashing the same files."""

import shutil

from common import GIB, KIB, MIB
from data import removed
from report import human_bytes, report_case
from timing import Command, alternate


def publish(bench):
    """publish of 2 GiB in 2,000 files into a fresh store; peer cp -r BUILD STORE && sync (the
    copy and flush a publish cannot avoid), for information openssl dgst and sha256sum over the
    same files."""
    count, size = bench.scaled(2000, 10), 2 * GIB // 2000
    tree = bench.work / "publish-tree"
    paths = bench.data.tree(tree, count, size, "publish")
    # Warm page cache for every command: each file read once before timing.
    for rel in paths:
        with open(tree / rel, "rb") as f:
            while f.read(4 * MIB):
                pass

    def make(program):
        store = program.folder(bench.work, "publish-store")
        return Command("publish (into a fresh store)",
                       [program.path, "publish", tree, store, "--version", "1"],
                       before=removed(store), after=removed(store))
    ours = bench.ours(make)
    copy = bench.work / "publish-copy"
    peers = [
        # The least a publish cannot avoid: every byte copied into the store and flushed.
        Command("cp -r BUILD STORE && sync", ["sh", "-c", 'cp -r "$0" "$1" && sync', tree,
                                              copy],
                before=removed(copy), after=removed(copy)),
        Command("openssl dgst -sha256 (same files)", ["openssl", "dgst", "-sha256", *paths],
                cwd=tree),
        Command("sha256sum (same files)", ["sha256sum", *paths], cwd=tree),
    ]
    goals = [1.0, "informative", "none"]
    alternate(bench.work, ours + peers, bench.args.runs)
    title = f"publish: {human_bytes(count * size)} in {count:,} files"
    report_case(title, ours, peers, goals)
    bench.add_rows(title, ours, peers, goals)
    peaks = [max(c.peak_kib) * KIB for c in ours]
    bench.memory_rows.append((f"publish of {human_bytes(count * size)} in {count:,} files",
                             "publish", peaks))
    shutil.rmtree(tree)
