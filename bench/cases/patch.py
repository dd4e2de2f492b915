"""An update from one release of an archive to a slightly edited one, against zsync."""

import filecmp
import shutil
import statistics
import subprocess

from common import MIB, BenchError, log
from data import Data, exact, random_file, removed, write_patched
from report import human_bytes, report_case
from services import metered
from timing import Command, alternate


def patch(bench):
    """sync of a folder holding release 1 (one archive of 256 MiB, fixed pseudo-random bytes) to
    release 2: 8 insertions of 16 KiB, 8 overwrites of 64 KiB and 4 deletions of 32 KiB spread
    over it (the same edits at every scale). Beside the time, the bytes nginx sent for the run;
    the folder must then hold release 2 exactly. Peer zsync -i OLD -o OUT URL, its control file
    made by zsyncmake and served by the same nginx."""
    size = bench.scaled(256 * MIB, 8 * MIB)
    rel = "data/archive.pak"
    old_tree, new_tree = bench.work / "patch-1", bench.work / "patch-2"
    random_file(old_tree / rel, size, seed=1)
    added = write_patched(old_tree / rel, new_tree / rel, size, seed=2)
    store = bench.stores / "patch"
    base = f"http://127.0.0.1:{bench.port}/patch/"
    bench.data.publish(old_tree, store)
    # Release 1 installed by each build itself (each finds the record it keeps), the
    # starting point copied before each of its runs.
    installed = [p.folder(bench.work, "patch-installed") for p in bench.programs]
    for program, folder in zip(bench.programs, installed):
        subprocess.run(program.sync_argv(base, folder), check=True, stdout=subprocess.DEVNULL)
    bench.data.publish(new_tree, store, version=2)
    (_, sha, _), = Data.manifest(store)
    subprocess.run(["zsyncmake", "-o", store / "archive.pak.zsync", "-u", f"files/{sha}",
                    new_tree / rel], check=True, cwd=bench.work, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    control = (store / "archive.pak.zsync").stat().st_size

    def make(program):
        start = program.folder(bench.work, "patch-installed")
        folder = program.folder(bench.work, "patch-sync")

        def prepare():
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(start, folder)
        return Command(f"{program.sync_name} (release 1 to 2)",
                       program.sync_argv(base, folder), before=prepare,
                       after=exact(folder, new_tree, bench.notes, removed(folder)))
    ours = bench.ours(make)
    peer_dir = bench.work / "patch-zsync"
    peer_dir.mkdir()
    old, out = peer_dir / "old.pak", peer_dir / "new.pak"
    shutil.copyfile(old_tree / rel, old)

    def clear():
        for leftover in ("new.pak", "new.pak.part", "new.pak.zs-old"):
            (peer_dir / leftover).unlink(missing_ok=True)

    def same():
        if not filecmp.cmp(out, new_tree / rel, shallow=False):
            raise BenchError(f"{out} differs from release 2's archive after zsync")
        clear()
    url = f"{base}archive.pak.zsync"
    peers = [
        Command("zsync -i OLD -o OUT URL", ["zsync", "-q", "-i", old, "-o", out, url],
                cwd=peer_dir, before=clear, after=same),
        Command("zsync -i OLD -o OUT URL && sync OUT",
                ["sh", "-c", 'zsync -q -i "$0" -o "$1" "$2" && sync "$1"', old, out, url],
                cwd=peer_dir, before=clear, after=same),
    ]
    commands = ours + peers
    fetched = {c.name: [] for c in commands}
    for c in commands:
        c.before, c.after = metered(bench.served["patch"], fetched[c.name], c.before, c.after)
    alternate(bench.work, commands, bench.args.runs)
    title = (f"patch: release 1 to 2 of one {human_bytes(size)} archive "
             f"({human_bytes(added)} new in 20 edits)")
    goals = [1.0, "informative"]
    report_case(title, ours, peers, goals)
    log(f"  zsync's control file: {human_bytes(control)}")
    for c in commands:
        runs = ", ".join(f"{human_bytes(b)} in {r}" for b, r in fetched[c.name])
        log(f"  {c.name}: nginx sent {runs} requests")
    zsync_bytes = statistics.median(b for b, _ in fetched[peers[0].name])
    ratios = []
    for c in ours:
        who = "ours" if len(ours) == 1 else c.name
        ratio = statistics.median(b for b, _ in fetched[c.name]) / zsync_bytes
        ratios.append(ratio)
        log(f"  bytes of {who} / zsync: {ratio:.2f}  (nginx's bytes sent, headers included; "
            "goal ≤ 1.00, at most 1.50)")
    bench.add_rows(title, ours, peers, goals)
    bench.byte_rows.append((title, ours[0].what, "bytes nginx sent, ours / zsync's", ratios,
                           1.0, 1.5))
    for path in (old_tree, new_tree, peer_dir, *installed, store):
        shutil.rmtree(path)
