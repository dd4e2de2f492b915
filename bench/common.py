"""What every part of the runner uses: the source tree, size units, its error and its log."""

from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB


class BenchError(Exception):
    pass


def log(text=""):
    print(text, flush=True)
