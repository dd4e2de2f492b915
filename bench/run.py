#!/usr/bin/env python3
"""Benchmarks: `mirask-release sync` and `publish` against what a user would script instead.

    python3 bench/run.py [--runs N] [--scale F] [--cases LIST] [--jobs N] [--work DIR]
                         [--program PATH] [--baseline PATH]

Builds the linux-release preset when needed, makes its data in a temporary folder (removed at
the end, deleting each case's data as it goes), serves it with nginx on 127.0.0.1 and times our
command and its peers alternately, each at least three times. Prints per case every time, the
medians and the speed ratio (the peer's median time / ours: above 1 we are faster), and at the
end one table. The figures are wall times of whole commands, started and ended by this runner.

With `--baseline OLD` it compares two builds in one run: every command of ours is timed for
`--program` (new) and for OLD (old) in turn with the peers, on the same data and against the
same peers' runs. Each case then prints both medians and old/new (the old median / the new one:
above 1 the new one is faster), and the table gives, for every peer, the speed of each build and
the change between them, flagging a new speed more than 10% below the old one; memory rows give
both peaks. To compare against an older revision, build it in a work tree of its own:

    git worktree add ../mirask-old REV
    (cd ../mirask-old && cmake --preset linux-release &&
     cmake --build --preset linux-release --target mirask-release)
    python3 bench/run.py --baseline ../mirask-old/build/linux-release/release/mirask-release

It is never part of the tests and judges nothing: its exit status is 1 only when a command it
times failed (the figures would mean nothing), else 0. Run it as root on an otherwise idle
machine; it installs a missing peer (nginx, curl, rsync) with apt-get.
"""

import argparse
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
MEMORY_GOAL = 32 * MIB
CASES = ["small", "large", "latency", "noop", "publish", "memory"]

# Peers and the Debian packages that bring them.
PEERS = {"nginx": "nginx-light", "curl": "curl", "rsync": "rsync", "openssl": "openssl",
         "sha256sum": "coreutils", "find": "findutils", "sync": "coreutils"}


class BenchError(Exception):
    pass


def log(text=""):
    print(text, flush=True)


def human_bytes(n):
    for unit, size in (("GiB", GIB), ("MiB", MIB), ("KiB", KIB)):
        if n >= size:
            value = n / size
            return f"{value:.0f} {unit}" if value == int(value) else f"{value:.1f} {unit}"
    return f"{n} B"


def human_time(seconds):
    if seconds < 1:
        return f"{seconds * 1000:.0f} ms"
    return f"{seconds:.2f} s"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what, log_file):
    for _ in range(200):
        if process.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"{what} did not start: {Path(log_file).read_text(errors='replace')[-2000:]}")


# -- processes the runner keeps running, stopped on every exit --------------------------------

class Services:
    def __init__(self):
        self.processes = []
        self.at_exit = []

    def start(self, name, argv, **kwargs):
        # A session of their own: Ctrl-C reaches the runner, which stops them in order.
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        self.processes.append((name, process))
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = [(n, p) for n, p in self.processes if p is not process]

    def stop_all(self):
        for _, process in reversed(self.processes):
            self.stop(process)
        for action in reversed(self.at_exit):
            try:
                action()
            except Exception as e:  # noqa: BLE001 - cleaning up must go on
                log(f"cleanup: {e}")
        self.at_exit = []


def start_nginx(services, work, root):
    folder = work / "nginx"
    folder.mkdir()
    port = free_port()
    user = "user root;" if os.geteuid() == 0 else ""
    conf = folder / "nginx.conf"
    conf.write_text(f"""
daemon off;
{user}
worker_processes auto;
pid "{folder}/nginx.pid";
error_log "{folder}/error.log";
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path "{folder}/body";
    proxy_temp_path "{folder}/proxy";
    fastcgi_temp_path "{folder}/fastcgi";
    uwsgi_temp_path "{folder}/uwsgi";
    scgi_temp_path "{folder}/scgi";
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port} backlog=1024;
        root "{root}";
    }}
}}
""")
    process = services.start("nginx", ["nginx", "-c", str(conf), "-p", str(folder)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, process, "nginx", folder / "error.log")
    return port


def start_proxy(services, work, upstream_port, count_file):
    err = open(work / "proxy.log", "wb")
    process = services.start("proxy", [sys.executable, str(SOURCE / "bench/delay_proxy.py"),
                                       str(upstream_port), "--count-file", str(count_file)],
                             stdout=subprocess.PIPE, stderr=err)
    err.close()
    line = process.stdout.readline()
    if not line.strip().isdigit():
        raise BenchError("the delaying proxy did not start: "
                         + (work / "proxy.log").read_text(errors="replace"))
    return process, int(line)


# -- timing -----------------------------------------------------------------------------------

class Command:
    """One timed command of a case: `argv` run in `cwd`, with untimed steps around it."""

    def __init__(self, name, argv, cwd=None, before=None, after=None):
        self.name = name
        self.what = name  # without the build's label, for the table
        self.argv = [str(a) for a in argv]
        self.cwd = cwd
        self.before = before
        self.after = after
        self.times = []
        self.peak_kib = []

    def run(self, work):
        if self.before:
            self.before()
        # Writes left behind by the previous command must not land in this one's time.
        os.sync()
        errors = work / "stderr.txt"
        with open(errors, "wb") as err:
            start = time.perf_counter()
            process = subprocess.Popen(self.argv, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
            try:
                _, status, usage = os.wait4(process.pid, 0)
            except BaseException:
                process.kill()
                process.wait()
                raise
            elapsed = time.perf_counter() - start
            process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise BenchError(f"{self.name} failed (exit {process.returncode}): "
                             f"{' '.join(self.argv)}\n{errors.read_text(errors='replace')[-2000:]}")
        self.times.append(elapsed)
        self.peak_kib.append(usage.ru_maxrss)
        if self.after:
            self.after()

    def median(self):
        return statistics.median(self.times)


def alternate(work, commands, runs):
    """Runs each command `runs` times, taking turns; every other round in reverse order, so
    that neither side keeps the place after the other's writes or a slow moment's tail."""
    for round_ in range(runs):
        order = commands if round_ % 2 == 0 else list(reversed(commands))
        for command in order:
            command.run(work)


def change(new, old):
    """The new build's speed against the old one's, in percent (below 0: the new one is
    slower). Against the same peer's median this is the old time / the new one, less 1."""
    return (old / new - 1) * 100


WORSE = -10.0  # percent: a change below this is flagged


def report_case(title, ours, peers):
    """`ours`: our command, one per program compared (new first)."""
    log(f"\n== {title}")
    for c in ours + peers:
        runs = " ".join(human_time(t) for t in c.times)
        log(f"  {c.name:<44} median {human_time(c.median()):>9}   runs: {runs}")
    if len(ours) == 2:
        new, old = ours
        log(f"  old/new: {old.median() / new.median():.2f}"
            "  (the old build's time / the new one's; above 1 the new one is faster)")
    for peer in peers:
        for c in ours:
            who = "ours" if len(ours) == 1 else c.name
            log(f"  speed of {who} / {peer.name}: {peer.median() / c.median():.2f}"
                "  (the peer's time / ours; above 1 ours is faster)")
        if len(ours) == 2:
            delta = change(ours[0].median(), ours[1].median())
            flag = f"  more than {-WORSE:.0f}% worse" if delta < WORSE else ""
            log(f"  change of the speed against {peer.name}, new against old: "
                f"{delta:+.1f}%{flag}")


# -- data -------------------------------------------------------------------------------------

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

    def publish(self, tree, store):
        subprocess.run([self.program, "publish", tree, store, "--version", "1"], check=True,
                       stdout=subprocess.DEVNULL)

    @staticmethod
    def manifest(store):
        """(path, sha256, size) of each file of the store's current release."""
        files = []
        for line in (store / "manifest.txt").read_text().splitlines()[1:]:
            _, sha, size, path = line.split(" ", 3)
            files.append((path, sha, int(size)))
        return files


def curl_config(path, base, files):
    """curl's list: the manifest (a script needs the file list too), then every file."""
    with open(path, "w") as f:
        f.write(f'create-dirs\nurl = "{base}manifest.txt"\noutput = "manifest.txt"\n')
        for rel, sha, _ in files:
            f.write(f'url = "{base}files/{sha}"\noutput = "{rel}"\n')


def count_files(folder):
    return sum(len([f for f in names if f not in ("launcher-manifest.txt", "manifest.txt")])
               for _, _, names in os.walk(folder))


def fresh(folder):
    def make():
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    return make


def removed(folder):
    return lambda: shutil.rmtree(folder, ignore_errors=True)


def counted(count_file, opened, before, after):
    """Hooks that add the number of connections the proxy accepted meanwhile to `opened`."""
    def read():
        try:
            return int(count_file.read_text())
        except (OSError, ValueError):
            return 0
    start = []

    def counting_before():
        if before:
            before()
        start[:] = [read()]

    def counting_after():
        opened.append(read() - start[0])
        if after:
            after()
    return counting_before, counting_after


def checked(folder, expected, then=None):
    """After a download: every file there (a wrong count means a broken run, not a figure)."""
    def check():
        have = count_files(folder)
        if have != expected:
            raise BenchError(f"{folder} holds {have} files after the run, not {expected}")
        if then:
            then()
    return check


# -- the cases --------------------------------------------------------------------------------

class Program:
    """One mirask-release timed; `label` ("new", "old") tells two builds apart, empty alone."""

    def __init__(self, path, label, jobs):
        self.path = path
        self.label = label
        # Each build asked on its own: one may have --jobs and the other not.
        self.options, self.jobs_text = sync_options(path, jobs)
        self.sync_name = " ".join(["sync", *self.options])

    def folder(self, work, name):
        return work / (f"{name}-{self.label}" if self.label else name)

    def sync_argv(self, base, folder):
        return [self.path, "sync", base, folder, *self.options]


class Bench:
    def __init__(self, args, programs, work, services):
        self.args = args
        self.programs = programs  # the new build first; its runs fill the goal columns
        self.work = work
        self.services = services
        # One data set for all builds, published by the first.
        self.data = Data(programs[0].path)
        self.stores = work / "stores"
        self.stores.mkdir()
        self.port = start_nginx(services, work, self.stores)
        self.rows = []         # (case, ours, our times (one per build), peer, peer time, goal)
        self.memory_rows = []  # (what, command, peak resident bytes (one per build))
        self.notes = []

    def scaled(self, n, minimum=1):
        return max(minimum, int(round(n * self.args.scale)))

    def store(self, name, count, size):
        tree = self.work / f"{name}-tree"
        self.data.tree(tree, count, size, name)
        store = self.stores / name
        self.data.publish(tree, store)
        return tree, store

    def ours(self, make):
        """Our command once for each build: `make(program)` gives the command, named without
        the build; the name gets the label when there are two."""
        commands = []
        for program in self.programs:
            command = make(program)
            if program.label:
                command.name = f"{command.what} [{program.label}]"
            commands.append(command)
        return commands

    def ours_sync(self, base, name, count):
        """`sync` into a fresh folder of each build's own, checked and removed after."""
        def make(program):
            folder = program.folder(self.work, name)
            return Command(program.sync_name, program.sync_argv(base, folder),
                           before=removed(folder), after=checked(folder, count, removed(folder)))
        return self.ours(make)

    def add_rows(self, case, ours, peers, goals):
        for peer, goal in zip(peers, goals):
            self.rows.append((case, ours[0].what, [c.median() for c in ours], peer.name,
                              peer.median(), goal))

    def small(self):
        count, size = self.scaled(2000, 10), 4 * KIB
        tree, store = self.store("small", count, size)
        shutil.rmtree(tree)
        files = Data.manifest(store)
        base = f"http://127.0.0.1:{self.port}/small/"
        peer_dir = self.work / "small-curl"
        config = self.work / "small.curl"
        curl_config(config, base, files)
        ours = self.ours_sync(base, "small-sync", count)
        peers = [
            Command("curl -K (one reused connection)", ["curl", "-sS", "--fail", "-K", config],
                    cwd=peer_dir, before=fresh(peer_dir),
                    after=checked(peer_dir, count, removed(peer_dir))),
        ]
        alternate(self.work, ours + peers, self.args.runs)
        title = f"small: {count:,} files of {human_bytes(size)}"
        report_case(title, ours, peers)
        self.add_rows(title, ours, peers, [0.8])
        shutil.rmtree(store)

    def large(self):
        size = self.scaled(GIB, MIB)
        tree, store = self.store("large", 1, size)
        shutil.rmtree(tree)
        (_, sha, _), = Data.manifest(store)
        base = f"http://127.0.0.1:{self.port}/large/"
        url = f"{base}files/{sha}"
        peer_dir = self.work / "large-curl"
        curl = 'curl -sS --fail -o F "$0"'
        ours = self.ours_sync(base, "large-sync", 1)
        peers = [
            Command("curl -o F && sync F", ["sh", "-c", f"{curl} && sync F", url], cwd=peer_dir,
                    before=fresh(peer_dir), after=removed(peer_dir)),
            Command("curl -o F && sha256sum F",
                    ["sh", "-c", f"{curl} && sha256sum F >/dev/null", url], cwd=peer_dir,
                    before=fresh(peer_dir), after=removed(peer_dir)),
        ]
        alternate(self.work, ours + peers, self.args.runs)
        title = f"large: one file of {human_bytes(size)}"
        report_case(title, ours, peers)
        self.add_rows(title, ours, peers, [1.0, 1.5])
        shutil.rmtree(store)

    def latency(self):
        count, size = self.scaled(200, 5), 4 * KIB
        tree, store = self.store("latency", count, size)
        shutil.rmtree(tree)
        files = Data.manifest(store)
        count_file = self.work / "proxy.connections"
        proxy, proxy_port = start_proxy(self.services, self.work, self.port, count_file)
        base = f"http://127.0.0.1:{proxy_port}/latency/"
        peer_dir = self.work / "latency-curl"
        config = self.work / "latency.curl"
        curl_config(config, base, files)
        ours = self.ours_sync(base, "latency-sync", count)
        peers = [
            Command("curl -K (one reused connection)", ["curl", "-sS", "--fail", "-K", config],
                    cwd=peer_dir, before=fresh(peer_dir),
                    after=checked(peer_dir, count, removed(peer_dir))),
        ]
        goals = [4.0]
        wine = self.wine_command(base, count)
        if wine:
            peers.append(wine)
            goals.append("informative")
        commands = ours + peers
        # The connections each command opened (read between runs, untimed).
        connections = {c.name: [] for c in commands}
        for c in commands:
            c.before, c.after = counted(count_file, connections[c.name], c.before, c.after)
        try:
            alternate(self.work, commands, self.args.runs)
        finally:
            self.services.stop(proxy)
        title = f"latency: {count:,} files of {human_bytes(size)}, 50 ms round trip"
        report_case(title, ours, peers)
        for name, opened in connections.items():
            log(f"  {name}: {' '.join(map(str, opened))} connections per run")
        self.add_rows(title, ours, peers, goals)
        shutil.rmtree(store)

    def wine_command(self, base, count):
        """The Windows build's update run under Wine, when that tree is built."""
        windows = SOURCE / "build/windows"
        exe = windows / "release/mirask-release.exe"
        prefix = windows / "wine"
        if not exe.exists() or not shutil.which("wine"):
            note = ("latency: the Windows build's run under Wine was skipped: "
                    f"{exe.relative_to(SOURCE)} is not built (cmake --preset windows && "
                    "cmake --build --preset windows --target mirask-release)")
            self.notes.append(note)
            log(note)
            return None
        wine_run = SOURCE / "cmake/wine-run"
        # Start the prefix's server (and create the prefix) before timing anything.
        self.services.at_exit.append(lambda: subprocess.run(
            [wine_run, prefix, "--stop"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        subprocess.run([wine_run, prefix, "--start"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        folder = self.work / "latency-wine"
        return Command("mirask-release.exe sync under Wine",
                       [wine_run, prefix, exe, "sync", base, f"Z:{folder}"],
                       before=removed(folder), after=checked(folder, count, removed(folder)))

    def noop(self):
        count, size = self.scaled(10000, 10), 4 * KIB
        tree, store = self.store("noop", count, size)
        base = f"http://127.0.0.1:{self.port}/noop/"
        # The installed state without 10,000 flushed downloads: the files and the record the
        # update run keeps (the manifest's own format); a first sync then completes whatever
        # else it keeps. A copy for each build: each finds the record it wrote itself, even if
        # the two keep it differently.
        copies = [p.folder(self.work, "noop-installed") for p in self.programs]
        for program, copy in zip(self.programs, copies):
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
            self.notes.append(f"no-op: rsync --dry-run still lists {len(pending)} entries")

        def make(program):
            copy = program.folder(self.work, "noop-installed")
            return Command(f"{program.sync_name} (nothing to do)", program.sync_argv(base, copy),
                           after=checked(copy, count))
        ours = self.ours(make)
        peers = [
            Command("find DIR -type f -printf '%s\\n'",
                    ["find", folder, "-type", "f", "-printf", "%s\\n"]),
            Command("rsync -a --dry-run SRC/ DIR/", rsync),
        ]
        # Each run is short: more of them, for a steadier median.
        alternate(self.work, ours + peers, self.args.runs * 5)
        title = f"no-op: {count:,} files installed"
        report_case(title, ours, peers)
        self.add_rows(title, ours, peers, [1 / 1.5, 1 / 0.7])
        for path in (tree, *copies, store):
            shutil.rmtree(path)

    def publish(self):
        count, size = self.scaled(2000, 10), 2 * GIB // 2000
        tree = self.work / "publish-tree"
        paths = self.data.tree(tree, count, size, "publish")
        # Warm page cache for every command: each file read once before timing.
        for rel in paths:
            with open(tree / rel, "rb") as f:
                while f.read(4 * MIB):
                    pass

        def make(program):
            store = program.folder(self.work, "publish-store")
            return Command("publish (into a fresh store)",
                           [program.path, "publish", tree, store, "--version", "1"],
                           before=removed(store), after=removed(store))
        ours = self.ours(make)
        peers = [
            Command("openssl dgst -sha256 (same files)", ["openssl", "dgst", "-sha256", *paths],
                    cwd=tree),
            Command("sha256sum (same files)", ["sha256sum", *paths], cwd=tree),
        ]
        alternate(self.work, ours + peers, self.args.runs)
        title = f"publish: {human_bytes(count * size)} in {count:,} files"
        report_case(title, ours, peers)
        self.add_rows(title, ours, peers, [1.0, "none"])
        peaks = [max(c.peak_kib) * KIB for c in ours]
        self.memory_rows.append((f"publish of {human_bytes(count * size)} in {count:,} files",
                                 "publish", peaks))
        shutil.rmtree(tree)

    def memory(self):
        size = self.scaled(4 * GIB, MIB)
        tree, store = self.store("memory", 1, size)
        shutil.rmtree(tree)
        base = f"http://127.0.0.1:{self.port}/memory/"
        ours = self.ours_sync(base, "memory-sync", 1)
        alternate(self.work, ours, self.args.runs)
        log(f"\n== memory: sync of one file of {human_bytes(size)}")
        for command in ours:
            log(f"  {command.name}  median {human_time(command.median())}, peak resident memory "
                + " ".join(human_bytes(k * KIB) for k in command.peak_kib))
        self.memory_rows.insert(0, (f"one file of {human_bytes(size)}", ours[0].what,
                                    [max(c.peak_kib) * KIB for c in ours]))
        shutil.rmtree(store)


# -- set-up -----------------------------------------------------------------------------------

def ensure_peers():
    missing = sorted({pkg for tool, pkg in PEERS.items() if not shutil.which(tool)})
    if not missing:
        return
    if os.geteuid() != 0:
        raise BenchError(f"missing: {', '.join(missing)} (install them, or run as root)")
    log(f"installing: {' '.join(missing)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing],
                   check=True, env=env, stdout=subprocess.DEVNULL)


def build():
    tree = SOURCE / "build/linux-release"
    if not (tree / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "--preset", "linux-release"], cwd=SOURCE, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "linux-release", "--target", "mirask-release"],
                   cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
    return tree / "release/mirask-release"


def sync_options(program, jobs):
    help_text = subprocess.run([program, "sync", "--help"], capture_output=True, text=True).stdout
    if "--jobs" not in help_text:
        if jobs is not None:
            log("note: this sync has no --jobs; --jobs is ignored")
        return [], "sync has no --jobs"
    if jobs is None:
        return [], "sync --jobs: the program's default"
    return ["--jobs", str(jobs)], f"sync --jobs {jobs}"


def machine():
    cpu = "unknown CPU"
    flags = ""
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name") and cpu == "unknown CPU":
            cpu = line.split(":", 1)[1].strip()
        if line.startswith("flags") and not flags:
            flags = line
    sha = ", SHA instructions" if " sha_ni" in flags else ""
    memory = int(Path("/proc/meminfo").read_text().split()[1]) * KIB
    return (f"{os.cpu_count()} cores ({cpu}{sha}), {human_bytes(memory)} memory, "
            f"Linux {platform.release()}")


def fsync_latency(folder):
    """The median time to write and flush 4 KiB there: the disk's state, for reading the
    figures (a busy disk slows every command that flushes)."""
    probe = folder / "fsync-probe"
    times = []
    with open(probe, "wb") as f:
        for _ in range(20):
            start = time.perf_counter()
            f.write(b"x" * 4096)
            f.flush()
            os.fsync(f.fileno())
            times.append(time.perf_counter() - start)
    probe.unlink()
    return statistics.median(times)


def revision(tree=SOURCE):
    try:
        rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=tree, check=True,
                             capture_output=True, text=True).stdout.strip()
        # Changed documents (this table in the README) leave the measured code as it is.
        top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=tree, check=True,
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(
            ["git", "status", "--porcelain", "--untracked-files=no", "--", ".", ":!*.md"],
            cwd=top, capture_output=True, text=True).stdout.strip()
        return rev + (" with uncommitted changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown revision"


def tree_revision(program):
    """The revision of the work tree a build lies in, if any (a hint: the build may be older)."""
    rev = revision(program.parent)
    return "" if rev == "unknown revision" else f" (in a work tree at {rev})"


def goal_met(speed, goal):
    numeric = isinstance(goal, float)
    aim = f"≥ {goal:.2f}" if numeric else goal
    return aim, ("yes" if speed >= goal else "no") if numeric else ""


def print_table(bench, header):
    log("\n" + header)
    if len(bench.programs) == 2:
        print_comparison(bench)
    else:
        log("\nspeed = the peer's median time / ours (above 1: ours is faster)\n")
        log("| case | ours | median | peer | median | speed | goal | met |")
        log("|---|---|---|---|---|---|---|---|")
        last = None
        for case, ours, (ours_t,), peer, peer_t, goal in bench.rows:
            mine = f"| {case} | `{ours}` | {human_time(ours_t)} " if case != last else "| | | "
            speed = peer_t / ours_t
            aim, met = goal_met(speed, goal)
            log(f"{mine}| `{peer}` | {human_time(peer_t)} | {speed:.2f} | {aim} | {met} |")
            last = case
        for what, command, (peak,) in bench.memory_rows:
            met = "yes" if peak < MEMORY_GOAL else "no"
            log(f"| memory: {what} | `{command}` | peak resident {human_bytes(peak)} | | | | "
                f"< {human_bytes(MEMORY_GOAL)} | {met} |")
    for note in bench.notes:
        log(f"\nnote: {note}")


def print_comparison(bench):
    new, old = bench.programs
    log(f"\nnew: {new.path}\nold: {old.path}")
    log("speed = the peer's median time / the build's (above 1: the build is faster); "
        "old/new = the old build's median / the new one's (memory: peak; above 1: the new one "
        "is faster or smaller); change = the new speed against the old one (the same peer's "
        "median: old/new - 1); goal and met: the new build's\n")
    log("| case | ours | new | old | old/new | peer | median | speed new | speed old | change "
        f"| more than {-WORSE:.0f}% worse | goal | met |")
    log("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    last = None
    for case, ours, (new_t, old_t), peer, peer_t, goal in bench.rows:
        mine = (f"| {case} | `{ours}` | {human_time(new_t)} | {human_time(old_t)} "
                f"| {old_t / new_t:.2f} ") if case != last else "| | | | | "
        delta = change(new_t, old_t)
        worse = "**yes**" if delta < WORSE else ""
        aim, met = goal_met(peer_t / new_t, goal)
        log(f"{mine}| `{peer}` | {human_time(peer_t)} | {peer_t / new_t:.2f} "
            f"| {peer_t / old_t:.2f} | {delta:+.1f}% | {worse} | {aim} | {met} |")
        last = case
    for what, command, (new_peak, old_peak) in bench.memory_rows:
        met = "yes" if new_peak < MEMORY_GOAL else "no"
        log(f"| memory: {what} | `{command}` | peak resident {human_bytes(new_peak)} "
            f"| peak resident {human_bytes(old_peak)} | {old_peak / new_peak:.2f} "
            f"| | | | | | | < {human_bytes(MEMORY_GOAL)} | {met} |")


def main():
    parser = argparse.ArgumentParser(
        description="Times mirask-release sync and publish against what a user would script "
                    "instead; prints the medians and a table.")
    parser.add_argument("--runs", type=int, default=3, help="runs of each command (at least 3)")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="multiplies every file count and large size (0.1 for a quick run)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help=f"which cases, comma-separated ({','.join(CASES)})")
    parser.add_argument("--jobs", type=int, help="passed to sync as --jobs N when it has it")
    parser.add_argument("--program", type=Path,
                        help="the mirask-release to time (default: the linux-release build)")
    parser.add_argument("--baseline", type=Path, metavar="PATH",
                        help="an older mirask-release to compare --program with: each of our "
                             "commands runs for both, in turn with the same peers")
    parser.add_argument("--work", type=Path, default=SOURCE / "build",
                        help="folder for the temporary data folder (default: build/); "
                             "a full run needs about 8 GiB there")
    args = parser.parse_args()
    cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    unknown = [c for c in cases if c not in CASES]
    if unknown or args.runs < 3 or not 0 < args.scale <= 1:
        parser.error(f"unknown case {unknown[0]}" if unknown
                     else "--runs is at least 3" if args.runs < 3 else "--scale is in (0, 1]")
    for option, path in (("--program", args.program), ("--baseline", args.baseline)):
        if path and not (path.is_file() and os.access(path, os.X_OK)):
            parser.error(f"{option}: {path} is no executable file")

    # SIGTERM and SIGHUP end the run like Ctrl-C: through the clean-up below.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    services = Services()
    work = None
    started = time.monotonic()
    try:
        ensure_peers()
        program = args.program.resolve() if args.program else build()
        if args.baseline:
            programs = [Program(program, "new", args.jobs),
                        Program(args.baseline.resolve(), "old", args.jobs)]
        else:
            programs = [Program(program, "", args.jobs)]
        texts = [p.jobs_text for p in programs]
        jobs_text = (texts[0] if len(set(texts)) == 1
                     else "; ".join(f"{p.label}: {p.jobs_text}" for p in programs))
        args.work.mkdir(parents=True, exist_ok=True)
        work = Path(tempfile.mkdtemp(prefix="mirask-bench-", dir=args.work))
        fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", work], capture_output=True,
                            text=True).stdout.strip() or "an unknown file system"
        header = (f"mirask-release benchmarks, {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC, "
                  f"revision {revision()}\n{machine()}\n"
                  f"data on {fs}; {jobs_text}; {args.runs} runs per command (no-op: "
                  f"{args.runs * 5}); scale {args.scale:g}; "
                  f"4 KiB written and flushed in {fsync_latency(work) * 1000:.1f} ms; "
                  f"load average at the start {os.getloadavg()[0]:.2f}")
        log(header)
        for p in programs:
            what = {"": "program", "new": "program (new)", "old": "baseline (old)"}[p.label]
            log(f"{what}: {p.path}{tree_revision(p.path)}")
        log(f"data: {work}")
        bench = Bench(args, programs, work, services)
        for case in CASES:
            if case in cases:
                getattr(bench, case)()
        header += (f", at the end {os.getloadavg()[0]:.2f}; "
                   f"4 KiB flushed at the end in {fsync_latency(work) * 1000:.1f} ms")
        print_table(bench, header)
        log(f"\ntook {time.monotonic() - started:.0f} s")
        return 0
    except BenchError as e:
        log(f"bench: {e}")
        return 1
    except subprocess.CalledProcessError as e:
        log(f"bench: {' '.join(map(str, e.cmd))} failed (exit {e.returncode})")
        return 1
    except KeyboardInterrupt:
        log("bench: interrupted")
        return 130
    finally:
        # Ignore further signals while stopping what runs and deleting the data.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        services.stop_all()
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
