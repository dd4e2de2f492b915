"""The launcher players run, under Wine, timed from the click on Play to the game's start."""

import filecmp
import shutil
import statistics

from common import KIB, MIB, SOURCE, BenchError, log
from data import files_below, random_file, write_patched
from report import human_bytes, report_case
from services import counted, metered, start_proxy, start_wine
from timing import Command, LauncherRun, alternate


def windows_tree(bench, case):
    """The Windows tree's folder with its prefix started, or None (noted) when the programs
    the case runs are not built there."""
    windows = SOURCE / "build/windows"
    needed = ["launcher/mirask-launcher.exe", "launcher/mirask-launcher-fast.exe",
              "release/mirask-release.exe", "tests/driver.exe", "tests/stand_in_game.exe"]
    missing = [n for n in needed if not (windows / n).exists()]
    if missing or not shutil.which("wine"):
        note = (f"{case}: skipped: {', '.join(missing) or 'wine'} missing (cmake --preset "
                "windows && cmake --build --preset windows)")
        bench.notes.append(note)
        log(note)
        return None
    start_wine(bench.services, windows / "wine")
    return windows


def launcher(bench):
    """The default build (mirask-launcher.exe) and the fast build (mirask-launcher-fast.exe)
    from the Windows tree, each clicked through its window and timed from the click on Play to the
    game's start, through bench/delay_proxy.py (50 ms round trip); peer mirask-release.exe sync
    under Wine on the same store. First 200 files of 4 KiB into a fresh folder, with the requests
    nginx had and the connections the proxy accepted for each run; then the patch case's edits of
    a 32 MiB archive, from release 1 installed to release 2, with the bytes nginx sent."""
    windows = windows_tree(bench, "launcher")
    if not windows:
        return
    stand_in = windows / "tests/stand_in_game.exe"
    count_file = bench.work / "launcher-proxy.connections"
    proxy, proxy_port = start_proxy(bench.services, bench.work, bench.port, count_file)
    try:
        launcher_small(bench, windows, stand_in, proxy_port, count_file)
        launcher_patch(bench, windows, stand_in, proxy_port)
    finally:
        bench.services.stop(proxy)


def launcher_commands(bench, windows, case, base, start, check):
    """The default build, the fast build and sync under Wine, each into a fresh copy of
    `start` (a folder, or None: empty), checked by `check(folder)` after each run."""
    def fresh_copy(folder, launcher=None):
        def make():
            shutil.rmtree(folder, ignore_errors=True)
            if start:
                shutil.copytree(start, folder)
            folder.mkdir(parents=True, exist_ok=True)
            if launcher:
                shutil.copy(windows / "launcher" / launcher, folder / "mirask-launcher.exe")
                (folder / "launcher.cfg").write_text(f"url={base}\r\n")
        return make

    def checked_then_removed(folder):
        def after():
            check(folder)
            shutil.rmtree(folder)
        return after
    commands = []
    for name, exe in (("fast build", "mirask-launcher-fast.exe"),
                      ("default build", "mirask-launcher.exe")):
        folder = bench.work / f"{case}-{exe}"
        commands.append(LauncherRun(f"{exe} ({name})", windows, folder,
                                    before=fresh_copy(folder, exe),
                                    after=checked_then_removed(folder)))
    folder = bench.work / f"{case}-sync"
    commands.append(Command(
        "mirask-release.exe sync under Wine",
        [SOURCE / "cmake/wine-run", windows / "wine", windows / "release/mirask-release.exe",
         "sync", base, f"Z:{folder}"],
        before=fresh_copy(folder), after=checked_then_removed(folder)))
    return commands


def same_files(tree):
    def check(folder):
        for rel in files_below(tree):
            if not filecmp.cmp(folder / rel, tree / rel, shallow=False):
                raise BenchError(f"{folder / rel} differs from the release after the run")
    return check


def launcher_small(bench, windows, stand_in, proxy_port, count_file):
    count, size = bench.scaled(200, 5), 4 * KIB
    tree = bench.work / "launcher-tree"
    bench.data.tree(tree, count, size, "launcher")
    shutil.copy(stand_in, tree / "mirask.exe")
    store = bench.stores / "launcher"
    bench.data.publish(tree, store)
    base = f"http://127.0.0.1:{proxy_port}/launcher/"
    fast, default, sync = launcher_commands(bench, windows, "launcher", base, None,
                                            same_files(tree))
    commands = [fast, default, sync]
    served = {c.name: [] for c in commands}
    opened = {c.name: [] for c in commands}
    for c in commands:
        c.before, c.after = metered(bench.served["launcher"], served[c.name], c.before,
                                    c.after)
        c.before, c.after = counted(count_file, opened[c.name], c.before, c.after)
    alternate(bench.work, commands, bench.args.runs)
    title = (f"launcher: {count:,} files of {human_bytes(size)} and the game, 50 ms round "
             "trip, under Wine (click to game start)")
    goals = [4.0, 1 / 1.5]
    report_case(title, [fast], [default, sync], goals)
    for c in commands:
        log(f"  {c.name}: " + ", ".join(f"{r} requests, {n} connections"
                                        for (_, r), n in zip(served[c.name], opened[c.name]))
            + " per run")
    if len(bench.programs) == 1:
        bench.add_rows(title, [fast], [default, sync], goals)
    else:
        bench.notes.append("launcher: the Windows tree's programs are timed once, not per "
                           "build; see its section above")
    shutil.rmtree(tree)
    shutil.rmtree(store)


def launcher_patch(bench, windows, stand_in, proxy_port):
    size = bench.scaled(32 * MIB, 8 * MIB)
    rel = "data/archive.pak"
    old_tree, new_tree = bench.work / "launcher-patch-1", bench.work / "launcher-patch-2"
    random_file(old_tree / rel, size, seed=1)
    added = write_patched(old_tree / rel, new_tree / rel, size, seed=2)
    for tree in (old_tree, new_tree):
        shutil.copy(stand_in, tree / "mirask.exe")
    store = bench.stores / "launcher-patch"
    bench.data.publish(old_tree, store)
    # Release 1 installed: its files and the record the run keeps, the manifest's text.
    start = bench.work / "launcher-patch-installed"
    shutil.copytree(old_tree, start)
    shutil.copyfile(store / "manifest.txt", start / "launcher-manifest.txt")
    bench.data.publish(new_tree, store, version=2)
    base = f"http://127.0.0.1:{proxy_port}/launcher-patch/"
    fast, default, sync = launcher_commands(bench, windows, "launcher-patch", base, start,
                                            same_files(new_tree))
    commands = [fast, default, sync]
    fetched = {c.name: [] for c in commands}
    for c in commands:
        c.before, c.after = metered(bench.served["launcher-patch"], fetched[c.name],
                                    c.before, c.after)
    alternate(bench.work, commands, bench.args.runs)
    title = (f"launcher patch: release 1 to 2 of one {human_bytes(size)} archive "
             f"({human_bytes(added)} new in 20 edits), 50 ms round trip, under Wine")
    report_case(title, [fast], [default, sync], ["informative", "informative"])
    for c in commands:
        runs = ", ".join(f"{human_bytes(b)} in {r}" for b, r in fetched[c.name])
        log(f"  {c.name}: nginx sent {runs} requests")
    sync_bytes = statistics.median(b for b, _ in fetched[sync.name])
    ratios = [statistics.median(b for b, _ in fetched[c.name]) / sync_bytes
              for c in (fast, default)]
    log(f"  bytes of the fast build / sync: {ratios[0]:.2f}  (nginx's bytes sent, headers "
        "included; goal ≤ 1.10)")
    log(f"  bytes of the default build / sync: {ratios[1]:.2f}  (information)")
    if len(bench.programs) == 1:
        bench.byte_rows.append((title, fast.what, "bytes nginx sent, fast build / sync's",
                               [ratios[0]], 1.1, None))
        bench.byte_rows.append((title, default.what, "bytes nginx sent, default build / "
                               "sync's", [ratios[1]], None, None))
    for path in (old_tree, new_tree, start, store):
        shutil.rmtree(path)
