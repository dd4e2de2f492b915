#!/usr/bin/env python3
"""End-to-end scenarios: the real mirask-launcher.exe under Wine, driven through its window.

Each scenario makes a fresh install folder (with a space in its path) holding the launcher and a
launcher.cfg, publishes a release containing the stand-in game with mirask-release, serves the
store with nginx on 127.0.0.1 (HTTP, or HTTPS with the test CA) and clicks through the window
with the driver program. Run one scenario:

    launcher_e2e.py --build-dir BUILD --source-dir SOURCE --scenario NAME [--launcher fast]

`--launcher fast` runs it against the fast build (mirask-launcher-fast.exe, and for signed
releases mirask-launcher-fast-test-key.exe), which must show the same texts; some scenarios are
the fast build's alone.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


class Nginx:
    """nginx serving one store folder, over HTTP and HTTPS, stopped with the scenario."""

    def __init__(self, work, store, certs, files_rate=None, ranges=True):
        self.dir = work / "nginx"
        self.dir.mkdir()
        # nginx cannot take a port from the system, so free ones are picked first; another test
        # may take one of them in between, and then the start is repeated with new ones.
        for _ in range(5):
            if self.start(store, certs, files_rate, ranges):
                return
        raise Failure("nginx did not start: " + (self.dir / "error.log").read_text())

    def start(self, store, certs, files_rate, ranges):
        for old in ("error.log", "nginx.pid"):
            (self.dir / old).unlink(missing_ok=True)
        self.http = free_port()
        self.https = free_port()
        limit = f"location /files/ {{ limit_rate {files_rate}; }}" if files_rate else ""
        # A server that sends whole files only: Range is ignored, the answer is 200.
        no_ranges = "" if ranges else "max_ranges 0;"
        conf = self.dir / "nginx.conf"
        conf.write_text(f"""
daemon off;
user root;
worker_processes 1;
pid "{self.dir}/nginx.pid";
error_log "{self.dir}/error.log";
events {{ worker_connections 64; }}
http {{
    access_log "{self.dir}/access.log";
    client_body_temp_path "{self.dir}/body";
    proxy_temp_path "{self.dir}/proxy";
    fastcgi_temp_path "{self.dir}/fastcgi";
    uwsgi_temp_path "{self.dir}/uwsgi";
    scgi_temp_path "{self.dir}/scgi";
    default_type application/octet-stream;
    {no_ranges}
    server {{
        listen 127.0.0.1:{self.http};
        root "{store}";
        {limit}
    }}
    server {{
        listen 127.0.0.1:{self.https} ssl;
        server_name localhost;
        ssl_certificate "{certs}/localhost.pem";
        ssl_certificate_key "{certs}/localhost-key.pem";
        root "{store}";
    }}
}}
""")
        self.process = subprocess.Popen(
            ["nginx", "-c", str(conf), "-p", str(self.dir)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # nginx writes its pid file once it listens on every port of its configuration.
        pid_file = self.dir / "nginx.pid"
        for _ in range(200):
            if self.process.poll() is not None:
                if "Address already in use" in (self.dir / "error.log").read_text():
                    return False
                break
            if pid_file.exists() and pid_file.read_text().strip() == str(self.process.pid):
                return True
            time.sleep(0.05)
        self.stop()
        raise Failure("nginx did not start: " + (self.dir / "error.log").read_text())

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()

    def mark(self):
        """Where the access log ends now: requests after it are the next run's."""
        log = self.dir / "access.log"
        return log.stat().st_size if log.exists() else 0

    def body_bytes(self, since=0, path_start="/"):
        """Body bytes sent for the GETs logged after `since` whose path starts with
        `path_start` (the combined format's $body_bytes_sent); nginx logs a request once it
        has ended."""
        with open(self.dir / "access.log", "rb") as log:
            log.seek(since)
            lines = log.read().decode(errors="replace").splitlines()
        total = 0
        for line in lines:
            m = re.search(r'"GET (\S+) [^"]*" \d+ (\d+)', line)
            if m and m.group(1).startswith(path_start):
                total += int(m.group(2))
        return total


class Scenario:
    def __init__(self, args):
        self.build = Path(args.build_dir).resolve()
        self.prefix = self.build / "wine"
        self.wine_run = Path(args.source_dir).resolve() / "cmake" / "wine-run"
        self.fast = args.launcher == "fast"
        build = "-fast" if self.fast else ""
        self.launcher_exe = self.build / "launcher" / f"mirask-launcher{build}.exe"
        self.test_key_launcher_exe = self.build / "launcher" / f"mirask-launcher{build}-test-key.exe"
        self.driver_exe = self.build / "tests" / "driver.exe"
        self.stand_in_exe = self.build / "tests" / "stand_in_game.exe"
        self.release_exe = self.build / "release" / "mirask-release.exe"
        self.certs = self.build / "test-server"
        self.artifacts = self.build / "e2e-artifacts"
        self.work = Path(tempfile.mkdtemp(prefix="mirask-e2e-"))
        # Wine's own error messages, in the error output of every Windows program started here:
        # a program that Wine fails to start says why only there.
        os.environ.setdefault("MIRASK_WINEDEBUG", "-all,err+all")
        self.folder = self.work / "Game Folder"
        self.folder.mkdir()
        self.store = self.work / "store"
        self.nginx = None
        self.launcher = None
        self.launcher_logs = []
        self.background = []
        self.at_close = []  # steps before the work folder goes, such as an unmount
        # A Wine virtual desktop for the launcher, "NAME,WxH": its window gets its caption and
        # frame, as Windows draws them, for screenshots. None: the display itself.
        self.desktop = None

    # -- set-up -----------------------------------------------------------------------------
    def release_files(self, version):
        """The build folder of a release: the stand-in game twice and some data."""
        build = self.work / f"build-{version}"
        (build / "data").mkdir(parents=True)
        (build / "sub dir").mkdir()
        shutil.copy(self.stand_in_exe, build / "mirask.exe")
        shutil.copy(self.stand_in_exe, build / "miraskDebug.exe")
        (build / "data" / "a.txt").write_text("release one\n")
        (build / "sub dir" / "b.dat").write_bytes(bytes(range(256)) * 800)
        return build

    def publish(self, build, version, *options):
        self.wine(self.release_exe, "publish", windows_path(build), windows_path(self.store),
                  "--version", str(version), *options, expect=0)

    def serve(self, files_rate=None, ranges=True):
        self.nginx = Nginx(self.work, self.store, self.certs, files_rate, ranges)
        return f"http://127.0.0.1:{self.nginx.http}/"

    def fault_server_port(self, name="http"):
        ports = dict(line.split("=") for line in (self.certs / "ports").read_text().split())
        return int(ports[name])

    def install_launcher(self, base_url):
        shutil.copy(self.launcher_exe, self.folder / "mirask-launcher.exe")
        (self.folder / "launcher.cfg").write_text(f"# test\r\nurl={base_url}\r\n")

    # -- Wine -------------------------------------------------------------------------------
    def wine(self, program, *arguments, expect=None, timeout=120):
        result = subprocess.run([str(self.wine_run), str(self.prefix), str(program), *arguments],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=timeout)
        if expect is not None:
            check(result.returncode == expect,
                  f"{Path(program).name} {' '.join(arguments)} exited {result.returncode}: "
                  f"{result.stdout}{result.stderr}")
        return result

    def start_launcher(self):
        # The launcher's error output is kept for a failure report: a game start that fails
        # says why only there.
        log = self.work / f"launcher-{len(self.launcher_logs) + 1}.log"
        self.launcher_logs.append(log)
        program = [str(self.folder / "mirask-launcher.exe")]
        if self.desktop:
            program = ["explorer", "/desktop=" + self.desktop, windows_path(program[0])]
        with open(log, "wb") as errors:
            self.launcher = subprocess.Popen(
                [str(self.wine_run), str(self.prefix), *program],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        self.driver("wait-window", "20000")

    def print_wine_errors(self):
        for log in self.launcher_logs:
            text = log.read_text(errors="replace").strip() if log.exists() else ""
            if text:
                print(f"Wine errors in {log.name}:\n{text[-4000:]}")

    def driver_arguments(self, *arguments):
        on = ("--desktop", self.desktop.partition(",")[0]) if self.desktop else ()
        return (*on, *arguments)

    def driver(self, *arguments, expect=0):
        return self.wine(self.driver_exe, *self.driver_arguments(*arguments), expect=expect).stdout

    def state(self):
        """(play enabled, log enabled, status text)"""
        out = self.driver("state")
        first, _, text = out.partition("\n")
        flags = dict(item.split("=") for item in first.split())
        return flags["play"] == "1", flags["log"] == "1", text.rstrip("\n")

    def progress(self):
        """(bar position, bar maximum, bar shown, line) of the fast build's window"""
        first, _, line = self.driver("progress").partition("\n")
        m = re.fullmatch(r"bar=(\d+)/(\d+) shown=([01])", first)
        check(m is not None, f"driver progress said {first!r}")
        return int(m[1]), int(m[2]), m[3] == "1", line.rstrip("\n")

    def wait_status(self, text, milliseconds=30000):
        self.driver("wait-status", text, str(milliseconds))
        return self.state()

    def play_refused(self, reason):
        """Play in a launcher that refuses the server's release: the reason shows, then the
        installed game starts."""
        self.start_launcher()
        self.driver("click", "play")
        _, _, text = self.wait_status("Starting the installed version.")
        check(text == reason + "\nStarting the installed version.", text)
        check(self.launcher_exit_code() == 0, "launcher exit code")

    def expect_ready(self, text_is_right):
        """Waits until the run has ended with both buttons usable again; checks its last text."""
        self.driver("wait-enabled", "20000")
        play, log, text = self.state()
        check(play and log, "buttons enabled again")
        check(text_is_right(text), f"status text {text!r}")

    def launcher_exit_code(self, seconds=30):
        try:
            return self.launcher.wait(seconds)
        except subprocess.TimeoutExpired:
            raise Failure("the launcher did not exit: " + repr(self.state()))

    def stand_in_log(self):
        log = self.folder / "stand-in.log"
        return log.read_text() if log.exists() else ""

    def expected_start(self, exe):
        # The working directory reads back without the trailing backslash it was given with.
        folder = windows_path(self.folder)
        return f'command line: "{folder}\\{exe}"\ndirectory: {folder}\n'

    def screenshot(self, name):
        self.artifacts.mkdir(exist_ok=True)
        display = os.environ.get("DISPLAY")
        display_file = Path(str(self.prefix) + ".display")
        if not display and display_file.exists():
            display = ":" + display_file.read_text().split()[0]
        target = self.artifacts / name
        # A virtual desktop sits at the display's top left corner.
        crop = ["-crop", self.desktop.partition(",")[2] + "+0+0", "+repage"] if self.desktop else []
        subprocess.run(["import", "-display", display, "-window", "root", *crop, str(target)],
                       check=True, timeout=60)
        return target

    def wine_processes(self, name):
        """Linux pids of the Wine processes that run `name` from this scenario's folder."""
        program = f"{self.work.name}/{self.folder.name}/{name}"
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                first = (entry / "cmdline").read_bytes().split(b"\0")[0]
            except OSError:
                continue
            if first.decode(errors="replace").replace("\\", "/").strip('"').endswith(program):
                found.append(int(entry.name))
        return found

    def screenshot_at_game_start(self, name, seconds=60):
        """The launcher's window as the run leaves it: the launcher is stopped for the screenshot
        as soon as the game's process is there, while the window still waits for that start to
        return before it closes. None when the game did not start in time."""
        launchers = self.wine_processes("mirask-launcher.exe")
        check(launchers, "no launcher process")
        deadline = time.time() + seconds
        while not self.wine_processes("mirask.exe"):
            if time.time() > deadline:
                return None
            time.sleep(0.002)
        for pid in launchers:
            os.kill(pid, signal.SIGSTOP)
        try:
            return self.screenshot(name)
        finally:
            for pid in launchers:
                os.kill(pid, signal.SIGCONT)

    def close(self):
        if self.launcher and self.launcher.poll() is None:
            self.wine(self.driver_exe, *self.driver_arguments("close"))
            try:
                self.launcher.wait(10)
            except subprocess.TimeoutExpired:
                self.launcher.kill()
        (self.folder / "stand-in-release").write_text("")
        for process in self.background:
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
        if self.nginx:
            self.nginx.stop()
        for step in reversed(self.at_close):
            step()
        shutil.rmtree(self.work, ignore_errors=True)

    # -- shared steps -----------------------------------------------------------------------
    def first_install(self, base_url=None, button="play"):
        """Publishes release 1, installs it with one click and checks the folder and the game."""
        build = self.release_files(1)
        self.publish(build, 1)
        self.install_launcher(base_url or self.serve())
        self.start_launcher()
        self.driver("click", button)
        check(self.launcher_exit_code() == 0, "launcher exit code")
        self.check_folder_matches(build)
        return build

    def check_folder_matches(self, build):
        for path in build.rglob("*"):
            if path.is_file():
                installed = self.folder / path.relative_to(build)
                check(installed.exists() and installed.read_bytes() == path.read_bytes(),
                      f"{installed} differs from the release")
        record = (self.folder / "launcher-manifest.txt").read_bytes()
        check(record == (self.store / "manifest.txt").read_bytes(),
              "launcher-manifest.txt differs from the store's manifest.txt")

    def wait_for_game(self, exe, seconds=20):
        expected = self.expected_start(exe)
        deadline = time.time() + seconds
        while time.time() < deadline and expected not in self.stand_in_log():
            time.sleep(0.1)
        check(expected in self.stand_in_log(),
              f"{exe} not started as expected; log: {self.stand_in_log()!r}, wanted {expected!r}")


# -- scenarios ------------------------------------------------------------------------------
def first_install_then_play(s):
    build = s.release_files(1)
    s.publish(build, 1)
    s.install_launcher(s.serve())
    s.start_launcher()
    play, log, text = s.state()
    check((play, log) == (True, True), "both buttons enabled after start")
    check(text == "Play: updates mirask in this folder if needed, then starts it.", text)
    shot = s.screenshot("launcher-fast-start.png" if s.fast else "launcher-start.png")
    print("screenshot:", shot)
    s.driver("click", "play")
    check(s.launcher_exit_code() == 0, "launcher exit code")
    s.check_folder_matches(build)
    s.wait_for_game("mirask.exe")


def https_install(s):
    s.serve()
    s.first_install(f"https://localhost:{s.nginx.https}/")
    s.wait_for_game("mirask.exe")


def performance_log_button(s):
    s.first_install(button="log")
    s.wait_for_game("miraskDebug.exe")
    check("mirask.exe\"" not in s.stand_in_log(), "mirask.exe started instead")


def update_changes_and_removes(s):
    build = s.first_install()
    (build / "data" / "a.txt").write_text("release two\n")
    (build / "sub dir" / "b.dat").unlink()
    s.publish(build, 2)
    s.start_launcher()
    s.driver("click", "play")
    check(s.launcher_exit_code() == 0, "launcher exit code")
    check((s.folder / "data" / "a.txt").read_text() == "release two\n", "changed file")
    check(not (s.folder / "sub dir" / "b.dat").exists(), "removed file still there")
    s.check_folder_matches(build)
    check(s.stand_in_log().count("mirask.exe\"") == 2, "game started once per run")


def unreachable_with_game(s):
    s.first_install()
    # The fault server answers with bytes that are no HTTP response at all.
    base_url = f"http://127.0.0.1:{s.fault_server_port()}/garbage?/"
    (s.folder / "launcher.cfg").write_text(f"url={base_url}\n")
    s.start_launcher()
    s.driver("click", "play")
    _, _, text = s.wait_status("Starting the installed version.")
    check(text.startswith(f"cannot reach {base_url}manifest.txt (error ") and
          text.endswith(")\nStarting the installed version."), text)
    check(s.launcher_exit_code() == 0, "launcher exit code")
    check(s.stand_in_log().count("mirask.exe\"") == 2, "installed game not started")


def unreachable_without_game(s):
    # The test server's port that refuses connections: no other test can start listening there.
    s.install_launcher(f"http://127.0.0.1:{s.fault_server_port('refused')}/")
    s.start_launcher()
    s.driver("click", "play")
    s.expect_ready(lambda text: text.endswith("\nNothing installed yet: try again later."))
    check(sorted(p.name for p in s.folder.iterdir()) == ["launcher.cfg", "mirask-launcher.exe"],
          "the folder changed")


def damaged_content(s):
    build = s.first_install()
    (build / "data" / "a.txt").write_text("release two\n")
    s.publish(build, 2)
    record = (s.store / "manifest.txt").read_text()
    digest = next(line.split()[1] for line in record.splitlines() if line.endswith(" data/a.txt"))
    content = s.store / "files" / digest
    content.write_bytes(b"release tw0\n")
    s.start_launcher()
    s.driver("click", "play")
    s.expect_ready(lambda text: text == "Update failed: data/a.txt arrived damaged")
    check((s.folder / "data" / "a.txt").read_text() == "release one\n", "old file not intact")


def file_held_by_game(s):
    build = s.first_install()
    s.wait_for_game("mirask.exe")
    (s.folder / "stand-in-hold.txt").write_text("data\\a.txt")
    s.background.append(subprocess.Popen(
        [str(s.wine_run), str(s.prefix), str(s.folder / "mirask.exe")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    deadline = time.time() + 20
    while time.time() < deadline and not (s.folder / "stand-in-holding").exists():
        time.sleep(0.1)
    check((s.folder / "stand-in-holding").read_text() == "holding\n", "game does not hold the file")
    (build / "data" / "a.txt").write_text("release two\n")
    s.publish(build, 2)
    s.start_launcher()
    s.driver("click", "play")
    s.expect_ready(
        lambda text: text == "Update failed: close mirask first (data/a.txt is in use)")


def debug_executable_missing(s):
    build = s.release_files(1)
    (build / "miraskDebug.exe").unlink()
    s.publish(build, 1)
    s.install_launcher(s.serve())
    s.start_launcher()
    s.driver("click", "log")
    s.expect_ready(lambda text: text == "Cannot start mirask.exe")
    check(s.stand_in_log() == "", "a game was started instead")


def enter_acts_as_play(s):
    build = s.release_files(1)
    s.publish(build, 1)
    s.install_launcher(s.serve())
    s.start_launcher()
    s.driver("enter")
    check(s.launcher_exit_code() == 0, "launcher exit code")
    s.wait_for_game("mirask.exe")


def close_during_download(s):
    build = s.release_files(1)
    (build / "big.pak").write_bytes(os.urandom(8 * 1024 * 1024))
    s.publish(build, 1)
    s.install_launcher(s.serve(files_rate="256k"))
    s.start_launcher()
    s.driver("click", "play")
    s.wait_status("big.pak")
    s.driver("close")
    check(s.launcher_exit_code(15) == 0, "launcher exit code after closing")
    check(not (s.folder / "big.pak").exists(), "a partial download was moved into place")


def clicks_during_a_run_change_nothing(s):
    build = s.release_files(1)
    (build / "big.pak").write_bytes(os.urandom(3 * 1024 * 1024))
    s.publish(build, 1)
    s.install_launcher(s.serve(files_rate="1m"))
    s.start_launcher()
    s.driver("click", "play")
    play, log, _ = s.wait_status("big.pak")
    check(not play and not log, "buttons disabled during the run")
    # Clicks on disabled buttons still arrive on some platforms: neither may start a second run
    # nor turn this Play run into a performance-log one.
    s.driver("click", "log")
    s.driver("enter")
    check(s.launcher_exit_code(60) == 0, "launcher exit code")
    s.wait_for_game("mirask.exe")
    check("miraskDebug.exe" not in s.stand_in_log(), "the click during the run changed the game")
    checks = (s.nginx.dir / "access.log").read_text().count("GET /manifest.txt")
    check(checks == 1, f"{checks} runs asked for the manifest")


def tampered_signed_release(s):
    """A launcher built with a key installs a signed release, then refuses a changed manifest,
    and a store that withholds its trust document, and starts the installed game."""
    s.launcher_exe = s.test_key_launcher_exe
    key = s.build / "test-keys" / "release-key.pem"
    # The root key names itself as the release key.
    public = (s.build / "test-keys" / "release-key.der").read_bytes()[27:].hex()
    s.store.mkdir()
    s.wine(s.release_exe, "trust", windows_path(s.store), "--root", windows_path(key), "--allow",
           public, expect=0)
    sign = ("--sign", windows_path(key))
    build = s.release_files(1)
    s.publish(build, 1, *sign)
    s.install_launcher(s.serve())
    s.start_launcher()
    s.driver("click", "play")
    check(s.launcher_exit_code() == 0, "launcher exit code")
    s.check_folder_matches(build)
    s.wait_for_game("mirask.exe")
    record = (s.folder / "launcher-manifest.txt").read_bytes()

    (build / "data" / "a.txt").write_text("release two\n")
    s.publish(build, 2, *sign)
    manifest = s.store / "manifest.txt"
    manifest.write_bytes(manifest.read_bytes().replace(b"version 2", b"version 3"))
    s.play_refused("the update server's manifest is not signed by mirask's publisher")
    check(s.stand_in_log().count("mirask.exe\"") == 2, "installed game not started")
    check((s.folder / "data" / "a.txt").read_text() == "release one\n", "the folder changed")
    check((s.folder / "launcher-manifest.txt").read_bytes() == record, "the record changed")
    log = (s.nginx.dir / "access.log").read_text()
    check(log.count("GET /signatures/") == 2, "one signature fetched per run")

    (s.store / "trust.txt").unlink()
    s.publish(build, 4, *sign)
    s.play_refused("the update server sends no trust document")
    check((s.folder / "data" / "a.txt").read_text() == "release one\n", "the folder changed")


def stolen_key_rotation(s):
    """A launcher built with a root key takes version 999999999 signed with a stolen release
    key; the studio starts a new epoch without that key, its next release installs, and the
    thief's release is refused."""
    s.launcher_exe = s.test_key_launcher_exe
    root = windows_path(s.build / "test-keys" / "release-key.pem")
    keys = s.work / "keys"
    keys.mkdir()

    def keygen(name):
        made = s.wine(s.release_exe, "keygen", windows_path(keys / name), expect=0)
        return made.stdout.strip()

    def trust(*options):
        s.wine(s.release_exe, "trust", windows_path(s.store), "--root", root, *options, expect=0)

    def play_and_check(text):
        s.start_launcher()
        s.driver("click", "play")
        check(s.launcher_exit_code() == 0, "launcher exit code")
        got = (s.folder / "data" / "a.txt").read_text()
        check(got == text, f"installed {got!r}, not {text!r}")

    stolen, new = keygen("stolen.pem"), keygen("new.pem")
    build = s.release_files(1)
    s.store.mkdir()
    trust("--allow", stolen)
    s.publish(build, 1, "--sign", windows_path(keys / "stolen.pem"))
    s.install_launcher(s.serve())
    play_and_check("release one\n")

    (build / "data" / "a.txt").write_text("the thief's\n")
    s.publish(build, 999999999, "--sign", windows_path(keys / "stolen.pem"))
    thief = (s.store / "manifest.txt").read_bytes()
    play_and_check("the thief's\n")

    trust("--allow", new, "--new-epoch", "--floor", "2")
    (build / "data" / "a.txt").write_text("release two\n")
    s.publish(build, 2, "--force", "--sign", windows_path(keys / "new.pem"))
    play_and_check("release two\n")
    record = (s.folder / "launcher-manifest.txt").read_bytes()

    # The thief's release again, its signature still in the store beside it.
    (s.store / "manifest.txt").write_bytes(thief)
    s.play_refused("the update server's manifest is not signed by mirask's publisher")
    check((s.folder / "data" / "a.txt").read_text() == "release two\n", "the folder changed")
    check((s.folder / "launcher-manifest.txt").read_bytes() == record, "the record changed")
    log = (s.nginx.dir / "access.log").read_text()
    check(log.count("GET /trust.txt") == 4, "one trust document fetched per run")


# -- the fast build's own scenarios ------------------------------------------------------------
MIB = 1024 * 1024


def release_files_of(record_text):
    """{path: (sha256, size)} of a manifest's or record's text."""
    files = {}
    for line in record_text.splitlines()[1:]:
        _, sha, size, path = line.split(" ", 3)
        files[path] = (sha, int(size))
    return files


def short_size(n):
    """A size as the launcher writes it: "12 B", "3.0 MiB"."""
    if n < 1024:
        return f"{n} B"
    value, unit = float(n), 0
    while value >= 1024 and unit < 4:
        value /= 1024
        unit += 1
    return f"{value:.1f} {['B', 'KiB', 'MiB', 'GiB', 'TiB'][unit]}"


def close_then_play_fetches_the_rest(s):
    """The fast build records the files in place as it goes and keeps what a large download
    received: a window closed mid-update, then Play, fetches only what is not in place."""
    build = s.release_files(1)
    (build / "small").mkdir()
    for i in range(40):
        (build / "small" / f"{i:02d}.dat").write_bytes(os.urandom(512 * 1024))
    # Last in the plan's order, so the run waits for it with the others in place; large enough
    # for its download to be resumed.
    (build / "zz.pak").write_bytes(os.urandom(10 * MIB))
    s.publish(build, 1)
    release = release_files_of((s.store / "manifest.txt").read_text())
    # 1 MiB a second for each download: the small ones take some seconds, more than the span
    # between two records, and the large one longer.
    s.install_launcher(s.serve(files_rate="1m"))
    s.start_launcher()
    s.driver("click", "play")
    s.wait_status("zz.pak")
    record = s.folder / "launcher-manifest.txt"
    part = s.folder / "zz.pak.part"

    def vouched():
        text = record.read_text() if record.exists() else ""
        return {path for path, entry in release_files_of(text).items()
                if release.get(path) == entry} if text.startswith("version") else set()
    deadline = time.time() + 60
    while time.time() < deadline and not (vouched() and part.exists() and
                                          part.stat().st_size >= MIB):
        time.sleep(0.1)
    check(vouched(), "no file was recorded while the run went on")
    s.driver("close")
    check(s.launcher_exit_code(15) == 0, "launcher exit code after closing")
    kept = vouched()
    check("zz.pak" not in kept and not (s.folder / "zz.pak").exists(),
          "the large file was in place before its download ended")
    received = part.stat().st_size
    check(received >= MIB, f"the large download's part holds {received} bytes")

    mark = s.nginx.mark()
    s.start_launcher()
    s.driver("click", "play")
    check(s.launcher_exit_code(120) == 0, "launcher exit code")
    s.check_folder_matches(build)
    # A content that a file not recorded shares (mirask.exe, miraskDebug.exe) is fetched for it.
    missing = {release[path][0] for path in release if path not in kept}
    for path in sorted(kept):
        if release[path][0] in missing:
            continue
        fetched = s.nginx.body_bytes(mark, f"/files/{release[path][0]}")
        check(fetched == 0, f"{path} was in place and recorded, yet fetched again")
    sha, size = release["zz.pak"]
    fetched = s.nginx.body_bytes(mark, f"/files/{sha}")
    # The part is kept up to its last whole chunk (64 KiB at most).
    check(fetched <= size - received + 64 * 1024,
          f"zz.pak: {fetched} bytes fetched again, {size - received} were missing")
    print(f"second run: {fetched} bytes of zz.pak ({size - received} missing), "
          f"{len(kept)} recorded files not fetched again")


def patch(s, ranges):
    """Release 2 changes 20,000 bytes in the middle of a 4 MiB file of release 1."""
    build = s.release_files(1)
    archive = bytearray(os.urandom(4 * MIB))
    (build / "game.pak").write_bytes(archive)
    s.publish(build, 1)
    s.install_launcher(s.serve(ranges=ranges))
    s.start_launcher()
    s.driver("click", "play")
    check(s.launcher_exit_code() == 0, "launcher exit code")
    archive[2 * MIB:2 * MIB + 20000] = os.urandom(20000)
    (build / "game.pak").write_bytes(archive)
    s.publish(build, 2)
    mark = s.nginx.mark()
    s.start_launcher()
    s.driver("click", "play")
    check(s.launcher_exit_code() == 0, "launcher exit code")
    s.check_folder_matches(build)
    s.wait_for_game("mirask.exe")
    return s.nginx.body_bytes(mark, "/files/")


def patch_by_delta(s):
    fetched = patch(s, ranges=True)
    check(fetched < 4 * MIB // 10, f"{fetched} bytes of files fetched for a change of 20000")
    print(f"patch: {fetched} bytes of files fetched for a 4 MiB file with 20000 bytes changed")


def patch_when_ranges_are_ignored(s):
    fetched = patch(s, ranges=False)
    check(fetched >= 4 * MIB, f"{fetched} bytes fetched: not the whole file")


def full_disk(s):
    """A game folder on a disk too small for the release: the exact text, the buttons usable
    again, nothing written."""
    # Room for the launcher (unstripped here) and a few MiB more.
    size = (s.launcher_exe.stat().st_size + 3 * MIB) // MIB + 1
    check(subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}m", "tmpfs", str(s.folder)])
          .returncode == 0, "cannot mount a tmpfs (needs root)")
    s.at_close.append(lambda: subprocess.run(["umount", str(s.folder)]))
    build = s.release_files(1)
    (build / "big.pak").write_bytes(os.urandom(size * MIB))
    s.publish(build, 1)
    need = sum(size for _, size in release_files_of((s.store / "manifest.txt").read_text())
               .values())
    s.install_launcher(s.serve())
    s.start_launcher()
    s.driver("click", "play")
    s.driver("wait-enabled", "20000")
    stat = os.statvfs(s.folder)  # nothing was written since the check
    expected = (f"Update failed: not enough disk space in {windows_path(s.folder)} "
                f"(need {short_size(need)}, have {short_size(stat.f_bavail * stat.f_frsize)})")
    s.expect_ready(lambda text: text == expected)
    check(sorted(p.name for p in s.folder.iterdir()) == ["launcher.cfg", "mirask-launcher.exe"],
          "the folder changed")
    check(s.nginx.body_bytes(0, "/files/") == 0, "a file was downloaded")


def fast_progress_shows_bytes(s):
    """The fast build's window during a slow download: its bar moves and its line counts the
    bytes of the whole download; screenshots of the window opened, downloading and done."""
    s.launcher_exe = s.build / "launcher" / "mirask-launcher-fast.exe"
    s.desktop = "mirask-progress,520x300"
    build = s.release_files(1)
    # About 8 s at nginx's rate: the other files come beside it, much faster.
    (build / "big.pak").write_bytes(os.urandom(8 * 1000 * 1000))
    s.publish(build, 1)
    s.install_launcher(s.serve(files_rate="1m"))
    s.start_launcher()
    _, _, shown, line = s.progress()
    check(not shown and line == "", f"progress before a run: shown={shown}, {line!r}")
    print("screenshot:", s.screenshot("fast-progress-1-opened.png"))

    # A first install downloads every file whole: the line's total is the release's size.
    sizes = sum(int(entry.split(" ")[2]) for entry in
                (s.store / "manifest.txt").read_text().splitlines() if entry.startswith("file "))
    tenths = sizes // 100000
    total = f"{tenths // 10}.{tenths % 10} MB"
    pattern = re.compile(r"(\d+\.\d) MB of (\d+\.\d MB), \d+(\.\d MB|\d* kB)/s, \d+ s left")
    s.driver("click", "play")
    seen = []  # (position, line) while the bar is shown
    shot = None
    deadline = time.time() + 30
    while time.time() < deadline:
        position, maximum, shown, line = s.progress()
        if shown:
            seen.append((position, line))
        if shot is None and pattern.fullmatch(line) and 0 < position < maximum:
            shot = s.screenshot("fast-progress-2-downloading.png")
            print("screenshot:", shot)
        if shot and len({p for p, _ in seen}) >= 4:
            break
        time.sleep(0.2)
    positions = [p for p, _ in seen]
    check(positions == sorted(positions), f"the bar went back: {positions}")
    check(len(set(positions)) >= 4 and positions[-1] < 1000, f"the bar did not move: {positions}")
    lines = [line for _, line in seen if pattern.fullmatch(line)]
    check(lines, f"no line like 'N.N MB of N.N MB, N.N MB/s, N s left': {[l for _, l in seen]}")
    check(all(pattern.fullmatch(line)[2] == total for line in lines),
          f"the total is not the release's {total}: {lines}")
    check(shot is not None, "no screenshot during the download")
    print("lines:", lines[0], "...", lines[-1])

    done = s.screenshot_at_game_start("fast-progress-3-done.png")
    check(done is not None, "the game was not started")
    print("screenshot:", done)
    s.driver("wait-gone", "30000")
    s.wait_for_game("mirask.exe")
    s.check_folder_matches(build)


SCENARIOS = {f.__name__: f for f in [
    first_install_then_play, https_install, performance_log_button, update_changes_and_removes,
    unreachable_with_game, unreachable_without_game, damaged_content, file_held_by_game,
    debug_executable_missing, enter_acts_as_play, close_during_download,
    clicks_during_a_run_change_nothing, tampered_signed_release, stolen_key_rotation]}
FAST_SCENARIOS = {f.__name__: f for f in [
    close_then_play_fetches_the_rest, patch_by_delta, patch_when_ranges_are_ignored, full_disk,
    fast_progress_shows_bytes]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--scenario", required=True, choices=sorted({**SCENARIOS, **FAST_SCENARIOS}))
    parser.add_argument("--launcher", choices=["default", "fast"], default="default")
    args = parser.parse_args()
    if args.scenario in FAST_SCENARIOS and args.launcher != "fast":
        parser.error(f"{args.scenario} is a scenario of the fast build: give --launcher fast")
    scenario = Scenario(args)
    try:
        {**SCENARIOS, **FAST_SCENARIOS}[args.scenario](scenario)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED {args.scenario} ({args.launcher}): {failure}")
        scenario.print_wine_errors()
        return 1
    finally:
        scenario.close()
    print(f"passed {args.scenario} ({args.launcher})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
