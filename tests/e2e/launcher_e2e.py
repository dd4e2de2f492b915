#!/usr/bin/env python3
"""End-to-end scenarios: the real mirask-launcher.exe under Wine, driven through its window.

Each scenario makes a fresh install folder (with a space in its path) holding the launcher and a
launcher.cfg, publishes a release containing the stand-in game with mirask-release, serves the
store with nginx on 127.0.0.1 (HTTP, or HTTPS with the test CA) and clicks through the window
with the driver program. Run one scenario:

    launcher_e2e.py --build-dir BUILD --source-dir SOURCE --scenario NAME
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

    def __init__(self, work, store, certs, files_rate=None):
        self.dir = work / "nginx"
        self.dir.mkdir()
        # nginx cannot take a port from the system, so free ones are picked first; another test
        # may take one of them in between, and then the start is repeated with new ones.
        for _ in range(5):
            if self.start(store, certs, files_rate):
                return
        raise Failure("nginx did not start: " + (self.dir / "error.log").read_text())

    def start(self, store, certs, files_rate):
        for old in ("error.log", "nginx.pid"):
            (self.dir / old).unlink(missing_ok=True)
        self.http = free_port()
        self.https = free_port()
        limit = f"location /files/ {{ limit_rate {files_rate}; }}" if files_rate else ""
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


class Scenario:
    def __init__(self, args):
        self.build = Path(args.build_dir).resolve()
        self.prefix = self.build / "wine"
        self.wine_run = Path(args.source_dir).resolve() / "cmake" / "wine-run"
        self.launcher_exe = self.build / "launcher" / "mirask-launcher.exe"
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

    def serve(self, files_rate=None):
        self.nginx = Nginx(self.work, self.store, self.certs, files_rate)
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
    shot = s.screenshot("launcher-start.png")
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
    """A launcher built with a key installs a signed release, then refuses a changed manifest
    and starts the installed game."""
    s.launcher_exe = s.build / "launcher" / "mirask-launcher-test-key.exe"
    sign = ("--sign", windows_path(s.build / "test-keys" / "release-key.pem"))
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
    s.start_launcher()
    s.driver("click", "play")
    _, _, text = s.wait_status("Starting the installed version.")
    check(text == "the update server's manifest is not signed by mirask's publisher\n"
                  "Starting the installed version.", text)
    check(s.launcher_exit_code() == 0, "launcher exit code")
    check(s.stand_in_log().count("mirask.exe\"") == 2, "installed game not started")
    check((s.folder / "data" / "a.txt").read_text() == "release one\n", "the folder changed")
    check((s.folder / "launcher-manifest.txt").read_bytes() == record, "the record changed")
    log = (s.nginx.dir / "access.log").read_text()
    check(log.count("GET /signatures/") == 2, "one signature fetched per run")


def stolen_key_rotation(s):
    """A launcher built with a root key takes version 999999999 signed with a stolen release
    key; the studio starts a new epoch without that key, its next release installs, and the
    thief's release is refused."""
    s.launcher_exe = s.build / "launcher" / "mirask-launcher-test-key.exe"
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
    s.start_launcher()
    s.driver("click", "play")
    _, _, text = s.wait_status("Starting the installed version.")
    check(text == "the update server's manifest is not signed by mirask's publisher\n"
                  "Starting the installed version.", text)
    check(s.launcher_exit_code() == 0, "launcher exit code")
    check((s.folder / "data" / "a.txt").read_text() == "release two\n", "the folder changed")
    check((s.folder / "launcher-manifest.txt").read_bytes() == record, "the record changed")
    log = (s.nginx.dir / "access.log").read_text()
    check(log.count("GET /trust.txt") == 4, "one trust document fetched per run")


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
    clicks_during_a_run_change_nothing, tampered_signed_release, stolen_key_rotation,
    fast_progress_shows_bytes]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    args = parser.parse_args()
    scenario = Scenario(args)
    try:
        SCENARIOS[args.scenario](scenario)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAILED {args.scenario}: {failure}")
        scenario.print_wine_errors()
        return 1
    finally:
        scenario.close()
    print(f"passed {args.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
