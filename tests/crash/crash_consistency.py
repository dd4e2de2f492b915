#!/usr/bin/env python3
"""Crash consistency of the update run: `mirask-release sync` killed with SIGKILL at many moments.

After every kill: each file of the releases is byte-identical to its old or its new content, no
other file appeared, and the local record never claims a content that differs from the file on
disk (an entry marked unknown, or a claimed file that is absent, is allowed: the next run fetches
it again). Then a second sync, against the same release or against a third one, must leave the
folder exactly equal to that release.

Five sets of releases: "sizes", files of many sizes changed in place (the third release drops
some of the changed paths); "deltas", large files that the store's chunk indexes let sync build
from installed ones (changed in place, renamed, turned into a folder) and a download large
enough to be resumed; and "lockouts", the changes that once locked players out: a new
file whose temporary name is an old folder, a recorded file named like a new file's temporary
file, renames by letter case of a file and of a folder, a file that becomes a folder and the
reverse; its third release puts folders where the second's downloads leave their temporary files,
turns new folders into files, drops renamed paths and brings the recorded temporary name back;
"patches", rebuilt programs that only binary patches bring cheaply, in stores that hold the
releases before their own, so publish writes patches and sync applies them; and "signed", small releases in stores with a trust document and signatures, which sync checks
as a launcher built with a root key does, so launcher-trust.txt is written on the way (it must
hold the old or the new release, whole), and publish signs before it names the release; and
"rerun", a first install of 60 small files and the game, killed once 32 are in place, then run
again: it must fetch exactly the contents that are neither in place nor downloaded whole beside
their paths.

publish (the second release over a store of the first: contents, indexes, the binary patches
between them and the release's patch list) and prune (of a store of all three releases, to the
last one) are killed the same way at each rename, flush and deletion. After each kill the store
must be one that `verify --deep` accepts: every manifest text whole and its contents there, every
patch whole and naming the two contents of its name, every patch list readable and offering
patches that are there with the listed size, or gone with their old content as prune leaves them.

The sync runs with its default of several downloads at once, flushing the file system once per
batch of moves and each folder once after them. Kill points: random moments spread over a whole
run, and chosen ones that random kills rarely hit, taken with strace's fault injection: on
entering each rename (a verified file or the record fully written, not yet moved: between the
moves of a batch) and each fsync or syncfs (before a batch is moved, and after the moves, before
their folders are synced and the record is written). The run after a kill halfway is killed at
each of its own such points too, both to the release the kill stopped (files found in place, whole
downloads moved in) and back to the first (its files found in place, the second's downloads
beside them deleted). Each next run to the release a killed run was fetching fetches nothing that
is in place or downloaded whole beside its path (requests counted at the test server).

What this shows and what it does not: SIGKILL stops the process but keeps the page cache, so it
proves the ordering of the run's steps (verify, then move; record marked before files change;
record moved over whole), not what a power cut leaves; that rests on each content being flushed
(on its own, or by the syncfs of its batch) before its move (a file found in place, by the run
that moved it there), and each folder after the moves and before the record.

    crash_consistency.py --tool MIRASK_RELEASE --server-dir DIR [--random-kills N] [--seconds S]
                         [--sets sizes,lockouts,deltas,signed,rerun]
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib
from pathlib import Path

UNKNOWN = "0" * 64
TRUST_STATE = "launcher-trust.txt"
# Where the chosen kills land: on entering each rename, each flush and each deletion.
KILL_POINTS = ("rename,renameat,renameat2", "fsync,fdatasync,syncfs", "unlink,unlinkat,rmdir")
RECORD = "launcher-manifest.txt"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_release(root, files):
    root.mkdir(parents=True)
    for path, data in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    return root


PATCH_MAGIC = b"MXPATCH\0"


def inflated(stream):
    """The bytes of one whole zlib stream, nothing after it; None when it is not one."""
    if not stream:
        return b""
    inflater = zlib.decompressobj()
    try:
        data = inflater.decompress(stream)
    except zlib.error:
        return None
    return data if inflater.eof and not inflater.unused_data else None


def patch_problem(data, name):
    """Why `data` is not a whole patch (patch/patch_format.h) between the two contents that
    `name`, OLD-NEW, names; None when it is one. Each block's streams are inflated and held to
    its control entries, not applied: verify --deep applies them."""
    if len(data) < 92 or data[:8] != PATCH_MAGIC or int.from_bytes(data[8:12], "little") != 1:
        return "no patch header"
    new_size = int.from_bytes(data[20:28], "little")
    if f"{data[28:60].hex()}-{data[60:92].hex()}" != name:
        return "its header names other contents"
    at, made = 92, 0
    while made < new_size:
        if len(data) < at + 20:
            return f"cut short after {made} of {new_size} bytes"
        output, control_size, *sizes = (int.from_bytes(data[at + i:at + i + 4], "little")
                                        for i in range(0, 20, 4))
        at += 20
        streams = []
        for size in sizes:
            streams.append(inflated(data[at:at + size]) if at + size <= len(data) else None)
            at += size
        control, diff, extra = streams
        if control is None or diff is None or extra is None or len(control) != control_size:
            return f"a block after {made} bytes does not inflate whole"
        entries = [(int.from_bytes(control[i + 8:i + 12], "little"),
                    int.from_bytes(control[i + 12:i + 16], "little"))
                   for i in range(0, len(control), 16)]
        adds, extras = sum(e[0] for e in entries), sum(e[1] for e in entries)
        if len(diff) != adds or len(extra) != extras or adds + extras != output:
            return f"a block after {made} bytes does not add up"
        made += output
    return None if at == len(data) and made == new_size else "its blocks do not end it"


def parse_patch_list(text):
    """(old, new, size) of each offer; None when `text` is not a patch list."""
    lines = text.split("\n")
    if lines[0] != "patches 1" or lines[-1] != "":
        return None
    offers = []
    for line in lines[1:-1]:
        parts = line.split(" ")
        if len(parts) != 3 or len(parts[0]) != 64 or len(parts[1]) != 64 or not parts[2].isdigit():
            return None
        offers.append((parts[0], parts[1], int(parts[2])))
    return offers


def parse_record(text):
    """path -> digest of a record; None when the text is not a valid manifest."""
    entries = {}
    version_seen = False
    for line in text.split("\n"):
        line = line[:-1] if line.endswith("\r") else line
        if not line:
            continue
        if line.startswith("version "):
            version_seen = True
        elif line.startswith("file "):
            _, digest, _, path = line.split(" ", 3)
            entries[path] = digest
        else:
            return None
    return entries if version_seen else None


def lockout_releases(blob):
    old = {
        "maps/m1.part/f.bin": blob(1000),
        "x.part": blob(300000),
        "Data.txt": blob(2000),
        "Maps2/a.bin": blob(3000),
        "docs": blob(100),
        "logs/a.txt": blob(10),
        "logs/b/c.txt": blob(20),
        "big.bin": blob(3 * 1024 * 1024),
    }
    new = {
        "maps/m1": blob(200000),
        "x": blob(600000),
        "data.txt": blob(2000),
        "maps2/a.bin": blob(3000),
        "docs/readme.txt": blob(400),
        "logs": blob(30),
        "big.bin": blob(3 * 1024 * 1024),
        "snd": blob(500000),
        "Notes/README.txt": blob(70000),
    }
    third = {
        "snd.part/a.ogg": blob(5000),
        "Notes": blob(60),
        "x.part": old["x.part"],
        "maps": blob(70),
        "maps2": blob(80),
        "docs": blob(90),
        "logs": new["logs"],
        "big.bin": new["big.bin"],
    }
    return old, new, third


def sizes_releases(blob):
    sizes = [0, 1, 1000, 65536, 65537, 300000, 3 * 1024 * 1024, 6 * 1024 * 1024]
    old = {f"data/file{i}.bin": blob(size) for i, size in enumerate(sizes)}
    old["removed/gone.txt"] = b"gone in the new release"
    old["same.txt"] = b"unchanged"
    new = {path: data for path, data in old.items() if not path.startswith("removed/")}
    for path in ["data/file2.bin", "data/file5.bin", "data/file6.bin", "data/file7.bin"]:
        new[path] = blob(len(old[path]))  # changed, same size: the case sizes cannot catch
    new["data/file3.bin"] = blob(70000)
    new["added/new.bin"] = blob(2 * 1024 * 1024)
    third = {path: data for path, data in new.items()
             if path not in ("data/file5.bin", "data/file7.bin", "added/new.bin")}
    return old, new, third


def edited(data, seed):
    """`data` with an insertion, an overwrite and a deletion: most chunks stay."""
    rng = random.Random(seed)
    third = len(data) // 3
    out = bytearray(data)
    out[2 * third:2 * third + 40000] = rng.randbytes(40000)
    del out[third + 5000:third + 25000]
    out[third:third] = rng.randbytes(30000)
    return bytes(out)


def relinked(program, shift):
    """A rebuilt program: a word in every 64 bytes moved by `shift`, which chunks cannot match
    and a binary patch can (publish makes one)."""
    out = bytearray(program)
    for at in range(0, len(out) - 3, 64):
        word = (int.from_bytes(out[at:at + 4], "little") + shift) % (1 << 32)
        out[at:at + 4] = word.to_bytes(4, "little")
    return bytes(out)


def delta_releases(blob):
    """Large files built from the chunks of installed ones: changed in place, renamed and
    changed, turned into a folder holding the changed file; a download of 8 MiB or more; and a
    program rebuilt at each release, which the store's binary patches serve."""
    archive, moved, turned = blob(9 * 1024 * 1024), blob(2 * 1024 * 1024), blob(1536 * 1024)
    program = blob(1024 * 1024)
    old = {"pak/archive.pak": archive, "old/moved.pak": moved, "data": turned,
           "small.txt": blob(100), "bin/game.exe": program}
    new = {"pak/archive.pak": edited(archive, 1), "new/moved.pak": edited(moved, 2),
           "data/inner.pak": edited(turned, 3), "small.txt": blob(120),
           "bin/game.exe": relinked(program, 0x1000)}
    third = {"pak/archive.pak": edited(new["pak/archive.pak"], 4), "data": turned,
             "old/moved.pak": moved, "bin/game.exe": relinked(program, 0x3000)}
    return old, new, third


def relinked(data, shift):
    """`data` as a rebuilt program: the same code with its addresses shifted, every chunk changed."""
    out = bytearray(data)
    for at in range(0, len(out) - 4, 64):
        word = int.from_bytes(out[at:at + 4], "little")
        out[at:at + 4] = ((word + shift) & 0xFFFFFFFF).to_bytes(4, "little")
    return bytes(out)


def patch_releases(blob):
    """Rebuilt programs that chunks cannot match: each store holds the releases before its own, so
    publish writes patches from them and sync applies them."""
    game, library = blob(3 * 1024 * 1024), blob(400 * 1024)
    old = {"mirask.exe": game, "bin/library.dll": library, "small.txt": blob(100)}
    new = {"mirask.exe": relinked(game, 0x1000), "bin/library.dll": relinked(library, 0x40),
           "small.txt": blob(120)}
    third = {"mirask.exe": relinked(new["mirask.exe"], 0x2000), "bin/library.dll": library}
    return old, new, third


def signed_releases(blob):
    """Small releases in signed stores: sync checks them as a launcher built with a root key
    does, and records what it took in launcher-trust.txt."""
    old = {"mirask.exe": blob(3000), "data/a.pak": blob(70000), "data/b.pak": blob(5000)}
    new = {"mirask.exe": blob(3100), "data/a.pak": old["data/a.pak"], "data/c.pak": blob(9000)}
    third = {"mirask.exe": blob(3200), "data/c.pak": blob(100)}
    return old, new, third


def rerun_releases(blob):
    """A first install of many small files and the game, which sorts after them: a kill leaves
    some in place under a record that vouches for none of them yet."""
    old = {"mirask.exe": blob(3000)}
    new = {f"data/{i:03d}.dat": blob(20000 + i) for i in range(60)}
    new["mirask.exe"] = blob(3000)  # the size of the old one: hashed, then fetched
    third = {path: data for path, data in new.items() if not path.endswith("7.dat")}
    return old, new, third


RELEASE_SETS = {"sizes": sizes_releases, "lockouts": lockout_releases, "deltas": delta_releases,
                "signed": signed_releases, "rerun": rerun_releases, "patches": patch_releases}


class Test:
    def __init__(self, args, name, work):
        self.tool = args.tool
        self.name = name
        server_dir = Path(args.server_dir)
        ports = dict(line.split("=") for line in (server_dir / "ports").read_text().split())
        self.work = work
        self.server = f"http://127.0.0.1:{ports['http']}/"
        self.url = f"{self.server}www/{work.name}/"
        rng = random.Random(7)

        def blob(size):
            return rng.randbytes(size)

        old, new, third = RELEASE_SETS[name](blob)
        self.releases = {"old": old, "new": new, "third": third}
        # The signed set: key.pem is the root key and signs each store's releases itself, and
        # trust.txt is there too, so the check reads all three texts.
        self.key_options = []
        self.sign_options = []
        if name == "signed":
            key = self.work / "key.pem"
            public = self.run_tool("keygen", str(key)).stdout.strip()
            self.key_options = ["--key", public]
            self.sign_options = ["--sign", str(key)]
        order = ["old", "new", "third"]
        for version, release in enumerate(order, start=1):
            build = make_release(self.work / f"build-{release}", self.releases[release])
            store = self.work / release
            if self.sign_options:
                store.mkdir()
                self.run_tool("trust", str(store), "--root", self.sign_options[1], "--allow",
                              self.key_options[1])
            # The patches set: each store holds the releases before its own first.
            earlier = order[:version - 1] if name == "patches" else []
            for before, built in enumerate(earlier, start=1):
                self.run_tool("publish", str(self.work / f"build-{built}"), str(store),
                              "--version", str(before))
            self.run_tool("publish", str(build), str(store), "--version", str(version),
                          *self.sign_options)
        self.allowed = {}
        for release in ("old", "new"):
            for path, data in self.releases[release].items():
                self.allowed.setdefault(path, set()).add(data)

        self.base = self.work / "installed-old"
        self.run_tool("sync", self.url + "old/", str(self.base), *self.key_options)
        self.check_equals(self.base, "old")

    def run_tool(self, *arguments, expect=0):
        result = subprocess.run([self.tool, *arguments], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=300)
        if result.returncode != expect:
            raise AssertionError(f"{' '.join(arguments)} exited {result.returncode}: "
                                 f"{result.stdout}{result.stderr}")
        return result

    def run_uninterrupted(self, command):
        result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                timeout=300)
        assert result.returncode == 0, \
            f"a sync that nothing stopped exited {result.returncode}: {result.stdout}{result.stderr}"

    def fresh_folder(self, tag):
        folder = self.work / f"run-{tag}"
        shutil.copytree(self.base, folder)
        return folder

    def sync_command(self, folder):
        return [self.tool, "sync", self.url + "new/", str(folder), *self.key_options]

    def check_after_kill(self, folder, what):
        for path in folder.rglob("*"):
            if not path.is_file():
                continue
            relative = path.relative_to(folder).as_posix()
            if relative.endswith(".part") or relative == RECORD:
                continue
            if relative == TRUST_STATE and self.key_options:
                assert path.read_text() in {self.trust_state(n) for n in ("old", "new")}, \
                    f"{what}: {TRUST_STATE} is neither release's"
                continue
            assert relative in self.allowed, f"{what}: stray file {relative}"
            assert path.read_bytes() in self.allowed[relative], \
                f"{what}: {relative} is neither its old nor its new content"
        record = folder / RECORD
        entries = parse_record(record.read_text()) if record.exists() else {}
        assert entries is not None, f"{what}: the record does not parse"
        for path, digest in entries.items():
            local = folder / path
            if digest == UNKNOWN or not local.exists():
                continue
            assert sha256(local.read_bytes()) == digest, \
                f"{what}: the record claims a content for {path} that the disk does not hold"

    def trust_state(self, name):
        """What launcher-trust.txt holds once sync took release `name`."""
        version = ["old", "new", "third"].index(name) + 1
        manifest = sha256((self.work / name / "manifest.txt").read_bytes())
        return (f"mirask-launcher-trust 2\nepoch 0\nversion {version}\nmanifest {manifest}\n"
                "requires trust.txt\n")

    def check_equals(self, folder, name):
        expected = self.releases[name]
        own = {RECORD, TRUST_STATE} if self.key_options else {RECORD}
        found = {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()}
        assert found == set(expected) | own, \
            f"{name}: folder holds {sorted(found - set(expected) - own)} beyond, " \
            f"misses {sorted(set(expected) - found)}"
        if self.key_options:
            assert (folder / TRUST_STATE).read_text() == self.trust_state(name), \
                f"{name}: {TRUST_STATE} does not hold the release taken"
        for path, data in expected.items():
            assert (folder / path).read_bytes() == data, f"{name}: {path} differs"
        assert (folder / RECORD).read_bytes() == (self.work / name / "manifest.txt").read_bytes(), \
            f"{name}: the record differs from the release's manifest"

    def missing_contents(self, folder, name):
        """The contents of release `name` that neither their path nor their download beside it
        (PATH.part) holds whole in `folder`: what a run to it must fetch."""
        def holds(path, data):
            return any(p.is_file() and p.read_bytes() == data
                       for p in (folder / path, folder / (path + ".part")))
        return {sha256(data) for path, data in self.releases[name].items() if not holds(path, data)}

    def content_requests(self, name):
        """digest -> requests the test server has had for files/<digest> of the store `name`."""
        prefix = f"/www/{self.work.name}/{name}/files/"
        with urllib.request.urlopen(f"{self.server}_counts{prefix}") as answer:
            lines = answer.read().decode().split()
        return {path[len(prefix):]: int(n) for path, n in zip(lines[::2], lines[1::2])}

    def sync_counting(self, folder, name):
        """Syncs `folder` to release `name`; the contents that run fetched, and those it had to."""
        missing = self.missing_contents(folder, name)
        before = self.content_requests(name)
        self.run_tool("sync", self.url + name + "/", str(folder), *self.key_options)
        after = self.content_requests(name)
        return {d for d, n in after.items() if n > before.get(d, 0)}, missing

    def recover(self, folder, index, what, killed="new"):
        """The next sync, to the release the killed one was fetching or to the third one: when
        it is the same release, it fetches only what the kill left missing."""
        target = "new" if index % 2 == 0 else "third"
        fetched, missing = self.sync_counting(folder, target)
        self.check_equals(folder, target)
        if target == killed:
            assert fetched <= missing, \
                f"{what}: the next run fetched {len(fetched - missing)} contents in place"
        shutil.rmtree(folder)

    def full_run_seconds(self):
        folder = self.fresh_folder("timing")
        start = time.monotonic()
        self.run_uninterrupted(self.sync_command(folder))
        took = time.monotonic() - start
        self.check_equals(folder, "new")
        shutil.rmtree(folder)
        return took

    def random_kills(self, count, seconds):
        span = self.full_run_seconds()
        deadline = time.monotonic() + seconds
        rng = random.Random(11)
        done = 0
        while done < count and time.monotonic() < deadline:
            folder = self.fresh_folder(f"random-{done}")
            delay = rng.uniform(0, span * 1.1)
            process = subprocess.Popen(self.sync_command(folder), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            time.sleep(delay)
            process.send_signal(signal.SIGKILL)
            process.wait()
            what = f"random kill {done} after {delay * 1000:.0f} ms"
            self.check_after_kill(folder, what)
            self.recover(folder, done, what)
            done += 1
        return done, span

    def syscall_count(self, syscalls, fresh, command):
        """How many times `command(folder)` enters one of `syscalls`, on a fresh folder."""
        folder = fresh("count")
        log = self.work / "strace.log"
        self.run_uninterrupted(["strace", "-f", "-qq", "-o", str(log), "-e", f"trace={syscalls}",
                                *command(folder)])
        shutil.rmtree(folder)
        return sum(1 for line in log.read_text().splitlines() if "(" in line and "resumed" not in line)

    def kill_at_every(self, fresh, command, check, recover):
        """Runs `command(folder)` on a fresh folder killed on entering each rename, flush and
        deletion in turn; checks and recovers the folder after each kill."""
        done = 0
        for syscalls in KILL_POINTS:
            for when in range(1, self.syscall_count(syscalls, fresh, command) + 1):
                folder = fresh(f"chosen-{done}")
                subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                f"inject={syscalls}:signal=KILL:when={when}", *command(folder)],
                               capture_output=True)
                what = f"kill on entering {syscalls.split(',')[0]} #{when}"
                check(folder, what)
                recover(folder, done, what)
                done += 1
        return done

    def chosen_kills(self):
        return self.kill_at_every(self.fresh_folder, self.sync_command, self.check_after_kill,
                                  self.recover)

    def killed_at_rename(self, tag, when, rate=None):
        """A fresh folder whose sync to the second release was killed on entering rename
        `when`: the record's marking is the first, each file's move one more. With `rate`, the
        server sends each content at that many bytes a second."""
        folder = self.fresh_folder(tag)
        command = self.sync_command(folder)
        if rate:
            command[2] = f"{self.server}www-drip/{rate}/new%2Ffiles%2F/{self.work.name}/new/"
        subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                        f"inject={KILL_POINTS[0]}:signal=KILL:when={when}", *command],
                       capture_output=True)
        self.check_after_kill(folder, f"kill on entering rename #{when}")
        return folder

    def rerun_kills(self):
        """The run after a kill halfway, itself killed at each rename, flush and deletion: to
        the release the kill stopped (files found in place, whole downloads moved in) and, where
        it may, back to the first (its files found in place, the second's downloads beside them
        deleted)."""
        renames = self.syscall_count(KILL_POINTS[0], self.fresh_folder, self.sync_command)
        midway = self.killed_at_rename("midway", renames // 2 + 1)
        # Not back where the trust state refuses an older release (signed), nor after renames by
        # letter case (lockouts): the record names one spelling, and a run back leaves the
        # second's other one (on a file system that tells case apart) for the third to trip over.
        targets = ("new",) if self.name in ("signed", "lockouts") else ("new", "old")
        done = 0
        for target in targets:
            def fresh(tag, target=target):
                folder = self.work / f"rerun-{target}-{tag}"
                shutil.copytree(midway, folder)
                return folder

            def command(folder, target=target):
                return [self.tool, "sync", self.url + target + "/", str(folder), *self.key_options]

            done += self.kill_at_every(
                fresh, command, self.check_after_kill,
                lambda folder, index, what, target=target: self.recover(
                    folder, index, f"{target} rerun, {what}", target))
        shutil.rmtree(midway)
        return done

    def rerun_count(self, moved):
        """sync killed once `moved` files are in place, before it records any, then run again:
        it fetches exactly what is neither in place nor downloaded whole beside its path. The
        contents come slowly, so that the kill finds downloads under way."""
        folder = self.killed_at_rename("counted", moved + 2, rate=100000)
        new = self.releases["new"]

        def holding(suffix):
            return sum(1 for p, d in new.items() if (folder / (p + suffix)).is_file()
                       and (folder / (p + suffix)).read_bytes() == d)
        in_place, whole = holding(""), holding(".part")
        fetched, missing = self.sync_counting(folder, "new")
        self.check_equals(folder, "new")
        shutil.rmtree(folder)
        what = (f"killed with {in_place} of {len(new)} files in place and {whole} downloaded "
                f"whole beside them, the next run fetched {len(fetched)} contents")
        assert in_place == moved, f"{what}; {moved} were to be in place"
        assert fetched == missing, f"{what}; {len(missing)} were missing"
        return what + ", each one missing"

    # -- the store as verify sees it, after a kill of publish or prune ------------------------
    def check_patches(self, store, what):
        """Every patch whole, between the contents its name names; every patch list readable,
        offering patches that are there with the listed size, or gone with their old content;
        and verify --deep, which applies each patch, accepts the store."""
        if (store / "patches").is_dir():
            for patch in (store / "patches").iterdir():
                if len(patch.name) == 129:
                    problem = patch_problem(patch.read_bytes(), patch.name)
                    assert problem is None, f"{what}: patches/{patch.name}: {problem}"
        if (store / "patchlists").is_dir():
            for listed in (store / "patchlists").iterdir():
                if len(listed.name) != 64:
                    continue
                offers = parse_patch_list(listed.read_text())
                assert offers is not None, f"{what}: patchlists/{listed.name} does not read"
                for old, new, size in offers:
                    patch = store / "patches" / f"{old}-{new}"
                    if patch.exists():
                        assert patch.stat().st_size == size, \
                            f"{what}: patches/{patch.name} is not of the size its list gives"
                    else:
                        assert not (store / "files" / old).exists(), \
                            f"{what}: patchlists/{listed.name} offers patches/{patch.name}, " \
                            "missing beside its old content"
        verify = subprocess.run([self.tool, "verify", str(store), "--deep", *self.key_options],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                timeout=300)
        assert verify.returncode == 0, f"{what}: verify --deep: {verify.stdout}{verify.stderr}"

    # -- publish: the second release published over a store that holds the first ------------
    def publish_command(self, store):
        return [self.tool, "publish", str(self.work / "build-new"), str(store), "--version", "2",
                *self.sign_options]

    def fresh_store(self, tag):
        store = self.work / f"store-{tag}"
        shutil.copytree(self.work / "old", store)
        return store

    def new_list(self):
        """patchlists/<...> of the second release as an uninterrupted publish writes it, or None
        when it offers no patch."""
        store = self.fresh_store("reference")
        self.run_tool(*self.publish_command(store)[1:])
        listed = store / "patchlists" / sha256((store / "manifest.txt").read_bytes())
        text = listed.read_bytes() if listed.exists() else None
        shutil.rmtree(store)
        return text

    def check_store(self, store, what):
        """manifest.txt and every releases/N.txt are one release's text, whole; every content
        they list is there, and every content name holds exactly its bytes; the second release's
        patch list is there before manifest.txt names it."""
        texts = {(self.work / name / "manifest.txt").read_bytes() for name in ("old", "new")}
        for listed in [store / "manifest.txt", *(store / "releases").glob("*.txt")]:
            assert listed.read_bytes() in texts, f"{what}: {listed.name} is neither release's"
            for digest in parse_record(listed.read_text()).values():
                assert (store / "files" / digest).is_file(), \
                    f"{what}: {listed.name} lists files/{digest}, which is not there"
        if self.sign_options:
            # The signature goes first, whole: a manifest is never without it.
            manifest = sha256((store / "manifest.txt").read_bytes())
            assert (store / "signatures" / manifest).is_file(), \
                f"{what}: manifest.txt has no signature"
            for signature in (store / "signatures").iterdir():
                if len(signature.name) == 64:
                    text = signature.read_text()
                    assert text.startswith("mirask-signature 2\n") and \
                        "\nsigned-by " in text and text.endswith("\n"), \
                        f"{what}: signatures/{signature.name} is not whole"
        for content in (store / "files").iterdir():
            if len(content.name) == 64:
                assert sha256(content.read_bytes()) == content.name, \
                    f"{what}: files/{content.name} does not hold its content"
        manifest = (store / "manifest.txt").read_bytes()
        if self.patch_list is not None and manifest == (self.work / "new" / "manifest.txt").read_bytes():
            listed = store / "patchlists" / sha256(manifest)
            assert listed.exists() and listed.read_bytes() == self.patch_list, \
                f"{what}: manifest.txt is the second release, without its patch list"
        self.check_patches(store, what)

    def recover_store(self, store, _index, what):
        new = (self.work / "new" / "manifest.txt").read_bytes()
        # A signed version is never published twice: one already in place stays.
        if not (self.sign_options and (store / "manifest.txt").read_bytes() == new):
            self.run_tool(*self.publish_command(store)[1:], "--force")
        self.run_tool("verify", str(store), *self.key_options)
        assert (store / "manifest.txt").read_bytes() == \
            (self.work / "new" / "manifest.txt").read_bytes(), f"{what}: not the second release"
        shutil.rmtree(store)

    def publish_kills(self):
        self.patch_list = self.new_list()
        return self.kill_at_every(self.fresh_store, self.publish_command, self.check_store,
                                  self.recover_store)

    # -- prune: a store of all three releases pruned to the last one --------------------------
    def prune_command(self, store):
        return [self.tool, "prune", str(store), "--keep", "1"]

    def history_store(self, tag):
        store = self.work / f"history-{tag}"
        shutil.copytree(self.work / "history", store)
        return store

    def files_of(self, store):
        return {p.relative_to(store).as_posix(): p.read_bytes() for p in store.rglob("*")
                if p.is_file() and p.name != "mirask-release.lock"}

    def prepare_history(self):
        """The store of all three releases, published one after the other (each with patches
        from the ones before), and what an uninterrupted prune leaves of it."""
        history = self.work / "history"
        shutil.copytree(self.work / "old", history)
        for version, release in ((2, "new"), (3, "third")):
            self.run_tool("publish", str(self.work / f"build-{release}"), str(history),
                          "--version", str(version), *self.sign_options)
        self.history = self.files_of(history)
        if self.name == "deltas":
            assert any(k.startswith("patches/") for k in self.history), \
                "the deltas make no patch: its prune kills would show nothing about patches"
        reference = self.history_store("reference")
        self.run_tool(*self.prune_command(reference)[1:])
        self.pruned = self.files_of(reference)
        shutil.rmtree(reference)

    def check_pruned(self, store, what):
        """Nothing but deletions, never of what an uninterrupted prune keeps; the store still one
        that verify --deep accepts."""
        found = self.files_of(store)
        for name, data in found.items():
            assert self.history.get(name) == data, f"{what}: {name} changed or appeared"
        kept = set(self.pruned) - set(found)
        assert not kept, f"{what}: deleted {sorted(kept)}, which prune keeps"
        self.check_patches(store, what)

    def recover_pruned(self, store, _index, what):
        self.run_tool(*self.prune_command(store)[1:])
        found = self.files_of(store)
        assert found == self.pruned, \
            f"{what}: pruned again, the store holds {sorted(set(found) ^ set(self.pruned))} " \
            "beside or short of an uninterrupted prune"
        shutil.rmtree(store)

    def prune_kills(self):
        self.prepare_history()
        return self.kill_at_every(self.history_store, self.prune_command, self.check_pruned,
                                  self.recover_pruned)

    # -- trust: a new trust document over the one a signed store holds ---------------------
    def trust_command(self, store):
        return [self.tool, "trust", str(store), "--root", self.sign_options[1], "--allow",
                self.key_options[1], "--new-epoch"]

    def check_trust(self, store, what):
        old = (self.work / "old" / "trust.txt").read_text()
        text = (store / "trust.txt").read_text()
        assert text == old or (text.startswith("mirask-trust 1\n") and "\nepoch 1\n" in text
                               and "\nroot-signed-by " in text and text.endswith("\n")), \
            f"{what}: trust.txt is neither the old document nor the new one, whole"

    def recover_trust(self, store, _index, what):
        if "\nepoch 1\n" not in (store / "trust.txt").read_text():
            self.run_tool(*self.trust_command(store)[1:])
        assert "\nepoch 1\n" in (store / "trust.txt").read_text(), f"{what}: not the new epoch"
        shutil.rmtree(store)

    def trust_kills(self):
        return self.kill_at_every(self.fresh_store, self.trust_command, self.check_trust,
                                  self.recover_trust)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--server-dir", required=True)
    parser.add_argument("--random-kills", type=int, default=120, help="for each set")
    parser.add_argument("--seconds", type=float, default=400)
    parser.add_argument("--sets", default="sizes,lockouts,deltas,signed,rerun,patches")
    args = parser.parse_args()
    failures = 0
    names = args.sets.split(",")
    killed = [name for name in names if name != "rerun"] or names
    for name in names:
        work = Path(tempfile.mkdtemp(prefix=f"crash-{name}-", dir=Path(args.server_dir) / "www"))
        try:
            test = Test(args, name, work)
            if name == "rerun":
                print(f"{name}: " + test.rerun_count(32))
                continue
            chosen = test.chosen_kills()
            print(f"{name}: chosen kills: {chosen}, each recovered")
            reruns = test.rerun_kills()
            print(f"{name}: the run after a kill halfway killed at {reruns} chosen points, each "
                  "recovered")
            published = test.publish_kills()
            print(f"{name}: publish killed at {published} chosen points, each store recovered")
            pruned = test.prune_kills()
            print(f"{name}: prune killed at {pruned} chosen points, each store recovered")
            if test.sign_options:
                trusted = test.trust_kills()
                print(f"{name}: trust killed at {trusted} chosen points, each store recovered")
            wanted = args.random_kills
            random_done, span = test.random_kills(wanted, args.seconds / len(killed))
            print(f"{name}: random kills: {random_done} over runs of {span * 1000:.0f} ms, "
                  "each recovered")
            if random_done < min(100, wanted):
                print(f"{name}: too few random kills in the time given")
                failures += 1
        except AssertionError as error:
            print(f"{name}: FAILED:", error)
            failures += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
