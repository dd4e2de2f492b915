#!/usr/bin/env python3
"""The launcher's window shows the program's icon.

Usage: window_icon_check.py --build-dir DIR --source-dir DIR --wine-run RUN --prefix PREFIX

Starts mirask-launcher.exe under Wine and reads the icon of its window from the X display,
where Wine puts the icon of the window's class (Wine cannot read another process's class icon
through the Windows interface), and compares it with the source image the build made the icon
from. Without the class icon Wine shows its own default icon there.
"""

import argparse
import os
import re
import subprocess
import sys
import time

SIZE = 32


def display(prefix):
    if os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"]
    with open(prefix + ".display") as f:
        return ":" + f.read().split()[0]


def window_icon(prefix):
    """The 32 x 32 image of the window's _NET_WM_ICON as (a, r, g, b) tuples."""
    # The window exists before it is shown; its X window and icon come with ShowWindow.
    for _ in range(100):
        out = subprocess.run(
            ["xprop", "-display", display(prefix), "-name", "mirask", "-notype",
             "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
            capture_output=True, text=True, timeout=30)
        values = [int(v) for v in re.findall(r"\d+", out.stdout.partition("=")[2])]
        if values:
            break
        time.sleep(0.1)
    if not values:
        raise SystemExit("FAILED: the launcher's window has no icon: %s%s" % (out.stdout, out.stderr))
    i = 0
    while i + 2 <= len(values):
        width, height = values[i], values[i + 1]
        pixels = values[i + 2:i + 2 + width * height]
        if (width, height) == (SIZE, SIZE):
            return [((v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255) for v in pixels]
        i += 2 + width * height
    raise SystemExit("FAILED: the window's icon has no %d x %d image" % (SIZE, SIZE))


def source_icon(source_dir):
    raw = subprocess.run(
        ["convert", os.path.join(source_dir, "packaging", "windows", "mirask-icon.png"),
         "-resize", "%dx%d" % (SIZE, SIZE), "-depth", "8", "rgba:-"],
        capture_output=True, check=True, timeout=60).stdout
    return [(raw[k + 3], raw[k], raw[k + 1], raw[k + 2]) for k in range(0, len(raw), 4)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    args = parser.parse_args()

    def wine(*arguments):
        return subprocess.run([args.wine_run, args.prefix, *arguments], capture_output=True,
                              text=True, timeout=120)

    launcher = subprocess.Popen(
        [args.wine_run, args.prefix, os.path.join(args.build_dir, "launcher", "mirask-launcher.exe")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = os.path.join(args.build_dir, "tests", "driver.exe")
    try:
        waited = wine(driver, "wait-window", "30000")
        if waited.returncode != 0:
            raise SystemExit("FAILED: the launcher's window did not appear: " + waited.stdout)
        shown, expected = window_icon(args.prefix), source_icon(args.source_dir)
    finally:
        wine(driver, "close")
        try:
            launcher.wait(timeout=30)
        except subprocess.TimeoutExpired:
            launcher.kill()
            launcher.wait()

    # Opaque pixels of the source image must show their colour; clear ones must stay clear.
    colour_error, opaque, clear_shown = 0, 0, 0
    for (a, r, g, b), (ea, er, eg, eb) in zip(shown, expected):
        if ea >= 250:
            opaque += 1
            colour_error += abs(r - er) + abs(g - eg) + abs(b - eb)
        elif ea <= 5 and a >= 128:
            clear_shown += 1
    mean = colour_error / (3 * opaque)
    print("window icon %dx%d: mean colour difference %.1f over %d opaque pixels, %d clear pixels "
          "shown opaque" % (SIZE, SIZE, mean, opaque, clear_shown))
    if mean > 12 or clear_shown > SIZE:
        print("FAILED: the window does not show the program's icon")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
