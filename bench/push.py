#!/usr/bin/python3
"""push of the benchmark's 2 GiB release (2000 files) to the local S3 test server, against
`aws s3 sync` of the same store in the same run: time, objects and peak memory of each.

  python3 bench/push.py --tool MIRASK_RELEASE --node-modules DIR [--work DIR] [--size-mib N]

MIRASK_RELEASE is a linux-release build's program, DIR the S3 test server's node_modules
(build/node/node_modules, which scripts/deps.sh installs).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
S3RVER = HERE.parent / "tests" / "s3" / "s3rver.js"
sys.path.insert(0, str(HERE))
from common import MIB  # noqa: E402
from data import Data  # noqa: E402  the benchmark's release trees and stores
from report import human_bytes  # noqa: E402


def timed(command, env):
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-v", *command], env=env, capture_output=True,
                          text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("%s failed:\n%s\n%s" % (command[0], done.stdout[-2000:], done.stderr[-3000:]))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))
    return seconds, rss, done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--work")
    parser.add_argument("--size-mib", type=int, default=2048)
    args = parser.parse_args()
    work = Path(args.work or tempfile.mkdtemp(prefix="mirask-push-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    store = work / "store"
    if not (store / "manifest.txt").exists():
        data = Data(args.tool)
        count = 2000
        data.tree(work / "tree", count, args.size_mib * MIB // count, "push")
        data.publish(work / "tree", store)
        shutil.rmtree(work / "tree")
    objects = sum(len(files) for _, _, files in os.walk(store))
    size = sum(f.stat().st_size for f in store.rglob("*") if f.is_file())

    data_dir = work / "s3"
    shutil.rmtree(data_dir, ignore_errors=True)
    data_dir.mkdir()
    port_file = work / "port"
    port_file.unlink(missing_ok=True)
    server = subprocess.Popen(["node", "--openssl-legacy-provider", str(S3RVER),
                               args.node_modules, str(data_dir), "bench", str(port_file)],
                              stdout=subprocess.DEVNULL)
    try:
        while not port_file.exists():
            if server.poll() is not None:
                sys.exit("the S3 test server did not start")
            time.sleep(0.05)
        endpoint = "http://127.0.0.1:%s" % port_file.read_text()
        config = work / "aws-config"
        config.write_text("[default]\ns3 =\n  max_concurrent_requests = 8\n")
        env = dict(os.environ, AWS_ACCESS_KEY_ID="S3RVER", AWS_SECRET_ACCESS_KEY="S3RVER",
                   AWS_REGION="us-east-1", AWS_CONFIG_FILE=str(config),
                   AWS_REQUEST_CHECKSUM_CALCULATION="when_required", HOME=str(work))
        ours = timed([args.tool, "push", str(store), "s3://bench/ours", "--endpoint", endpoint,
                      "--jobs", "8"], env)
        peer = timed(["/usr/bin/aws", "s3", "sync", "--only-show-errors", str(store),
                      "s3://bench/peer", "--endpoint-url", endpoint], env)
        again = timed([args.tool, "push", str(store), "s3://bench/ours", "--endpoint", endpoint],
                      env)
        peer_again = timed(["/usr/bin/aws", "s3", "sync", "--only-show-errors", str(store),
                            "s3://bench/peer", "--endpoint-url", endpoint], env)
    finally:
        server.terminate()
        server.wait()
    print("store: %d files, %s" % (objects, human_bytes(size)))
    print("push:        %7.1f s, peak memory %6.1f MiB; %s" % (
        ours[0], ours[1] / 1024, ours[2].strip().splitlines()[-1]))
    print("aws s3 sync: %7.1f s, peak memory %6.1f MiB" % (peer[0], peer[1] / 1024))
    print("speed of push / aws s3 sync: %.2f (the peer's time / ours; above 1 ours is faster)" %
          (peer[0] / ours[0]))
    print("repeat (nothing to upload): push %.1f s, aws s3 sync %.1f s; %s" % (
        again[0], peer_again[0], again[2].strip().splitlines()[-1]))


if __name__ == "__main__":
    main()
