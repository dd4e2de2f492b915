"""A download killed halfway through a throttled relay, then run again: what the rerun fetches."""

import os
import shutil
import signal
import statistics
import subprocess
import time

from common import KIB, MIB, BenchError, log
from data import Data, curl_config, files_below, fresh, random_file, sha256_file
from report import human_bytes, human_time
from throttle import Throttle


def resume(bench):
    """sync of 4 files of 64 MiB into an empty folder through a relay that passes on a total of
    an eighth of the bytes a second, killed (SIGKILL) once half of them were passed on, then run
    again unthrottled: the bytes nginx sent for the rerun against the budget (the files not in
    place at the kill plus 64 KiB for each). Peer, for information, curl -K LIST killed the same
    way and resumed with -C -."""
    count, size = 4, bench.scaled(64 * MIB, MIB)
    tree = bench.work / "resume-tree"
    for i in range(count):
        random_file(tree / f"data/{i}.pak", size, seed=10 + i)
    store = bench.stores / "resume"
    bench.data.publish(tree, store)
    shutil.rmtree(tree)
    files = Data.manifest(store)
    total = sum(size for _, _, size in files)
    throttle = Throttle(bench.port)
    bench.services.at_exit.append(throttle.stop)
    # About 4 s to the kill; the rerun goes through the same relay unthrottled.
    rate = max(MIB, total // 8)
    base = f"http://127.0.0.1:{throttle.port}/resume/"
    config = bench.work / "resume.curl"
    curl_config(config, base, files)
    curl = ["curl", "-sS", "--fail", "-K", config]
    peer_dir = bench.work / "resume-curl"
    runners = [(f"{p.sync_name}" + (f" [{p.label}]" if p.label else ""),
                p.folder(bench.work, "resume-sync"), None,
                p.sync_argv(base, p.folder(bench.work, "resume-sync")),
                p.sync_argv(base, p.folder(bench.work, "resume-sync")))
               for p in bench.programs]
    runners.append(("curl -C - -K LIST", peer_dir, peer_dir, curl, curl[:3] + ["-C", "-"]
                    + curl[3:]))
    results = {name: [] for name, *_ in runners}
    title = (f"resume: {count} files of {human_bytes(size)}, killed at about half "
             f"(throttled to {human_bytes(rate)}/s), then run again")
    log(f"\n== {title}")
    try:
        for round_ in range(bench.args.runs):
            for name, folder, cwd, first, again in (runners if round_ % 2 == 0
                                                    else reversed(runners)):
                result = interrupted(bench, throttle, rate, files, folder, cwd, first, again)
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
    groups = [(bench.programs[0].sync_name, [name for name, *_ in runners[:-1]], 1.0),
              (runners[-1][0], [runners[-1][0]], None)]
    for command, names, aim in groups:
        for measure, key, goal in (("rerun bytes / budget", "budget", aim),
                                   ("rerun bytes / (not on disk + 64 KiB a file)", "strict",
                                    None)):
            values = [statistics.median(r["sent"] / r[key] for r in results[n])
                      for n in names]
            bench.byte_rows.append((title, command, measure, values, goal, None))
    shutil.rmtree(store)


def interrupted(bench, throttle, rate, files, folder, cwd, first, again):
    """One run of `first` into an empty `folder` through the throttle, killed once about
    half the bytes were passed on, then `again` unthrottled to the end: what was in place
    at the kill and what nginx sent for the rerun."""
    total = sum(size for _, _, size in files)
    fresh(folder)()
    os.sync()
    throttle.rate = rate
    start = throttle.delivered
    errors = bench.work / "stderr.txt"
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
    served = bench.served["resume"]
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
