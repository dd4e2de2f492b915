#!/usr/bin/env python3
"""Checks of what we ship.

  check_package.py man --tool MIRASK_RELEASE --man PAGE
      the manual page's command sections say, word for word, what each command's --help says
      (same commands, usage lines and options); its examples use only options that exist
  check_package.py deb --build-dir DIR --version V --cpack CPACK
      makes the Debian package with CPack, checks its contents, its computed dependencies and
      lintian's verdict, unpacks it into a throwaway root and runs mirask-release --version
  check_package.py zip --build-dir DIR --version V --cpack CPACK --wine-run RUN --prefix PREFIX
                       [--name NAME]
      makes the Windows zip with CPack (NAME.zip, by default mirask-V-win64.zip; the fast
      build's is mirask-V-win64-fast.zip), checks its contents and that its programs are
      stripped, and runs the zipped mirask-release.exe --version under Wine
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
ESCAPE = re.compile(r"\\(f[BIRP]|[-e&%])")


def unescape(text):
    return ESCAPE.sub(lambda m: {"-": "-", "e": "\\"}.get(m[1], ""), text)


def roff_text(line):
    """The text a roff line shows: macro arguments joined as the macro joins them."""
    if not line.startswith("."):
        return unescape(line)
    macro, _, rest = line[1:].partition(" ")
    words = [unescape(quoted or bare) for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest)]
    if macro in ALTERNATING:
        return "".join(words)
    if macro in ("B", "I"):
        return " ".join(words)
    return None  # a request without text (.PP, .TP, .SS, a comment ...)


def man_sections(path):
    """({section: [lines]}, {command: [lines]} of the COMMANDS section)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    sections, commands = {}, {}
    section, current = None, None
    for line in lines:
        if line.startswith(".SH "):
            section, current = line[4:].strip('"'), None
            sections[section] = []
        elif section == "COMMANDS" and line.startswith(".SS "):
            current = line[4:].strip('"')
            commands[current] = []
        elif current is not None:
            commands[current].append(line)
        elif section is not None:
            sections[section].append(line)
    return sections, commands


def shown(lines):
    """The text roff lines show, one entry per line that shows any."""
    return [text for text in map(roff_text, lines) if text is not None]


def options_in(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text)) - {"--help"}


def help_as_page_text(help_text):
    """What a command's section says, word for word: the page has no "options:" heading and
    writes "exit:" out as "Exit status:"."""
    lines = help_text.splitlines()
    lines[0] = lines[0][len("usage: "):]
    lines = [re.sub(r"^exit: ", "Exit status: ", line) for line in lines if line != "options:"]
    return " ".join(" ".join(lines).split())


def first_difference(page, expected):
    page, expected = page.split(), expected.split()
    at = next((i for i, (a, b) in enumerate(zip(page, expected)) if a != b),
              min(len(page), len(expected)))
    return "at word %d the page says\n  ...%s\nwhere --help says\n  ...%s" % (
        at, " ".join(page[max(0, at - 8):at + 8]), " ".join(expected[max(0, at - 8):at + 8]))


def check_man(args):
    overview = run_ok([args.tool, "--help"])
    listed = re.findall(r"^  ([a-z]+) {2,}\S", overview, re.M)
    check(listed, "no commands in mirask-release --help:\n" + overview)
    with open(args.man, encoding="utf-8") as f:
        placeholders = re.findall(r"@[A-Z]+@", f.read())
    check(not placeholders, "the page still holds %s" % placeholders)
    sections, commands = man_sections(args.man)
    check(list(commands) == listed,
          "the manual page names the commands %s, mirask-release --help names %s"
          % (list(commands), listed))
    helps = {}
    for name in listed:
        helps[name] = help_text = run_ok([args.tool, name, "--help"])
        lines = commands[name]
        text = shown(lines)
        synopsis = " ".join(shown(lines[:lines.index(".PP")] if ".PP" in lines else lines))
        usage = help_text.splitlines()[0]
        check("usage: " + synopsis == usage,
              "%s: the manual page's synopsis is\n  %s\nits --help says\n  %s"
              % (name, synopsis, usage))
        page_options = options_in("\n".join(text))
        check(page_options == options_in(help_text),
              "%s: the manual page names the options %s, its --help %s"
              % (name, sorted(page_options), sorted(options_in(help_text))))
        page_words = " ".join(" ".join(text).split())
        expected = help_as_page_text(help_text)
        check(page_words == expected,
              "%s: the manual page's text is not its --help's: %s"
              % (name, first_difference(page_words, expected)))
    for option in options_in("\n".join(shown(sections.get("OPTIONS", [])))):
        result = run([args.tool, option])
        check(result.returncode == 0 and result.stdout,
              "mirask-release %s, in the manual page's OPTIONS, fails (%d): %s"
              % (option, result.returncode, result.stderr))
    # The examples are kept by hand: each must name a command and only options it has.
    examples = "\n".join(shown(sections.get("EXAMPLES", []))).replace("\\\n", " ")
    example_lines = re.findall(r"^mirask-release .*$", examples, re.M)
    check(example_lines, "no mirask-release command line in the manual page's EXAMPLES")
    for line in example_lines:
        words = line.split()
        check(words[1] in helps, "the example %r names no command of --help" % line)
        unknown = options_in(line) - options_in(helps[words[1]])
        check(not unknown, "the example %r uses options %s that %s --help does not name"
              % (line, sorted(unknown), words[1]))
    warnings = run(["man", "--warnings", "-l", args.man], env=dict(os.environ, MANWIDTH="80"))
    check(warnings.returncode == 0 and not warnings.stderr.strip(),
          "man reports on the page:\n" + warnings.stderr)
    print("manual page: its %d command sections say what their --help says, word for word; "
          "its %d example lines use commands and options that exist" % (len(listed), len(example_lines)))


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
        # The installed binary is stripped; the page Debian installs is the one made from the
        # --help texts, which package.man_page checks.
        symbols = run(["nm", tool])
        check("no symbols" in symbols.stderr, "the installed mirask-release is not stripped")
        page = os.path.join(root, "usr", "share", "man", "man1", "mirask-release.1.gz")
        with gzip.open(page, "rt", encoding="utf-8") as f:
            packaged = f.read()
        with open(os.path.join(args.build_dir, "packaging", "mirask-release.1"), encoding="utf-8") as f:
            check(packaged == f.read(), "the packaged manual page is not the one the build made")
        check("\n.TH MIRASK\\-RELEASE 1 " in packaged,
              "the manual page is not mirask-release(1)")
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
    name = args.name or "mirask-%s-win64" % args.version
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
            p.add_argument("--name")
    args = parser.parse_args()
    try:
        {"man": check_man, "deb": check_deb, "zip": check_zip}[args.what](args)
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
