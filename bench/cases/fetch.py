"""Downloads into a fresh folder: many small files, one large file, small files at a 50 ms
round trip, and the memory that one very large file takes."""

import shutil

from common import GIB, KIB, MIB, SOURCE, log
from data import Data, checked, curl_config, fresh, removed
from report import human_bytes, human_time, report_case
from services import counted, start_proxy, start_wine
from timing import Command, alternate


def small(bench):
    """sync of 2,000 files of 4 KiB into a fresh folder; peer curl -K LIST."""
    count, size = bench.scaled(2000, 10), 4 * KIB
    tree, store = bench.store("small", count, size)
    shutil.rmtree(tree)
    files = Data.manifest(store)
    base = f"http://127.0.0.1:{bench.port}/small/"
    peer_dir = bench.work / "small-curl"
    config = bench.work / "small.curl"
    curl_config(config, base, files)
    ours = bench.ours_sync(base, "small-sync", count)
    peers = [
        Command("curl -K (one reused connection)", ["curl", "-sS", "--fail", "-K", config],
                cwd=peer_dir, before=fresh(peer_dir),
                after=checked(peer_dir, count, removed(peer_dir))),
    ]
    alternate(bench.work, ours + peers, bench.args.runs)
    title = f"small: {count:,} files of {human_bytes(size)}"
    report_case(title, ours, peers, [0.8])
    bench.add_rows(title, ours, peers, [0.8])
    shutil.rmtree(store)


def large(bench):
    """sync of one file of 1 GiB; peers curl -o F && sync F, curl -o F && sha256sum F."""
    size = bench.scaled(GIB, MIB)
    tree, store = bench.store("large", 1, size)
    shutil.rmtree(tree)
    (_, sha, _), = Data.manifest(store)
    base = f"http://127.0.0.1:{bench.port}/large/"
    url = f"{base}files/{sha}"
    peer_dir = bench.work / "large-curl"
    curl = 'curl -sS --fail -o F "$0"'
    ours = bench.ours_sync(base, "large-sync", 1)
    peers = [
        Command("curl -o F && sync F", ["sh", "-c", f"{curl} && sync F", url], cwd=peer_dir,
                before=fresh(peer_dir), after=removed(peer_dir)),
        Command("curl -o F && sha256sum F",
                ["sh", "-c", f"{curl} && sha256sum F >/dev/null", url], cwd=peer_dir,
                before=fresh(peer_dir), after=removed(peer_dir)),
    ]
    alternate(bench.work, ours + peers, bench.args.runs)
    title = f"large: one file of {human_bytes(size)}"
    report_case(title, ours, peers, [1.0, 1.5])
    bench.add_rows(title, ours, peers, [1.0, 1.5])
    shutil.rmtree(store)


def latency(bench):
    """sync of 200 files of 4 KiB through bench/delay_proxy.py (50 ms round trip); peer
    curl -K LIST through the same proxy, and the Windows build's sync under Wine when built."""
    count, size = bench.scaled(200, 5), 4 * KIB
    tree, store = bench.store("latency", count, size)
    shutil.rmtree(tree)
    files = Data.manifest(store)
    count_file = bench.work / "proxy.connections"
    proxy, proxy_port = start_proxy(bench.services, bench.work, bench.port, count_file)
    base = f"http://127.0.0.1:{proxy_port}/latency/"
    peer_dir = bench.work / "latency-curl"
    config = bench.work / "latency.curl"
    curl_config(config, base, files)
    ours = bench.ours_sync(base, "latency-sync", count)
    peers = [
        Command("curl -K (one reused connection)", ["curl", "-sS", "--fail", "-K", config],
                cwd=peer_dir, before=fresh(peer_dir),
                after=checked(peer_dir, count, removed(peer_dir))),
    ]
    goals = [4.0]
    wine = wine_command(bench, base, count)
    if wine:
        peers.append(wine)
        goals.append("informative")
    commands = ours + peers
    # The connections each command opened (read between runs, untimed).
    connections = {c.name: [] for c in commands}
    for c in commands:
        c.before, c.after = counted(count_file, connections[c.name], c.before, c.after)
    try:
        alternate(bench.work, commands, bench.args.runs)
    finally:
        bench.services.stop(proxy)
    title = f"latency: {count:,} files of {human_bytes(size)}, 50 ms round trip"
    report_case(title, ours, peers, goals)
    for name, opened in connections.items():
        log(f"  {name}: {' '.join(map(str, opened))} connections per run")
    bench.add_rows(title, ours, peers, goals)
    shutil.rmtree(store)


def wine_command(bench, base, count):
    """The Windows build's update run under Wine, when that tree is built."""
    windows = SOURCE / "build/windows"
    exe = windows / "release/mirask-release.exe"
    prefix = windows / "wine"
    if not exe.exists() or not shutil.which("wine"):
        note = ("latency: the Windows build's run under Wine was skipped: "
                f"{exe.relative_to(SOURCE)} is not built (cmake --preset windows && "
                "cmake --build --preset windows --target mirask-release)")
        bench.notes.append(note)
        log(note)
        return None
    wine_run = SOURCE / "cmake/wine-run"
    start_wine(bench.services, prefix)
    folder = bench.work / "latency-wine"
    return Command("mirask-release.exe sync under Wine",
                   [wine_run, prefix, exe, "sync", base, f"Z:{folder}"],
                   before=removed(folder), after=checked(folder, count, removed(folder)))


def memory(bench):
    """Peak resident memory of sync of one file of 4 GiB (the publish case adds its own)."""
    size = bench.scaled(4 * GIB, MIB)
    tree, store = bench.store("memory", 1, size)
    shutil.rmtree(tree)
    base = f"http://127.0.0.1:{bench.port}/memory/"
    ours = bench.ours_sync(base, "memory-sync", 1)
    alternate(bench.work, ours, bench.args.runs)
    log(f"\n== memory: sync of one file of {human_bytes(size)}")
    for command in ours:
        log(f"  {command.name}  median {human_time(command.median())}, peak resident memory "
            + " ".join(human_bytes(k * KIB) for k in command.peak_kib))
    bench.memory_rows.insert(0, (f"one file of {human_bytes(size)}", ours[0].what,
                                 [max(c.peak_kib) * KIB for c in ours]))
    shutil.rmtree(store)
