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

The cases (--cases, in this order; --scale multiplies the counts and large sizes), each
described in its module below bench/cases/:

    small     sync of 2,000 files of 4 KiB into a fresh folder
    large     sync of one file of 1 GiB
    latency   sync of 200 files of 4 KiB through bench/delay_proxy.py (50 ms round trip)
    noop      sync of 10,000 installed files with nothing to do
    publish   publish of 2 GiB in 2,000 files into a fresh store
    patch     sync from release 1 of a 256 MiB archive to release 2, 20 small edits on
    resume    sync of 4 files of 64 MiB killed halfway through bench/throttle.py, then again
    memory    peak resident memory of sync of one file of 4 GiB (and of the publish above)
    launcher  the launcher's two builds under Wine, clicked from Play to the game's start
    real-update  sync between two releases of a Debian package (mariadb-server-core), its
              bytes against zsync, rsync, xdelta3 and bsdiff; publish against bsdiff

It is never part of the tests and judges nothing: its exit status is 1 only when a command it
times failed (the figures would mean nothing), else 0. Run it as root on an otherwise idle
machine; it installs a missing peer (nginx, curl, rsync, zsync, xdelta3, bsdiff) with apt-get.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

from cases import CASES, Bench
from common import SOURCE, BenchError, log
from programs import Program, build
from report import fsync_latency, machine, print_table, revision, tree_revision
from services import Services

# Peers and the Debian packages that bring them.
PEERS = {"nginx": "nginx-light", "curl": "curl", "rsync": "rsync", "openssl": "openssl",
         "sha256sum": "coreutils", "find": "findutils", "sync": "coreutils", "cp": "coreutils",
         "zsync": "zsync", "zsyncmake": "zsync", "xdelta3": "xdelta3", "bsdiff": "bsdiff"}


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
        for case, run in CASES.items():
            if case in cases:
                run(bench)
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
