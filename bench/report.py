"""What the runner prints: sizes and times, each case's medians and ratios, the header's facts
and the closing tables."""

import os
import platform
import statistics
import subprocess
import time
from pathlib import Path

from common import GIB, KIB, MIB, SOURCE, log

MEMORY_GOAL = 32 * MIB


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
    log("\nbytes: what nginx sent for the command's requests, headers included, unless the "
        "measure says otherwise (below 1: ours fetched or took less)\n")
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
