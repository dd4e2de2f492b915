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

The cases (--cases, in this order; --scale multiplies the counts and large sizes):

    small     sync of 2,000 files of 4 KiB into a fresh folder; peer curl -K LIST
    large     sync of one file of 1 GiB; peers curl -o F && sync F, curl -o F && sha256sum F
    latency   sync of 200 files of 4 KiB through bench/delay_proxy.py (50 ms round trip);
              peer curl -K LIST through the same proxy
    noop      sync of 10,000 installed files with nothing to do; peers find, rsync --dry-run
    publish   publish of 2 GiB in 2,000 files into a fresh store; peer cp -r BUILD STORE &&
              sync (the copy and flush a publish cannot avoid), for information openssl dgst
              and sha256sum over the same files
    patch     sync of a folder holding release 1 (one archive of 256 MiB, fixed pseudo-random
              bytes) to release 2: 8 insertions of 16 KiB, 8 overwrites of 64 KiB and 4
              deletions of 32 KiB spread over it (the same edits at every scale), both
              published into one store. Beside the time, the bytes nginx sent for the run
              (its access log's $bytes_sent: manifest, indexes, ranges and headers alike); the
              folder must then hold release 2 exactly. Peer zsync -i OLD -o OUT URL, its
              control file made by zsyncmake and served by the same nginx (its bytes: the
              control file and the ranges)
    resume    sync of 4 files of 64 MiB into an empty folder through a relay of the runner's
              own that passes on a total of an eighth of the bytes a second, killed
              (SIGKILL) once half of them were passed on, then run again unthrottled to the
              end; prints the bytes nginx sent for the rerun against the budget (the bytes
              of the files not in place at the kill plus 64 KiB for each of them) and, for
              information, against what was not on disk at all; peer, for information, curl
              -K LIST killed the same way and resumed with -C -
    memory    peak resident memory of sync of one file of 4 GiB (and of the publish above)
    launcher  the launcher players run, under Wine from the Windows tree (cmake --preset
              windows && cmake --build --preset windows): its default build
              (mirask-launcher.exe) and its fast build (mirask-launcher-fast.exe), each
              clicked through its window and timed from the click on Play to the game's
              start, through bench/delay_proxy.py (50 ms round trip); peer
              mirask-release.exe sync under Wine on the same store. First 200 files of 4 KiB
              into a fresh folder, with the requests nginx had and the connections the proxy
              accepted for each run; then the patch case's edits of a 32 MiB archive, from
              release 1 installed to release 2, with the bytes nginx sent for each run

It is never part of the tests and judges nothing: its exit status is 1 only when a command it
times failed (the figures would mean nothing), else 0. Run it as root on an otherwise idle
machine; it installs a missing peer (nginx, curl, rsync, zsync) with apt-get.
"""

import argparse
import filecmp
import hashlib
import os
import platform
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
MEMORY_GOAL = 32 * MIB
CASES = ["small", "large", "latency", "noop", "publish", "patch", "resume", "memory", "launcher"]

# Peers and the Debian packages that bring them.
PEERS = {"nginx": "nginx-light", "curl": "curl", "rsync": "rsync", "openssl": "openssl",
         "sha256sum": "coreutils", "find": "findutils", "sync": "coreutils", "cp": "coreutils",
         "zsync": "zsync", "zsyncmake": "zsync"}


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


def start_nginx(services, work, root, metered=()):
    """nginx serving `root`; the requests below each folder of `metered` are logged with the
    bytes sent for them, to nginx/NAME.log (the other cases log nothing)."""
    folder = work / "nginx"
    folder.mkdir()
    port = free_port()
    user = "user root;" if os.geteuid() == 0 else ""
    locations = "".join(f'        location /{name}/ {{ access_log "{folder}/{name}.log" sent; }}\n'
                        for name in metered)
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
    log_format sent '$bytes_sent $status "$request" "$http_range"';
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
{locations}    }}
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


class Served:
    """What nginx sent for the requests of one metered folder, headers included ($bytes_sent
    of its access log): every byte a command fetched, whatever it asked for."""

    def __init__(self, path):
        self.path = path

    def _size(self):
        try:
            return self.path.stat().st_size
        except FileNotFoundError:
            return 0

    def mark(self):
        """The log's end once nginx has written the lines of requests just ended (it logs a
        request as it finishes it, a cut one when it sees the cut)."""
        size, stable_since, start = self._size(), time.monotonic(), time.monotonic()
        while time.monotonic() - stable_since < 0.2 and time.monotonic() - start < 5:
            time.sleep(0.02)
            now = self._size()
            if now != size:
                size, stable_since = now, time.monotonic()
        return size

    def since(self, mark):
        """(bytes sent, requests) logged after `mark`, once settled."""
        end = self.mark()
        with open(self.path, "rb") as f:
            f.seek(mark)
            lines = f.read(end - mark).decode(errors="replace").splitlines()
        return sum(int(line.split(" ", 1)[0]) for line in lines), len(lines)


def metered(served, record, before=None, after=None):
    """Hooks that append (bytes, requests) nginx sent for a command's run to `record`."""
    start = []

    def metering_before():
        if before:
            before()
        start[:] = [served.mark()]

    def metering_after():
        record.append(served.since(start[0]))
        if after:
            after()
    return metering_before, metering_after


class Throttle:
    """A relay on 127.0.0.1 to nginx that passes the answers on at `rate` bytes a second for
    all its connections together (0: as fast as they come) and counts the bytes it passed on.
    It runs in the runner's threads, so that the rate changes between two runs and the count
    is read while a command runs."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.rate = 0
        self.delivered = 0
        self._lock = threading.Lock()
        self._due = 0.0
        self._sockets = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        except OSError:
            client.close()
            return
        with self._lock:
            self._sockets += [client, upstream]
        asking = threading.Thread(target=self._pump, args=(client, upstream, False), daemon=True)
        asking.start()
        self._pump(upstream, client, True)
        asking.join()
        with self._lock:
            self._sockets = [s for s in self._sockets if s not in (client, upstream)]
        client.close()
        upstream.close()

    def _pump(self, source, target, answers):
        try:
            while True:
                data = source.recv(16 * KIB if answers and self.rate else 256 * KIB)
                if not data:
                    break
                if answers and self.rate:
                    # One queue for all connections: each chunk waits for its share of time.
                    with self._lock:
                        self._due = max(self._due, time.monotonic()) + len(data) / self.rate
                        due = self._due
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                target.sendall(data)
                if answers:
                    with self._lock:
                        self.delivered += len(data)
        except OSError:
            pass
        finally:
            # Either side ending ends the connection, as it would without the relay.
            for s in (source, target):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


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


class LauncherRun(Command):
    """The launcher's window under Wine, clicked as a player would: timed from the click on Play
    to the game's start (the stand-in game's log appears); its start before and its exit after
    are not timed. `folder` holds the launcher and its launcher.cfg (made by `before`)."""

    def __init__(self, name, windows, folder, before=None, after=None):
        super().__init__(name, [], before=before, after=after)
        self.windows = windows
        self.folder = folder

    def wine(self, *argv):
        return [SOURCE / "cmake/wine-run", self.windows / "wine", *argv]

    def run(self, work):
        if self.before:
            self.before()
        os.sync()
        errors = work / "stderr.txt"
        game_log = self.folder / "stand-in.log"
        with open(errors, "wb") as err:
            launcher = subprocess.Popen(self.wine(self.folder / "mirask-launcher.exe"),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=err)
            try:
                driver = self.windows / "tests/driver.exe"
                subprocess.run(self.wine(driver, "wait-window", "20000"), check=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                start = time.perf_counter()
                subprocess.run(self.wine(driver, "click", "play"), check=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                while not game_log.exists():
                    if launcher.poll() is not None or time.perf_counter() - start > 600:
                        raise BenchError(f"{self.name}: the game was not started; the window "
                                         "said: " + subprocess.run(
                                             self.wine(driver, "state"), capture_output=True,
                                             text=True).stdout.strip())
                    time.sleep(0.01)
                elapsed = time.perf_counter() - start
                launcher.wait(60)
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
                raise BenchError(f"{self.name}: {e}") from None
            finally:
                if launcher.poll() is None:
                    launcher.kill()
                    launcher.wait()
        if launcher.returncode != 0:
            raise BenchError(f"{self.name}: the launcher exited {launcher.returncode}: "
                             f"{errors.read_text(errors='replace')[-2000:]}")
        self.times.append(elapsed)
        if self.after:
            self.after()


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


def goal_text(goal):
    return f"goal ≥ {goal:.2f}" if isinstance(goal, float) else f"goal: {goal}"


def report_case(title, ours, peers, goals=None):
    """`ours`: our command, one per program compared (new first); `goals`: one per peer."""
    log(f"\n== {title}")
    for c in ours + peers:
        runs = " ".join(human_time(t) for t in c.times)
        log(f"  {c.name:<44} median {human_time(c.median()):>9}   runs: {runs}")
    if len(ours) == 2:
        new, old = ours
        log(f"  old/new: {old.median() / new.median():.2f}"
            "  (the old build's time / the new one's; above 1 the new one is faster)")
    for i, peer in enumerate(peers):
        goal = f", {goal_text(goals[i])}" if goals else ""
        for c in ours:
            who = "ours" if len(ours) == 1 else c.name
            log(f"  speed of {who} / {peer.name}: {peer.median() / c.median():.2f}"
                f"  (the peer's time / ours; above 1 ours is faster{goal})")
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
        metered = ("patch", "resume", "launcher", "launcher-patch")
        self.port = start_nginx(services, work, self.stores, metered)
        self.served = {name: Served(work / "nginx" / f"{name}.log") for name in metered}
        self.rows = []         # (case, ours, our times (one per build), peer, peer time, goal)
        # (case, command, measure, its value (one per build), goal: at most, must: at most)
        self.byte_rows = []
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
        report_case(title, ours, peers, [0.8])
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
        report_case(title, ours, peers, [1.0, 1.5])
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
        report_case(title, ours, peers, goals)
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

    def windows_tree(self, case):
        """The Windows tree's folder with its prefix started, or None (noted) when the programs
        the case runs are not built there."""
        windows = SOURCE / "build/windows"
        needed = ["launcher/mirask-launcher.exe", "launcher/mirask-launcher-fast.exe",
                  "release/mirask-release.exe", "tests/driver.exe", "tests/stand_in_game.exe"]
        missing = [n for n in needed if not (windows / n).exists()]
        if missing or not shutil.which("wine"):
            note = (f"{case}: skipped: {', '.join(missing) or 'wine'} missing (cmake --preset "
                    "windows && cmake --build --preset windows)")
            self.notes.append(note)
            log(note)
            return None
        wine_run, prefix = SOURCE / "cmake/wine-run", windows / "wine"
        self.services.at_exit.append(lambda: subprocess.run(
            [wine_run, prefix, "--stop"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        subprocess.run([wine_run, prefix, "--start"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return windows

    def launcher(self):
        windows = self.windows_tree("launcher")
        if not windows:
            return
        stand_in = windows / "tests/stand_in_game.exe"
        count_file = self.work / "launcher-proxy.connections"
        proxy, proxy_port = start_proxy(self.services, self.work, self.port, count_file)
        try:
            self.launcher_small(windows, stand_in, proxy_port, count_file)
            self.launcher_patch(windows, stand_in, proxy_port)
        finally:
            self.services.stop(proxy)

    def launcher_commands(self, windows, case, base, start, check):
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
            folder = self.work / f"{case}-{exe}"
            commands.append(LauncherRun(f"{exe} ({name})", windows, folder,
                                        before=fresh_copy(folder, exe),
                                        after=checked_then_removed(folder)))
        folder = self.work / f"{case}-sync"
        commands.append(Command(
            "mirask-release.exe sync under Wine",
            [SOURCE / "cmake/wine-run", windows / "wine", windows / "release/mirask-release.exe",
             "sync", base, f"Z:{folder}"],
            before=fresh_copy(folder), after=checked_then_removed(folder)))
        return commands

    @staticmethod
    def same_files(tree):
        def check(folder):
            for rel in files_below(tree):
                if not filecmp.cmp(folder / rel, tree / rel, shallow=False):
                    raise BenchError(f"{folder / rel} differs from the release after the run")
        return check

    def launcher_small(self, windows, stand_in, proxy_port, count_file):
        count, size = self.scaled(200, 5), 4 * KIB
        tree = self.work / "launcher-tree"
        self.data.tree(tree, count, size, "launcher")
        shutil.copy(stand_in, tree / "mirask.exe")
        store = self.stores / "launcher"
        self.data.publish(tree, store)
        base = f"http://127.0.0.1:{proxy_port}/launcher/"
        fast, default, sync = self.launcher_commands(windows, "launcher", base, None,
                                                     self.same_files(tree))
        commands = [fast, default, sync]
        served = {c.name: [] for c in commands}
        opened = {c.name: [] for c in commands}
        for c in commands:
            c.before, c.after = metered(self.served["launcher"], served[c.name], c.before,
                                        c.after)
            c.before, c.after = counted(count_file, opened[c.name], c.before, c.after)
        alternate(self.work, commands, self.args.runs)
        title = (f"launcher: {count:,} files of {human_bytes(size)} and the game, 50 ms round "
                 "trip, under Wine (click to game start)")
        goals = [4.0, 1 / 1.5]
        report_case(title, [fast], [default, sync], goals)
        for c in commands:
            log(f"  {c.name}: " + ", ".join(f"{r} requests, {n} connections"
                                            for (_, r), n in zip(served[c.name], opened[c.name]))
                + " per run")
        if len(self.programs) == 1:
            self.add_rows(title, [fast], [default, sync], goals)
        else:
            self.notes.append("launcher: the Windows tree's programs are timed once, not per "
                              "build; see its section above")
        shutil.rmtree(tree)
        shutil.rmtree(store)

    def launcher_patch(self, windows, stand_in, proxy_port):
        size = self.scaled(32 * MIB, 8 * MIB)
        rel = "data/archive.pak"
        old_tree, new_tree = self.work / "launcher-patch-1", self.work / "launcher-patch-2"
        random_file(old_tree / rel, size, seed=1)
        added = write_patched(old_tree / rel, new_tree / rel, size, seed=2)
        for tree in (old_tree, new_tree):
            shutil.copy(stand_in, tree / "mirask.exe")
        store = self.stores / "launcher-patch"
        self.data.publish(old_tree, store)
        # Release 1 installed: its files and the record the run keeps, the manifest's text.
        start = self.work / "launcher-patch-installed"
        shutil.copytree(old_tree, start)
        shutil.copyfile(store / "manifest.txt", start / "launcher-manifest.txt")
        self.data.publish(new_tree, store, version=2)
        base = f"http://127.0.0.1:{proxy_port}/launcher-patch/"
        fast, default, sync = self.launcher_commands(windows, "launcher-patch", base, start,
                                                     self.same_files(new_tree))
        commands = [fast, default, sync]
        fetched = {c.name: [] for c in commands}
        for c in commands:
            c.before, c.after = metered(self.served["launcher-patch"], fetched[c.name],
                                        c.before, c.after)
        alternate(self.work, commands, self.args.runs)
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
        if len(self.programs) == 1:
            self.byte_rows.append((title, fast.what, "bytes nginx sent, fast build / sync's",
                                   [ratios[0]], 1.1, None))
            self.byte_rows.append((title, default.what, "bytes nginx sent, default build / "
                                   "sync's", [ratios[1]], None, None))
        for path in (old_tree, new_tree, start, store):
            shutil.rmtree(path)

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
        report_case(title, ours, peers, [1 / 1.5, 1 / 0.7])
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
        copy = self.work / "publish-copy"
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
        alternate(self.work, ours + peers, self.args.runs)
        title = f"publish: {human_bytes(count * size)} in {count:,} files"
        report_case(title, ours, peers, goals)
        self.add_rows(title, ours, peers, goals)
        peaks = [max(c.peak_kib) * KIB for c in ours]
        self.memory_rows.append((f"publish of {human_bytes(count * size)} in {count:,} files",
                                 "publish", peaks))
        shutil.rmtree(tree)

    def patch(self):
        size = self.scaled(256 * MIB, 8 * MIB)
        rel = "data/archive.pak"
        old_tree, new_tree = self.work / "patch-1", self.work / "patch-2"
        random_file(old_tree / rel, size, seed=1)
        added = write_patched(old_tree / rel, new_tree / rel, size, seed=2)
        store = self.stores / "patch"
        base = f"http://127.0.0.1:{self.port}/patch/"
        self.data.publish(old_tree, store)
        # Release 1 installed by each build itself (each finds the record it keeps), the
        # starting point copied before each of its runs.
        installed = [p.folder(self.work, "patch-installed") for p in self.programs]
        for program, folder in zip(self.programs, installed):
            subprocess.run(program.sync_argv(base, folder), check=True, stdout=subprocess.DEVNULL)
        self.data.publish(new_tree, store, version=2)
        (_, sha, _), = Data.manifest(store)
        subprocess.run(["zsyncmake", "-o", store / "archive.pak.zsync", "-u", f"files/{sha}",
                        new_tree / rel], check=True, cwd=self.work, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        control = (store / "archive.pak.zsync").stat().st_size

        def make(program):
            start = program.folder(self.work, "patch-installed")
            folder = program.folder(self.work, "patch-sync")

            def prepare():
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(start, folder)
            return Command(f"{program.sync_name} (release 1 to 2)",
                           program.sync_argv(base, folder), before=prepare,
                           after=exact(folder, new_tree, self.notes, removed(folder)))
        ours = self.ours(make)
        peer_dir = self.work / "patch-zsync"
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
            c.before, c.after = metered(self.served["patch"], fetched[c.name], c.before, c.after)
        alternate(self.work, commands, self.args.runs)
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
        self.add_rows(title, ours, peers, goals)
        self.byte_rows.append((title, ours[0].what, "bytes nginx sent, ours / zsync's", ratios,
                               1.0, 1.5))
        for path in (old_tree, new_tree, peer_dir, *installed, store):
            shutil.rmtree(path)

    def resume(self):
        count, size = 4, self.scaled(64 * MIB, MIB)
        tree = self.work / "resume-tree"
        for i in range(count):
            random_file(tree / f"data/{i}.pak", size, seed=10 + i)
        store = self.stores / "resume"
        self.data.publish(tree, store)
        shutil.rmtree(tree)
        files = Data.manifest(store)
        total = sum(size for _, _, size in files)
        throttle = Throttle(self.port)
        self.services.at_exit.append(throttle.stop)
        # About 4 s to the kill; the rerun goes through the same relay unthrottled.
        rate = max(MIB, total // 8)
        base = f"http://127.0.0.1:{throttle.port}/resume/"
        config = self.work / "resume.curl"
        curl_config(config, base, files)
        curl = ["curl", "-sS", "--fail", "-K", config]
        peer_dir = self.work / "resume-curl"
        runners = [(f"{p.sync_name}" + (f" [{p.label}]" if p.label else ""),
                    p.folder(self.work, "resume-sync"), None,
                    p.sync_argv(base, p.folder(self.work, "resume-sync")),
                    p.sync_argv(base, p.folder(self.work, "resume-sync")))
                   for p in self.programs]
        runners.append(("curl -C - -K LIST", peer_dir, peer_dir, curl, curl[:3] + ["-C", "-"]
                        + curl[3:]))
        results = {name: [] for name, *_ in runners}
        title = (f"resume: {count} files of {human_bytes(size)}, killed at about half "
                 f"(throttled to {human_bytes(rate)}/s), then run again")
        log(f"\n== {title}")
        try:
            for round_ in range(self.args.runs):
                for name, folder, cwd, first, again in (runners if round_ % 2 == 0
                                                        else reversed(runners)):
                    result = self.interrupted(throttle, rate, files, folder, cwd, first, again)
                    results[name].append(result)
                    log(f"  {name}: killed after {human_time(result['killed_after'])}, "
                        f"{human_bytes(result['passed'])} passed on; {result['placed']} of "
                        f"{count} files in place, {human_bytes(result['partial'])} more on "
                        f"disk; the rerun fetched {human_bytes(result['sent'])} in "
                        f"{result['requests']} requests, {human_time(result['rerun'])}; "
                        f"budget {human_bytes(result['budget'])}")
        finally:
            throttle.stop()
        for name, *_ in runners:
            budget = statistics.median(r["sent"] / r["budget"] for r in results[name])
            strict = statistics.median(r["sent"] / r["strict"] for r in results[name])
            rerun = statistics.median(r["rerun"] for r in results[name])
            goal = "goal ≤ 1.00" if name != "curl -C - -K LIST" else "information"
            log(f"  {name}: rerun bytes / budget: {budget:.2f} ({goal}); rerun bytes / (bytes "
                f"not on disk at the kill + 64 KiB a file in flight): {strict:.2f} "
                f"(information); rerun median {human_time(rerun)}")
        log("  budget: the bytes of the files not in place at the kill, plus 64 KiB for each "
            "of them (nginx's bytes sent, headers included)")
        # Table rows: our builds' values side by side, then the peer's.
        groups = [(self.programs[0].sync_name, [name for name, *_ in runners[:-1]], 1.0),
                  (runners[-1][0], [runners[-1][0]], None)]
        for command, names, aim in groups:
            for measure, key, goal in (("rerun bytes / budget", "budget", aim),
                                       ("rerun bytes / (not on disk + 64 KiB a file)", "strict",
                                        None)):
                values = [statistics.median(r["sent"] / r[key] for r in results[n])
                          for n in names]
                self.byte_rows.append((title, command, measure, values, goal, None))
        shutil.rmtree(store)

    def interrupted(self, throttle, rate, files, folder, cwd, first, again):
        """One run of `first` into an empty `folder` through the throttle, killed once about
        half the bytes were passed on, then `again` unthrottled to the end: what was in place
        at the kill and what nginx sent for the rerun."""
        total = sum(size for _, _, size in files)
        fresh(folder)()
        os.sync()
        throttle.rate = rate
        start = throttle.delivered
        errors = self.work / "stderr.txt"
        with open(errors, "wb") as err:
            began = time.perf_counter()
            process = subprocess.Popen([str(a) for a in first], cwd=cwd, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
            try:
                while process.poll() is None and throttle.delivered - start < total // 2:
                    time.sleep(0.005)
            finally:
                process.kill()
                process.wait()
        killed_after = time.perf_counter() - began
        if process.returncode != -signal.SIGKILL:
            raise BenchError(f"{first[0]} ended before half was passed on (exit "
                             f"{process.returncode}): {errors.read_text(errors='replace')[-2000:]}")
        passed = throttle.delivered - start
        throttle.rate = 0
        expected = {rel: (sha, size) for rel, sha, size in files}
        in_place = placed = partial = 0
        for rel in files_below(folder):
            path = folder / rel
            st = path.stat()
            if rel in expected and st.st_size == expected[rel][1] and \
                    sha256_file(path) == expected[rel][0]:
                in_place += st.st_size
                placed += 1
            else:
                # Blocks written, not a size set ahead.
                partial += min(st.st_size, st.st_blocks * 512)
        in_flight = len(files) - placed
        os.sync()
        served = self.served["resume"]
        mark = served.mark()
        with open(errors, "wb") as err:
            began = time.perf_counter()
            status = subprocess.run([str(a) for a in again], cwd=cwd, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err).returncode
            rerun = time.perf_counter() - began
        if status != 0:
            raise BenchError(f"the rerun {' '.join(map(str, again))} failed (exit {status}): "
                             f"{errors.read_text(errors='replace')[-2000:]}")
        sent, requests = served.since(mark)
        for rel, sha, size in files:
            path = folder / rel
            if not path.is_file() or sha256_file(path) != sha:
                raise BenchError(f"{path} is not the release's file after the rerun")
        shutil.rmtree(folder)
        allowance = 64 * KIB * in_flight
        return {"killed_after": killed_after, "passed": passed, "placed": placed,
                "partial": partial, "sent": sent, "requests": requests, "rerun": rerun,
                "budget": total - in_place + allowance,
                "strict": max(0, total - in_place - partial) + allowance}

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
    print_byte_table(bench)
    for note in bench.notes:
        log(f"\nnote: {note}")


def print_byte_table(bench):
    if not bench.byte_rows:
        return
    two = len(bench.programs) == 2
    log("\nbytes: what nginx sent for the command's requests, headers included "
        "(below 1: ours fetched less)\n")
    log("| case | command | measure | " + ("new | old" if two else "value") + " | goal | met |")
    log("|---|---|---|---|---|---|" + ("---|" if two else ""))
    last = None
    for case, command, measure, values, goal, limit in bench.byte_rows:
        shown = " | ".join(f"{v:.2f}" for v in values) + (" | " if two and len(values) == 1
                                                          else "")
        if goal is None:
            aim, met = "information", ""
        else:
            aim = f"≤ {goal:.2f}" + (f" (at most {limit:.2f})" if limit else "")
            met = ("yes" if values[0] <= goal
                   else "no, within the limit" if limit and values[0] <= limit else "no")
        log(f"| {case if case != last else ''} | `{command}` | {measure} | {shown} | {aim} "
            f"| {met} |")
        last = case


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
