#!/usr/bin/env python3
"""`mirask-release serve` under load: wrk with 100 connections for a bounded time.

Every answer must be a 200 whose body has the length of the content asked for, with no socket
error; afterwards each content still reads back with its digest. The server's peak memory is
reported, not judged.

    serve_load.py --tool MIRASK_RELEASE [--seconds 10] [--connections 100]
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=100)
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="serve-load-"))
    server = None
    try:
        build = work / "build"
        build.mkdir()
        contents = {"small.txt": os.urandom(1000), "medium.bin": os.urandom(100_000),
                    "large.bin": os.urandom(1_000_000)}
        for name, data in contents.items():
            (build / name).write_bytes(data)
        store = work / "store"
        subprocess.run([args.tool, "publish", str(build), str(store), "--version", "1"],
                       check=True, capture_output=True)
        paths = {"/manifest.txt": (store / "manifest.txt").read_bytes()}
        for data in contents.values():
            paths["/files/" + hashlib.sha256(data).hexdigest()] = data

        server = subprocess.Popen([args.tool, "serve", str(store), "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", first)
        if not match:
            print("FAILED: serve did not say where it listens:", first)
            return 1
        base = f"http://127.0.0.1:{match.group(1)}"
        # The request log goes to a pipe nobody reads during the load: drain it.
        drain = subprocess.Popen(["cat"], stdin=server.stdout, stdout=subprocess.DEVNULL)

        script = work / "check.lua"
        lua_paths = ", ".join(f'"{p}"' for p in paths)
        lua_sizes = ", ".join(f"[{len(d)}] = true" for d in paths.values())
        script.write_text(f"""
local paths = {{{lua_paths}}}
local sizes = {{{lua_sizes}}}
local threads = {{}}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; responses = 0; index = 0 end
function request()
  index = index % #paths + 1
  return wrk.format("GET", paths[index])
end
function response(status, headers, body)
  responses = responses + 1
  if status ~= 200 or not sizes[#body] then bad = bad + 1 end
end
function done(summary, latency, requests)
  local b, r = 0, 0
  for _, t in ipairs(threads) do b = b + t:get("bad"); r = r + t:get("responses") end
  local e = summary.errors
  io.write(string.format("responses=%d bad=%d errors=%d\\n", r, b,
    e.connect + e.read + e.write + e.status + e.timeout))
end
""")
        result = subprocess.run(["wrk", "-t2", f"-c{args.connections}", f"-d{args.seconds}s",
                                 "--timeout", "10s", "-s", str(script), base + "/"],
                                capture_output=True, text=True, timeout=args.seconds + 60)
        print(result.stdout)
        counts = re.search(r"responses=(\d+) bad=(\d+) errors=(\d+)", result.stdout)
        peak = re.search(r"VmHWM:\s+(\d+) kB", Path(f"/proc/{server.pid}/status").read_text())
        print(f"serve peak memory: {int(peak.group(1)) / 1024:.1f} MiB" if peak else "")

        failures = []
        if not counts or int(counts.group(1)) == 0:
            failures.append("no responses counted")
        elif int(counts.group(2)) or int(counts.group(3)):
            failures.append(f"{counts.group(2)} wrong answers, {counts.group(3)} socket errors")
        for path, data in paths.items():
            with urllib.request.urlopen(base + path, timeout=10) as answer:
                if answer.read() != data:
                    failures.append(f"{path} differs after the load")
        for failure in failures:
            print("FAILED:", failure)
        return 1 if failures else 0
    finally:
        if server:
            server.terminate()
            server.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
