"""The cases, in the order they run, and what they share: the data, nginx and the rows of the
closing tables."""

from cases import fetch, launcher, noop, patch, publish, real_update, resume
from data import Data, checked, removed
from services import Served, start_nginx
from timing import Command


class Bench:
    """One run's state, handed to every case."""

    def __init__(self, args, programs, work, services):
        self.args = args
        self.programs = programs  # the new build first; its runs fill the goal columns
        self.work = work
        self.services = services
        # One data set for all builds, published by the first.
        self.data = Data(programs[0].path)
        self.stores = work / "stores"
        self.stores.mkdir()
        metered = ("patch", "resume", "launcher", "launcher-patch", "real-update")
        self.port = start_nginx(services, work, self.stores, metered)
        self.served = {name: Served(work / "nginx" / f"{name}.log") for name in metered}
        self.rows = []         # (case, ours, our times (one per build), peer, peer time, goal)
        # (case, command, measure, its value (one per build), goal: at most, must: at most)
        self.byte_rows = []
        self.memory_rows = []  # (what, command, peak resident bytes (one per build))
        self.notes = []

    def scaled(self, n, minimum=1):
        return max(minimum, int(round(n * self.args.scale)))

    def store(self, name, count, size):
        tree = self.work / f"{name}-tree"
        self.data.tree(tree, count, size, name)
        store = self.stores / name
        self.data.publish(tree, store)
        return tree, store

    def ours(self, make):
        """Our command once for each build: `make(program)` gives the command, named without
        the build; the name gets the label when there are two."""
        commands = []
        for program in self.programs:
            command = make(program)
            if program.label:
                command.name = f"{command.what} [{program.label}]"
            commands.append(command)
        return commands

    def ours_sync(self, base, name, count):
        """`sync` into a fresh folder of each build's own, checked and removed after."""
        def make(program):
            folder = program.folder(self.work, name)
            return Command(program.sync_name, program.sync_argv(base, folder),
                           before=removed(folder), after=checked(folder, count, removed(folder)))
        return self.ours(make)

    def add_rows(self, case, ours, peers, goals):
        for peer, goal in zip(peers, goals):
            self.rows.append((case, ours[0].what, [c.median() for c in ours], peer.name,
                              peer.median(), goal))


# Each case's function, in the order --cases runs them.
CASES = {"small": fetch.small, "large": fetch.large, "latency": fetch.latency, "noop": noop.noop,
         "publish": publish.publish, "patch": patch.patch, "resume": resume.resume,
         "memory": fetch.memory, "launcher": launcher.launcher,
         "real-update": real_update.real_update}
