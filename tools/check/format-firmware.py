#!/usr/bin/env python3
"""Formats the firmware's C++ sources: clang-format (.clang-format), then
EDK II's layout of every function head at namespace scope.

  format-firmware.py [--check] [FILE...]

Without FILEs: every tracked .cpp and .h of the firmware packages. A head
becomes its return type on one line, EFIAPI on the next, then the name with
one parameter a line, the parameters' names aligned, and the closing
parenthesis on a line of its own:

  EFI_STATUS
  EFIAPI
  DebugPrintLevelConstructor (
    IN EFI_HANDLE        ImageHandle,
    IN EFI_SYSTEM_TABLE  *SystemTable
    )

A head without parameters takes VOID on its line. Member functions keep
clang-format's layout. --check changes nothing and exits 1
when a file is not formatted, naming it.

Copyright (c) 2026, The TolvaneDxe authors.
SPDX-License-Identifier: BSD-2-Clause-Patent
"""

import difflib
import os
import pathlib
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402

TOP = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = ["Library", "Include", "ServerPlatformPkg", "ServerSiliconPkg", "CpRcPkg", "QemuBoardPkg"]

# What starts a line at namespace scope but is no function head.
NOT_A_HEAD = re.compile(
    r"^(#|//|/\*|\*|\}|\{|namespace\b|template\b|class\b|struct\b|union\b|enum\b|"
    r"static_assert\b|using\b|typedef\b|return\b|extern \"C\" \{|[A-Z_]+ \(\()")
MODIFIERS = {"IN", "OUT", "OPTIONAL", "CONST", "const", "EFIAPI"}


def firmware_files():
    listed = subprocess.run(["git", "-C", str(TOP), "ls-files", "--"] + PACKAGES,
                            check=True, capture_output=True, text=True).stdout.split()
    return [TOP / name for name in listed if name.endswith((".cpp", ".h"))]


def matching_paren(text, start):
    """Index of the parenthesis closing the one at start, or -1."""
    depth = 0
    for index in range(start, len(text)):
        if text[index] == "(":
            depth += 1
        elif text[index] == ")":
            depth -= 1
            if depth == 0:
                return index
        elif text[index] in ";{}" and depth > 0:
            return -1
    return -1


def split_top_level(text):
    """The parameters of a list, split at commas outside brackets."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "(<[":
            depth += 1
        elif char in ")>]":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    parts.append(current)
    return [" ".join(part.split()) for part in parts]


def split_parameter(parameter):
    """(type, name) of one parameter; the name keeps its '*' and OPTIONAL."""
    words = parameter.split(" ")
    optional = words[-1] == "OPTIONAL"
    if optional:
        words = words[:-1]
    if parameter == "..." or len(words) < 2 or words[-1] in MODIFIERS:
        return parameter, ""
    name = words[-1]
    kind = " ".join(words[:-1])
    while kind.endswith(("*", "&")):
        name = kind[-1] + name
        kind = kind[:-1].rstrip()
    return kind, name + (" OPTIONAL" if optional else "")


def layout_head(head, parameters):
    """The EDK II form of one head: head is everything before the list."""
    words = " ".join(head.split()).split(" ")
    name = words[-1]
    front = words[:-1]
    lines = []
    linkage = []
    if front[:2] == ["extern", '"C"']:
        linkage, front = ['extern "C"'], front[2:]
    calling = []
    if front and front[-1].lstrip("*") == "EFIAPI":
        stars = front[-1][: len(front[-1]) - len("EFIAPI")]
        front = front[:-1]
        if stars:
            front[-1] += " " + stars if not front[-1].endswith("*") else stars
        calling = ["EFIAPI"]
    if name.startswith("*"):
        # "VOID *Name": the pointer belongs to the return type.
        stars = name[: len(name) - len(name.lstrip("*"))]
        name = name.lstrip("*")
        front.append(stars)
    returned = " ".join(front).replace(" *", " *").strip()
    returned = re.sub(r"\s+\*", " *", returned)
    lines += linkage
    if returned:
        lines.append(returned)
    lines += calling
    split = split_top_level(parameters)
    if split == [""]:
        split = ["VOID"]  # the same in C++, and what EDK II writes
    lines.append(name + " (")
    pairs = [split_parameter(parameter) for parameter in split]
    width = max(len(kind) for kind, named in pairs if named) if any(n for _, n in pairs) else 0
    for index, (kind, named) in enumerate(pairs):
        comma = "," if index < len(pairs) - 1 else ""
        if named:
            lines.append("  %s%s%s%s" % (kind, " " * (width - len(kind) + 2), named, comma))
        else:
            lines.append("  %s%s" % (kind, comma))
    return lines


def relayout(text):
    """Every function head at namespace scope in EDK II's form."""
    out = []
    position = 0
    line_start = re.compile(r"^(?=[A-Za-z_\[])", re.M)
    for match in line_start.finditer(text):
        start = match.start()
        if start < position:
            continue
        line = text[start:text.find("\n", start)]
        template = re.match(r"template <[^()]*> ", line)
        if template:
            # Its own line, ahead of the head.
            start += template.end()
            line = line[template.end():]
        if NOT_A_HEAD.match(line):
            continue
        opening = text.find("(", start)
        if opening < 0:
            continue
        head = text[start:opening]
        # A variable with an initialiser, a statement, a label or a macro, not
        # a head; clang-format leaves a head on one line.
        if re.search(r"[=;{}#\"\n]|[^:]:[^:]", head.replace('extern "C"', "")) or not head.strip():
            continue
        if not re.search(r"[A-Za-z_][A-Za-z_0-9]*\s*$", head):
            continue
        closing = matching_paren(text, opening)
        if closing < 0:
            continue
        after = re.match(r"[ \t]*(const)?[ \t]*\n?[ \t]*([{;])", text[closing + 1:])
        if not after:
            continue
        parameters = text[opening + 1:closing]
        if "(" in parameters:
            continue  # function pointers and arrays by reference keep their layout
        lines = layout_head(head, parameters)
        ending = after.group(2)
        tail_start = closing + 1 + after.end()
        lines.append("  )" + (";" if ending == ";" else ""))
        if ending == "{":
            lines.append("{")
        out.append(text[position:start].rstrip(" ") + ("\n" if template else ""))
        out.append("\n".join(lines))
        position = tail_start
    out.append(text[position:])
    return "".join(out)


def formatted(path, clang_format):
    source = path.read_text()
    result = subprocess.run([clang_format, "--style=file", "--assume-filename=" + str(path)],
                            input=source, check=True, capture_output=True, text=True).stdout
    return source, relayout(result)


def main():
    parser = cli.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="change nothing; exit 1 if unformatted")
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    args = parser.parse_args()
    clang_format = shutil.which("clang-format")
    if clang_format is None:
        print("format-firmware.py: clang-format not found (apt-get install clang-format)",
              file=sys.stderr)
        return 2
    files = [path.resolve() for path in args.files] or firmware_files()
    unformatted = []
    for path in files:
        if not path.is_file():
            print("format-firmware.py: no file %s" % path, file=sys.stderr)
            return 2
        source, result = formatted(path, clang_format)
        if source != result:
            unformatted.append((path, source, result))
            if not args.check:
                path.write_text(result)
    for path, source, result in unformatted:
        name = str(path.relative_to(TOP))
        print(("unformatted: %s" if args.check else "formatted: %s") % name)
        if args.check:
            # What it would change, as a diff: the layout wanted on the + lines.
            sys.stdout.writelines(difflib.unified_diff(
                source.splitlines(True), result.splitlines(True), "a/" + name, "b/" + name))
    return 1 if args.check and unformatted else 0


if __name__ == "__main__":
    sys.exit(main())
