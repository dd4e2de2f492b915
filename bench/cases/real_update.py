"""An update between two releases of a real Debian package, against zsync, rsync, xdelta3 and
bsdiff on the files that changed, and publish's cost against bsdiff's."""

import filecmp
import functools
import os
import re
import shutil
import statistics
import subprocess

from common import KIB, MIB, BenchError, log
from data import exact, files_below, removed, sha256_file
from report import human_bytes, report_case
from services import free_port, metered, wait_for_port
from timing import Command, alternate

PACKAGE = "mariadb-server-core"
# The pair the figures in the README were taken with; any two newer ones do when these go.
PREFERRED = ("1:10.11.18-0+deb12u1", "1:10.11.19-0+deb12u1")


def listed_versions(package):
    """The versions of `package` the package index lists, oldest first."""
    out = subprocess.run(["apt-cache", "madison", package], capture_output=True,
                         text=True).stdout
    versions = {fields[1].strip() for fields in (line.split("|") for line in out.splitlines())
                if len(fields) >= 3 and fields[2].strip().endswith("Packages")}

    def compare(a, b):
        if a == b:
            return 0
        older = subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0
        return -1 if older else 1
    return sorted(versions, key=functools.cmp_to_key(compare))


def chosen_versions(package):
    """(old, new), or (None, why not)."""
    versions = listed_versions(package)
    if all(v in versions for v in PREFERRED):
        return PREFERRED
    if len(versions) >= 2:
        return versions[-2], versions[-1]
    listed = f"only {versions[0]}" if versions else "no version"
    return None, f"the package index lists {listed} of {package}"


def cached_deb(cache, package, version):
    """The package's .deb, downloaded once into `cache`; (path, None) or (None, why not)."""
    folder = cache / f"{package}_{version.replace(':', '%3a')}"
    debs = sorted(folder.glob("*.deb"))
    if len(debs) == 1:
        return debs[0], None
    # Downloaded beside, then renamed: a cut download never looks cached.
    partial = folder.parent / (folder.name + ".download")
    shutil.rmtree(partial, ignore_errors=True)
    partial.mkdir(parents=True)
    # As root, apt hands the download to its own user, who cannot write into a private
    # temporary folder: root keeps it.
    sandbox = ["-o", "APT::Sandbox::User=root"] if os.geteuid() == 0 else []
    got = subprocess.run(["apt-get", "download", "-q", *sandbox, f"{package}={version}"],
                         cwd=partial,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    debs = sorted(partial.glob("*.deb"))
    if got.returncode != 0 or len(debs) != 1:
        shutil.rmtree(partial, ignore_errors=True)
        why = (got.stderr.strip().splitlines() or [f"exit {got.returncode}"])[-1]
        return None, f"apt-get download {package}={version} failed: {why}"
    shutil.rmtree(folder, ignore_errors=True)
    partial.rename(folder)
    return folder / debs[0].name, None


def unpacked(deb, tree):
    """The package's files as a build folder; its symbolic links are left out (publish refuses
    them). Returns how many were."""
    subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
    links = [p for p in tree.rglob("*") if p.is_symlink()]
    for link in links:
        link.unlink()
    return len(links)


def compared(old_tree, new_tree):
    """(changed, added): paths of release 2 whose content differs from release 1's at the same
    path, and those release 1 lacks."""
    old = set(files_below(old_tree))
    changed, added = [], []
    for rel in files_below(new_tree):
        if rel not in old:
            added.append(rel)
        elif not filecmp.cmp(old_tree / rel, new_tree / rel, shallow=False):
            changed.append(rel)
    return changed, added


def start_rsync_daemon(bench, root):
    """rsync's daemon on 127.0.0.1 serving `root` as the module `new`; its port."""
    folder = bench.work / "real-update-rsyncd"
    folder.mkdir()
    port = free_port()
    user = "uid = root\ngid = root\n" if os.geteuid() == 0 else ""
    conf = folder / "rsyncd.conf"
    conf.write_text(f"{user}use chroot = no\nnumeric ids = yes\npid file = {folder}/pid\n"
                    f"log file = {folder}/log\n[new]\n  path = {root}\n  read only = yes\n")
    process = bench.services.start(
        "rsyncd", ["rsync", "--daemon", "--no-detach", f"--config={conf}", "--address=127.0.0.1",
                   f"--port={port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, process, "rsync's daemon", folder / "log")
    return port


def skip(bench, why):
    note = f"real-update: skipped: {why}"
    bench.notes.append(note)
    log(f"\n{note}")


def real_update(bench):
    """Two releases of a Debian package (mariadb-server-core 1:10.11.18-0+deb12u1 and
    1:10.11.19-0+deb12u1, else the two newest versions the package index lists), each unpacked
    as a build folder: publish of release 1, sync of it, publish of release 2 (with its binary
    patches), then sync from release 1 to 2, counting every byte nginx sent for it. Peers on the
    files whose content changed: zsync (bytes nginx sent, control files included), rsync in
    delta mode from its daemon on 127.0.0.1 (bytes it received, --stats), xdelta3 -9 -e -D -s
    and bsdiff (their patches' sizes, summed, each applied once and checked). Publish of release 2 is timed against bsdiff over the
    changed files, with both peaks of resident memory. The downloads stay in the cache below
    --work (bench-cache/); --scale does not apply."""
    old_version, new_version = chosen_versions(PACKAGE)
    if old_version is None:
        skip(bench, new_version)
        return
    cache = bench.args.work / "bench-cache"
    debs = []
    for version in (old_version, new_version):
        deb, why = cached_deb(cache, PACKAGE, version)
        if deb is None:
            skip(bench, why)
            return
        debs.append(deb)
    old_tree, new_tree = bench.work / "real-update-1", bench.work / "real-update-2"
    links = [unpacked(deb, tree) for deb, tree in zip(debs, (old_tree, new_tree))]
    changed, added = compared(old_tree, new_tree)
    if not changed:
        skip(bench, f"no file of {PACKAGE} {old_version} changed its content in {new_version}")
        return
    # Files release 1 lacks have no old content: every peer sends them whole.
    added_bytes = sum((new_tree / rel).stat().st_size for rel in added)
    changed_bytes = sum((new_tree / rel).stat().st_size for rel in changed)
    title = (f"real-update: {PACKAGE} {old_version} to {new_version}, {len(changed)} of "
             f"{len(files_below(new_tree))} files changed ({human_bytes(changed_bytes)})"
             + (f", {len(added)} added ({human_bytes(added_bytes)})" if added else ""))
    log(f"\n== {title}")
    log(f"  packages: {', '.join(f'{d.name} ({human_bytes(d.stat().st_size)})' for d in debs)}"
        f", cached in {cache}")
    for rel in changed:
        log(f"  changed: {rel}, {human_bytes((old_tree / rel).stat().st_size)} to "
            f"{human_bytes((new_tree / rel).stat().st_size)}")
    for rel in added:
        log(f"  added: {rel}, {human_bytes((new_tree / rel).stat().st_size)}")
    if any(links):
        log(f"  symbolic links left out (publish refuses them): {links[0]} and {links[1]}")

    store = bench.stores / "real-update"
    base = f"http://127.0.0.1:{bench.port}/real-update/"
    bench.data.publish(old_tree, store)
    installed = [p.folder(bench.work, "real-update-installed") for p in bench.programs]
    for program, folder in zip(bench.programs, installed):
        subprocess.run(program.sync_argv(base, folder), check=True, stdout=subprocess.DEVNULL)
    first_store = bench.work / "real-update-store-1"
    shutil.copytree(store, first_store)

    # Publish of release 2 into a copy of the store of release 1, against bsdiff.
    def publish_into(program, name, options=()):
        target = program.folder(bench.work, "real-update-publish")

        def prepare():
            shutil.rmtree(target, ignore_errors=True)
            shutil.copytree(first_store, target)
        return Command(name, [program.path, "publish", new_tree, target, "--version", "2",
                              *options], before=prepare, after=removed(target))
    ours_publish = bench.ours(lambda p: publish_into(p, "publish (release 2, with patches)"))
    bsdiff_dir = bench.work / "real-update-bsdiff"
    bsdiff_sizes = []

    def bsdiff_before():
        shutil.rmtree(bsdiff_dir, ignore_errors=True)
        bsdiff_dir.mkdir()

    def bsdiff_after():
        # The last run's patches stay, for bspatch below.
        bsdiff_sizes[:] = [(bsdiff_dir / str(i + 1)).stat().st_size
                           for i in range(len(changed))]
    # One shell for all files: the time is their sum, the peak (wait4's) their largest.
    bsdiff = Command("bsdiff OLD NEW PATCH (changed files)",
                     ["sh", "-c", 'old=$0 new=$1 out=$2; shift 2; i=0; for rel; do i=$((i+1)); '
                      'bsdiff "$old/$rel" "$new/$rel" "$out/$i" || exit 1; done', old_tree,
                      new_tree, bsdiff_dir, *changed],
                     before=bsdiff_before, after=bsdiff_after)
    unpatched = publish_into(bench.programs[0], "publish --patch-from 0 (release 2, no patches)",
                             ["--patch-from", "0"])
    alternate(bench.work, ours_publish + [bsdiff, unpatched], bench.args.runs)
    report_case(f"{title}: publish of release 2", ours_publish, [bsdiff, unpatched],
                [1.0, "informative"])
    for c in ours_publish + [bsdiff, unpatched]:
        log(f"  {c.name}: peak resident memory "
            + " ".join(human_bytes(k * KIB) for k in c.peak_kib))
    bench.add_rows(f"{title}: publish", ours_publish, [bsdiff, unpatched], [1.0, "informative"])

    # The store players update from, published as timed above.
    published = subprocess.run([bench.programs[0].path, "publish", new_tree, store, "--version",
                                "2"], check=True, capture_output=True, text=True).stdout
    for line in published.splitlines():
        if line.startswith(("offers ", "made no patches")):
            log(f"  publish said: {line}")
    shutil.rmtree(first_store)

    # The peers' material: each changed file's old and new content, numbered.
    peer_dir = bench.work / "real-update-peers"
    for i, rel in enumerate(changed):
        for side, tree in (("old", old_tree), ("new", new_tree)):
            (peer_dir / side).mkdir(parents=True, exist_ok=True)
            shutil.copyfile(tree / rel, peer_dir / side / str(i))
    # Each patch applied once: a size counts only when it gives release 2's bytes back.
    # -D (-R): xdelta3 would diff a .gz's inflated text and give back other compressed bytes.
    xdelta, made = peer_dir / "xdelta3", peer_dir / "applied"
    xdelta.mkdir()
    for i, rel in enumerate(changed):
        old, new = peer_dir / "old" / str(i), peer_dir / "new" / str(i)
        subprocess.run(["xdelta3", "-9", "-e", "-D", "-f", "-s", old, new, xdelta / str(i)],
                       check=True)
        subprocess.run(["xdelta3", "-d", "-D", "-R", "-f", "-s", old, xdelta / str(i), made],
                       check=True)
        if not filecmp.cmp(made, new, shallow=False):
            raise BenchError(f"xdelta3's patch of {rel} does not give release 2's file back")
        subprocess.run(["bspatch", old, made, bsdiff_dir / str(i + 1)], check=True)
        if not filecmp.cmp(made, new, shallow=False):
            raise BenchError(f"bsdiff's patch of {rel} does not give release 2's file back")
    made.unlink()
    shutil.rmtree(bsdiff_dir)
    xdelta_bytes = sum(p.stat().st_size for p in xdelta.iterdir())

    zsync_list = peer_dir / "zsync.list"
    with open(zsync_list, "w") as f:
        for i, rel in enumerate(changed):
            control = store / f"zsync-{i}.zsync"
            subprocess.run(["zsyncmake", "-o", control, "-u",
                            f"files/{sha256_file(new_tree / rel)}", new_tree / rel], check=True,
                           cwd=bench.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            f.write(f"old/{i} zsync-out/{i} {base}{control.name}\n")
    zsync_out = peer_dir / "zsync-out"

    def zsync_before():
        shutil.rmtree(zsync_out, ignore_errors=True)
        zsync_out.mkdir()

    def zsync_after():
        for i in range(len(changed)):
            if not filecmp.cmp(zsync_out / str(i), peer_dir / "new" / str(i), shallow=False):
                raise BenchError(f"zsync's {changed[i]} differs from release 2's")
        shutil.rmtree(zsync_out)
    zsync = Command("zsync -i OLD -o OUT URL (changed files)",
                    ["sh", "-c", 'while read -r old out url; do zsync -q -i "$old" -o "$out" '
                     '"$url" </dev/null || exit 1; done < "$0"', zsync_list],
                    cwd=peer_dir, before=zsync_before, after=zsync_after)

    rsync_port = start_rsync_daemon(bench, peer_dir / "new")
    rsync_dest, rsync_stats = peer_dir / "rsync-dest", peer_dir / "rsync.stats"
    rsync_received, rsync_sent = [], []

    def rsync_before():
        shutil.rmtree(rsync_dest, ignore_errors=True)
        shutil.copytree(peer_dir / "old", rsync_dest)

    def rsync_after():
        stats = rsync_stats.read_text()
        rsync_received.append(int(re.search(r"Total bytes received: ([\d,]+)", stats)
                                  .group(1).replace(",", "")))
        rsync_sent.append(int(re.search(r"Total bytes sent: ([\d,]+)", stats)
                              .group(1).replace(",", "")))
        for i in range(len(changed)):
            if not filecmp.cmp(rsync_dest / str(i), peer_dir / "new" / str(i), shallow=False):
                raise BenchError(f"rsync's {changed[i]} differs from release 2's")
        shutil.rmtree(rsync_dest)
    # -I: every file through the delta, whatever its size and time.
    rsync = Command("rsync -a -I --no-whole-file --stats rsync://... (changed files)",
                    ["sh", "-c", 'rsync -a -I --no-whole-file --stats "$0" "$1/" > "$2"',
                     f"rsync://127.0.0.1:{rsync_port}/new/", rsync_dest, rsync_stats],
                    before=rsync_before, after=rsync_after)

    def sync_update(program):
        folder = program.folder(bench.work, "real-update-sync")
        start = program.folder(bench.work, "real-update-installed")

        def prepare():
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(start, folder)
        return Command(f"{program.sync_name} (release 1 to 2)", program.sync_argv(base, folder),
                       before=prepare, after=exact(folder, new_tree, bench.notes, removed(folder)))
    ours_sync = bench.ours(sync_update)
    fetched = {c.name: [] for c in ours_sync + [zsync]}
    for c in ours_sync + [zsync]:
        c.before, c.after = metered(bench.served["real-update"], fetched[c.name], c.before,
                                    c.after)
    alternate(bench.work, ours_sync + [zsync, rsync], bench.args.runs)
    report_case(f"{title}: sync from release 1 to 2", ours_sync, [zsync, rsync],
                ["informative", "informative"])
    for c in ours_sync + [zsync]:
        runs = ", ".join(f"{human_bytes(b)} in {r}" for b, r in fetched[c.name])
        log(f"  {c.name}: nginx sent {runs} requests")
    log(f"  {rsync.name}: received {', '.join(map(str, rsync_received))} bytes, sent "
        f"{', '.join(map(str, rsync_sent))}")
    if added:
        log(f"  each peer's bytes below include the {len(added)} added files whole "
            f"({added_bytes} bytes)")

    peers = {"zsync": statistics.median(b for b, _ in fetched[zsync.name]) + added_bytes,
             "rsync": statistics.median(rsync_received) + added_bytes,
             "xdelta3": xdelta_bytes + added_bytes, "bsdiff": sum(bsdiff_sizes) + added_bytes}
    bsdiff_time, bsdiff_peak = bsdiff.median(), max(bsdiff.peak_kib) * KIB
    for program, sync_command, publish_command in zip(bench.programs, ours_sync, ours_publish):
        ours = statistics.median(b for b, _ in fetched[sync_command.name])
        time, peak = publish_command.median(), max(publish_command.peak_kib) * KIB
        who = f" [{program.label}]" if program.label else ""
        log(f"real-update{who}: ours {ours:.0f} bytes; "
            + ", ".join(f"{name} {n:.0f} ({ours / n:.2f})" for name, n in peers.items())
            + f"; publish {time:.2f} s / {peak / MIB:.1f} MiB vs bsdiff {bsdiff_time:.2f} s / "
            f"{bsdiff_peak / MIB:.1f} MiB ({time / bsdiff_time:.2f}, {peak / bsdiff_peak:.2f})")
    log("  (ratios: ours / the peer's; goals: bytes / xdelta3's ≤ 1.00, publish's time / "
        "bsdiff's < 1.00, publish's peak memory / bsdiff's ≤ 1.00)")
    measures = {"zsync": "bytes nginx sent, ours / zsync's",
                "rsync": "bytes nginx sent, ours / bytes rsync received",
                "xdelta3": "bytes nginx sent, ours / xdelta3's patches",
                "bsdiff": "bytes nginx sent, ours / bsdiff's patches"}
    for name, n in peers.items():
        ratios = [statistics.median(b for b, _ in fetched[c.name]) / n for c in ours_sync]
        bench.byte_rows.append((title, ours_sync[0].what, measures[name], ratios,
                                1.0 if name == "xdelta3" else None, None))
    bench.byte_rows.append((title, "publish", "peak resident memory, ours / bsdiff's",
                            [max(c.peak_kib) * KIB / bsdiff_peak for c in ours_publish], 1.0,
                            None))
    for path in (old_tree, new_tree, peer_dir, *installed, store):
        shutil.rmtree(path)
