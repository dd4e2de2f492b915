#!/usr/bin/env python3
"""Checks of what we ship.

  check_package.py man --tool MIRASK_RELEASE --man PAGE
      the manual page names the same commands, usage lines and options as the program's --help
  check_package.py deb --build-dir DIR --version V --cpack CPACK
      makes the Debian package with CPack, checks its contents, its computed dependencies and
      lintian's verdict, unpacks it into a throwaway root and runs mirask-release --version
  check_package.py zip --build-dir DIR --version V --cpack CPACK --wine-run RUN --prefix PREFIX
      makes the Windows zip with CPack, checks its contents and that its programs are stripped,
      and runs the zipped mirask-release.exe --version under Wine
"""

import argparse
import gzip
import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import zipfile


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
    return result


def run_ok(command, **kwargs):
    result = run(command, **kwargs)
    check(result.returncode == 0, "%s failed (%d):\n%s%s" % (
        shlex.join(command), result.returncode, result.stdout, result.stderr))
    return result.stdout


# --- the manual page -------------------------------------------------------------------------

ALTERNATING = {"BI", "BR", "IB", "IR", "RB", "RI"}


def roff_text(line):
    """The text a roff line shows: macro arguments joined as the macro joins them."""
    line = line.replace("\\-", "-").replace("\\fB", "").replace("\\fI", "").replace("\\fR", "")
    if not line.startswith("."):
        return line
    macro, _, rest = line[1:].partition(" ")
    words = shlex.split(rest) if rest else []
    if macro in ALTERNATING:
        return "".join(words)
    if macro in ("B", "I"):
        return " ".join(words)
    return None  # a request without text (.PP, .TP, .SS ...)


def man_sections(path):
    """{command: (synopsis, [body lines])} from the COMMANDS section, and the OPTIONS lines."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    commands, options = {}, []
    section, current = None, None
    for line in lines:
        if line.startswith(".SH "):
            section, current = line[4:].strip('"'), None
            continue
        if section == "OPTIONS":
            options.append(line)
        if section != "COMMANDS":
            continue
        if line.startswith(".SS "):
            current = line[4:].strip('"')
            commands[current] = ([], [], True)
            continue
        if current is None:
            continue
        synopsis, body, in_synopsis = commands[current]
        if in_synopsis and line.startswith(".PP"):
            commands[current] = (synopsis, body, False)
            continue
        (synopsis if in_synopsis else body).append(line)
    return ({name: (" ".join(t for t in map(roff_text, s) if t), b)
             for name, (s, b, _) in commands.items()}, options)


def options_in(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text)) - {"--help"}


def check_man(args):
    overview = run_ok([args.tool, "--help"])
    listed = re.findall(r"^  ([a-z]+) {2,}\S", overview, re.M)
    check(listed, "no commands in mirask-release --help:\n" + overview)
    commands, global_options = man_sections(args.man)
    check(sorted(commands) == sorted(listed),
          "the manual page names the commands %s, mirask-release --help names %s"
          % (sorted(commands), sorted(listed)))
    for name in listed:
        help_text = run_ok([args.tool, name, "--help"])
        usage = help_text.splitlines()[0]
        synopsis, body = commands[name]
        check("usage: " + synopsis == usage,
              "%s: the manual page's synopsis is\n  %s\nits --help says\n  %s" % (name, synopsis, usage))
        page_options = options_in(synopsis + "\n" + "\n".join(filter(None, map(roff_text, body))))
        check(page_options == options_in(help_text),
              "%s: the manual page names the options %s, its --help %s"
              % (name, sorted(page_options), sorted(options_in(help_text))))
    for option in options_in("\n".join(filter(None, map(roff_text, global_options)))):
        result = run([args.tool, option])
        check(result.returncode == 0 and result.stdout,
              "mirask-release %s, in the manual page's OPTIONS, fails (%d): %s"
              % (option, result.returncode, result.stderr))
    warnings = run(["man", "--warnings", "-l", args.man], env=dict(os.environ, MANWIDTH="80"))
    check(warnings.returncode == 0 and not warnings.stderr.strip(),
          "man reports on the page:\n" + warnings.stderr)
    print("manual page: %d commands, their usage lines and options agree with --help" % len(listed))


# --- the Debian package ----------------------------------------------------------------------

def make_package(args, generator):
    run_ok([args.cpack, "-G", generator, "--config", "CPackConfig.cmake"], cwd=args.build_dir)


def check_deb(args):
    deb = os.path.join(args.build_dir, "mirask-release_%s_amd64.deb" % args.version)
    if os.path.exists(deb):
        os.unlink(deb)
    make_package(args, "DEB")
    check(os.path.isfile(deb), "CPack made no " + os.path.basename(deb))

    listing = run_ok(["dpkg-deb", "--contents", deb])
    files = sorted(line.split()[-1].lstrip(".") for line in listing.splitlines()
                   if not line.startswith("d"))
    expected = sorted([
        "/usr/bin/mirask-release",
        "/usr/share/man/man1/mirask-release.1.gz",
        "/usr/share/doc/mirask-release/README.md",
        "/usr/share/doc/mirask-release/SECURITY.md",
        "/usr/share/doc/mirask-release/changelog.gz",
        "/usr/share/doc/mirask-release/copyright",
    ])
    check(files == expected, "the package holds %s, expected %s" % (files, expected))

    fields = {name: run_ok(["dpkg-deb", "--field", deb, name]).strip()
              for name in ("Package", "Version", "Architecture", "Depends")}
    check(fields["Package"] == "mirask-release" and fields["Version"] == args.version
          and fields["Architecture"] == "amd64", "control fields: %s" % fields)
    # dpkg-shlibdeps computed them from the binary: a versioned libc6 and the libraries it links.
    depends = fields["Depends"]
    for library in ("libc6 (>=", "libcurl4", "libssl3", "libcpp-httplib"):
        check(library in depends, "Depends lacks %s: %s" % (library, depends))

    lintian = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb])
    check(lintian.returncode == 0, "lintian reports errors:\n" + lintian.stdout + lintian.stderr)

    with tempfile.TemporaryDirectory(prefix="mirask-deb-") as root:
        run_ok(["dpkg", "-x", deb, root])
        tool = os.path.join(root, "usr", "bin", "mirask-release")
        out = run_ok([tool, "--version"])
        check(out == "mirask-release %s\n" % args.version, "--version printed %r" % out)
        # The installed binary is stripped; the page Debian installs reads as a manual page.
        symbols = run(["nm", tool])
        check("no symbols" in symbols.stderr, "the installed mirask-release is not stripped")
        page = os.path.join(root, "usr", "share", "man", "man1", "mirask-release.1.gz")
        with gzip.open(page, "rt", encoding="utf-8") as f:
            check(f.read().startswith(".TH MIRASK\\-RELEASE 1"), "the manual page is not mirask-release(1)")
    print("%s: %s; Depends: %s; lintian: no errors; --version from a dpkg -x root: %s"
          % (os.path.basename(deb), ", ".join(expected), depends, out.strip()))
    if lintian.stdout.strip():
        print("lintian notes:\n" + lintian.stdout)


# --- the Windows zip -------------------------------------------------------------------------

def pe_symbols(data):
    """(pointer to the COFF symbol table, number of symbols) of a PE image."""
    check(data[:2] == b"MZ", "not a Windows program")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", "not a PE image")
    return struct.unpack_from("<II", data, pe + 4 + 8)


def check_zip(args):
    name = "mirask-%s-win64" % args.version
    archive = os.path.join(args.build_dir, name + ".zip")
    if os.path.exists(archive):
        os.unlink(archive)
    make_package(args, "ZIP")
    check(os.path.isfile(archive), "CPack made no " + os.path.basename(archive))
    with zipfile.ZipFile(archive) as z:
        names = sorted(i.filename for i in z.infolist() if not i.is_dir())
        expected = sorted(name + "/" + f for f in (
            "mirask-launcher.exe", "mirask-release.exe", "README.md", "launcher.cfg.example"))
        check(names == expected, "the zip holds %s, expected %s" % (names, expected))
        sizes = {}
        for exe in ("mirask-launcher.exe", "mirask-release.exe"):
            data = z.read(name + "/" + exe)
            sizes[exe] = len(data)
            check(pe_symbols(data) == (0, 0), exe + " in the zip is not stripped")
        example = z.read(name + "/launcher.cfg.example").decode("ascii")
        urls = [line for line in example.splitlines() if line.startswith("url=")]
        check(len(urls) == 1 and re.fullmatch(r"url=https://\S+/", urls[0]),
              "launcher.cfg.example must hold exactly one url= line with a base URL: %s" % urls)
        with tempfile.TemporaryDirectory(prefix="mirask-zip-") as work:
            z.extractall(work)
            exe = os.path.join(work, name, "mirask-release.exe")
            out = run_ok([args.wine_run, args.prefix, exe, "--version"])
            out = out.replace("\r\n", "\n")
            check(out == "mirask-release %s\n" % args.version, "--version printed %r" % out)
    print("%s: %s; stripped sizes: %s; the zipped mirask-release.exe says %s"
          % (os.path.basename(archive), ", ".join(expected),
             ", ".join("%s %d bytes" % item for item in sizes.items()), out.strip()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    man = sub.add_parser("man")
    man.add_argument("--tool", required=True)
    man.add_argument("--man", required=True)
    for kind in ("deb", "zip"):
        p = sub.add_parser(kind)
        p.add_argument("--build-dir", required=True)
        p.add_argument("--version", required=True)
        p.add_argument("--cpack", required=True)
        if kind == "zip":
            p.add_argument("--wine-run", required=True)
            p.add_argument("--prefix", required=True)
    args = parser.parse_args()
    try:
        {"man": check_man, "deb": check_deb, "zip": check_zip}[args.what](args)
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
