"""The servers the runner starts and reads: nginx, the delaying proxy, Wine's prefix, and the
hooks that read what they logged or counted for a command's run."""

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

from common import SOURCE, BenchError, log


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


def start_wine(services, prefix):
    """Starts the prefix's server (and creates the prefix) before timing anything; stopped at
    the end."""
    wine_run = SOURCE / "cmake/wine-run"
    services.at_exit.append(lambda: subprocess.run(
        [wine_run, prefix, "--stop"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL))
    subprocess.run([wine_run, prefix, "--start"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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
