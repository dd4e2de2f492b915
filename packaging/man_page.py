#!/usr/bin/env python3
"""Makes the manual page of mirask-release from the program's own --help texts.

  man_page.py --tool MIRASK_RELEASE --template PAGE.in --output PAGE

The template holds what --help does not say; its line @COMMANDS@ becomes one subsection per
command of `mirask-release --help`, converted from `mirask-release COMMAND --help`, and
@VERSION@ the version of `mirask-release --version`. Any help text it cannot read stops it, so
a page is never made from a text it misread.
"""

import argparse
import os
import re
import subprocess
import sys

PROGRAM = "mirask-release"
OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*")
OPTION_HEAD = re.compile(r"  (--[a-z][a-z-]*)(?: ([A-Z][A-Z0-9_]*))?(?: {2,}(\S.*))?")
METAVARIABLE = re.compile(r"[A-Z][A-Z0-9_]*")
UNBROKEN = re.compile(r"[/_]|\w\.\w|[A-Z]{2}")


class HelpError(Exception):
    pass


def help_output(tool, *arguments):
    result = subprocess.run([tool, *arguments], capture_output=True, text=True, timeout=60)
    if result.returncode != 0 or result.stderr:
        raise HelpError("%s %s failed (%d): %s" % (
            PROGRAM, " ".join(arguments), result.returncode, result.stderr))
    return result.stdout


def command_names(overview):
    """The commands `mirask-release --help` lists, in its order."""
    names = re.findall(r"^  ([a-z]+) {2,}\S", overview, re.M)
    if not names:
        raise HelpError("no commands in %s --help:\n%s" % (PROGRAM, overview))
    return names


def parse_help(name, text):
    """A command's --help as [(kind, value)]: ("usage", words after the program's name),
    ("paragraph", [lines]), ("options", [(option, argument or None, [lines])]), ("exit", [lines])."""
    def fail(why):
        raise HelpError("%s %s --help: %s:\n%s" % (PROGRAM, name, why, text))

    if not text.endswith("\n"):
        fail("no line end at the end")
    lines = text[:-1].split("\n")
    prefix = "usage: %s %s " % (PROGRAM, name)
    if not lines[0].startswith(prefix) or len(lines) < 3 or lines[1] != "":
        fail("the first line is not %r and a blank line" % prefix)
    parts = [("usage", lines[0][len("usage: "):])]
    blocks = [block.split("\n") for block in "\n".join(lines[2:]).split("\n\n")]
    for block in blocks:
        if any(not line.strip() or line != line.rstrip() for line in block):
            fail("a blank line too many or a trailing space")
        if block[0] == "options:":
            options = []
            for line in block[1:]:
                head = OPTION_HEAD.fullmatch(line)
                if head:
                    options.append((head[1], head[2], [head[3]] if head[3] else []))
                elif options and line.startswith("    "):
                    options[-1][2].append(line.strip())
                else:
                    fail("an options line that is neither an option nor its continuation: %r" % line)
            if not options or any(not lines for _, _, lines in options):
                fail("an option without a description")
            parts.append(("options", options))
            continue
        paragraph = []
        exit_lines = None
        for line in block:
            if exit_lines is None and line.startswith("exit: "):
                exit_lines = [line[len("exit: "):]]
            elif exit_lines is None:
                if line.startswith(" "):
                    fail("an indented line outside the options: %r" % line)
                paragraph.append(line)
            elif line.startswith(" "):
                exit_lines.append(line.strip())
            else:
                fail("a line after the exit codes: %r" % line)
        if paragraph:
            parts.append(("paragraph", paragraph))
        if exit_lines is not None:
            parts.append(("exit", exit_lines))
    kinds = [kind for kind, _ in parts]
    if kinds.count("exit") != 1 or kinds[-1] != "exit" or kinds[1] != "paragraph":
        fail("not a usage line, a description, ... and the exit codes last")
    return parts


def escape(text):
    """Roff text: backslashes and minus signs escaped."""
    return text.replace("\\", "\\e").replace("-", "\\-")


def text_line(line):
    """A roff text line: names and paths are not hyphenated (re-leases/N.txt, MI-RASK_...),
    and a leading dot or quote would make the line a request."""
    words = [("\\%" + word if UNBROKEN.search(re.sub(r"\\f[BIR]", "", word)) else word)
             for word in line.split(" ")]
    line = " ".join(words)
    return "\\&" + line if line.startswith((".", "'")) else line


def marked(text, metavariables):
    """Escaped text with options in bold and the command's operands and values in italics."""
    pattern = OPTION.pattern
    if metavariables:
        words = sorted(metavariables, key=len, reverse=True)
        pattern += r"|(?<!\w)(?:%s)(?!\w)" % "|".join(map(re.escape, words))
    out, last = [], 0
    for match in re.finditer(pattern, text):
        font = "B" if match[0].startswith("--") else "I"
        out.append(escape(text[last:match.start()]))
        out.append("\\f%s%s\\fR" % (font, escape(match[0])))
        last = match.end()
    out.append(escape(text[last:]))
    return text_line("".join(out))


def metavariables(parts):
    """The words a command's usage line and options stand for: BUILD_DIR, N, PUBLIC ..."""
    usage = dict(parts)["usage"]
    words = {word.strip("[]") for word in usage.split()}
    words = {word for word in words if METAVARIABLE.fullmatch(word)}
    for kind, value in parts:
        if kind == "options":
            words.update(argument for _, argument, _ in value if argument)
    return words


def usage_line(usage):
    """The usage line in the fonts of a synopsis: literal words bold, what they stand for
    italic, brackets and bars roman."""
    out = []
    for token in usage.split():
        core = token.strip("[]")
        start = token.index(core) if core else len(token)
        before, after = token[:start], token[start + len(core):]
        if core == "|" or not core:
            out.append(escape(token))
        else:
            font = "I" if METAVARIABLE.fullmatch(core) else "B"
            out.append("%s\\f%s%s\\fR%s" % (before, font, escape(core), after))
    return text_line(" ".join(out))


def command_section(name, parts):
    names = metavariables(parts)
    out = [".SS " + name]
    for kind, value in parts:
        if kind == "usage":
            out.append(usage_line(value))
        elif kind == "paragraph":
            out.append(".PP")
            out.extend(marked(line, names) for line in value)
        elif kind == "options":
            for option, argument, lines in value:
                out.append(".TP")
                head = "\\fB%s\\fR" % escape(option)
                out.append(head + (" \\fI%s\\fR" % argument if argument else ""))
                out.extend(marked(line, names) for line in lines)
        elif kind == "exit":
            out.append(".PP")
            out.append(marked("Exit status: " + value[0], names))
            out.extend(marked(line, names) for line in value[1:])
    return out


def make_page(tool, template):
    version = help_output(tool, "--version").split()
    if len(version) != 2 or version[0] != PROGRAM:
        raise HelpError("%s --version printed %r" % (PROGRAM, " ".join(version)))
    commands = []
    for name in command_names(help_output(tool, "--help")):
        commands.extend(command_section(name, parse_help(name, help_output(tool, name, "--help"))))
    lines = template.split("\n")
    if lines.count("@COMMANDS@") != 1:
        raise HelpError("the template needs exactly one line @COMMANDS@")
    at = lines.index("@COMMANDS@")
    page = "\n".join(lines[:at] + commands + lines[at + 1:]).replace("@VERSION@", version[1])
    left = re.findall(r"@[A-Z]+@", page)
    if left:
        raise HelpError("the template has unknown placeholders: %s" % ", ".join(sorted(set(left))))
    return page


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    try:
        page = make_page(args.tool, template)
    except HelpError as error:
        print("man_page.py: %s" % error, file=sys.stderr)
        return 1
    # Whole or not at all: the build must not take a half-written page for a made one.
    temporary = args.output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(temporary, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
