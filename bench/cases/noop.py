"""An update with nothing to do, against listing or comparing the same files."""

import os
import shutil
import subprocess

from common import KIB
from data import checked
from report import report_case
from timing import Command, alternate


def noop(bench):
    """sync of 10,000 installed files with nothing to do; peers find, rsync --dry-run."""
    count, size = bench.scaled(10000, 10), 4 * KIB
    tree, store = bench.store("noop", count, size)
    base = f"http://127.0.0.1:{bench.port}/noop/"
    # The installed state without 10,000 flushed downloads: the files and the record the
    # update run keeps (the manifest's own format); a first sync then completes whatever
    # else it keeps. A copy for each build: each finds the record it wrote itself, even if
    # the two keep it differently.
    copies = [p.folder(bench.work, "noop-installed") for p in bench.programs]
    for program, copy in zip(bench.programs, copies):
        shutil.copytree(tree, copy)
        shutil.copyfile(store / "manifest.txt", copy / "launcher-manifest.txt")
        subprocess.run(program.sync_argv(base, copy), check=True, stdout=subprocess.DEVNULL)
    folder = copies[0]  # the peers'
    # rsync compares sizes and times: give the source the installed times, so that it has
    # nothing to do either.
    for path in sorted(tree.rglob("*"), reverse=True):
        installed = folder / path.relative_to(tree)
        st = installed.stat()
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    rsync = ["rsync", "-a", "--dry-run", f"{tree}/", f"{folder}/"]
    pending = subprocess.run(rsync + ["--itemize-changes"], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    pending = [line for line in pending if not line.endswith(" ./")]
    if pending:
        bench.notes.append(f"no-op: rsync --dry-run still lists {len(pending)} entries")

    def make(program):
        copy = program.folder(bench.work, "noop-installed")
        return Command(f"{program.sync_name} (nothing to do)", program.sync_argv(base, copy),
                       after=checked(copy, count))
    ours = bench.ours(make)
    peers = [
        Command("find DIR -type f -printf '%s\\n'",
                ["find", folder, "-type", "f", "-printf", "%s\\n"]),
        Command("rsync -a --dry-run SRC/ DIR/", rsync),
    ]
    # Each run is short: more of them, for a steadier median.
    alternate(bench.work, ours + peers, bench.args.runs * 5)
    title = f"no-op: {count:,} files installed"
    report_case(title, ours, peers, [1 / 1.5, 1 / 0.7])
    bench.add_rows(title, ours, peers, [1 / 1.5, 1 / 0.7])
    for path in (tree, *copies, store):
        shutil.rmtree(path)
