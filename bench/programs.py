"""The mirask-release builds a run times: the default one built here, and how each is run."""

import subprocess

from common import SOURCE, log


class Program:
    """One mirask-release timed; `label` ("new", "old") tells two builds apart, empty alone."""

    def __init__(self, path, label, jobs):
        self.path = path
        self.label = label
        # Each build asked on its own: one may have --jobs and the other not.
        self.options, self.jobs_text = sync_options(path, jobs)
        self.sync_name = " ".join(["sync", *self.options])

    def folder(self, work, name):
        return work / (f"{name}-{self.label}" if self.label else name)

    def sync_argv(self, base, folder):
        return [self.path, "sync", base, folder, *self.options]


def sync_options(program, jobs):
    help_text = subprocess.run([program, "sync", "--help"], capture_output=True, text=True).stdout
    if "--jobs" not in help_text:
        if jobs is not None:
            log("note: this sync has no --jobs; --jobs is ignored")
        return [], "sync has no --jobs"
    if jobs is None:
        return [], "sync --jobs: the program's default"
    return ["--jobs", str(jobs)], f"sync --jobs {jobs}"


def build():
    tree = SOURCE / "build/linux-release"
    if not (tree / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "--preset", "linux-release"], cwd=SOURCE, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "linux-release", "--target", "mirask-release"],
                   cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
    return tree / "release/mirask-release"
