"""The timed commands: one process waited for, the launcher clicked under Wine, and the order
in which they take turns."""

import os
import statistics
import subprocess
import time

from common import SOURCE, BenchError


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
