#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks that every tracked source file names its licence and copyright
near its top: a line with "SPDX-License-Identifier: BSD-2-Clause-Patent"
and one with "Copyright (c)".

    check-licence-headers.py

Source files: C and C++ (.c, .cpp, .h), EDK II's INF, DEC, DSC and FDF and
their fragments (.inc), Python, shell, CMake, and any file that starts with
"#!". Exits 1 and names each file that lacks a line.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SPDX = "SPDX-License-Identifier: BSD-2-Clause-Patent"
COPYRIGHT = "Copyright (c)"
SUFFIXES = (".c", ".cpp", ".h", ".inf", ".dec", ".dsc", ".fdf", ".inc", ".py", ".sh", ".cmake")
HEAD_LINES = 30


def comment_lines(head):
    """The head's lines without their comment markers and indentation."""
    return [line.strip().lstrip("#/*").strip() for line in head.splitlines()]


def is_source(path, head):
    name = os.path.basename(path)
    return name.endswith(SUFFIXES) or name == "CMakeLists.txt" or head.startswith("#!")


def main():
    if len(sys.argv) > 1:
        return cli.usage_error("check-licence-headers.py", __doc__, sys.argv[1:])
    files = subprocess.run(["git", "-C", TOP, "ls-files", "-z"], check=True,
                           stdout=subprocess.PIPE).stdout.decode().split("\0")
    missing = []
    for path in filter(None, files):
        full = os.path.join(TOP, path)
        if not os.path.isfile(full):
            continue  # deleted in the work tree, not yet in the index
        with open(full, encoding="utf-8", errors="replace") as f:
            head = "".join(f.readline() for _ in range(HEAD_LINES))
        if not is_source(path, head):
            continue
        lines = comment_lines(head)
        lacks = [what for what, present in ((SPDX, SPDX in lines),
                                            (COPYRIGHT, any(l.startswith(COPYRIGHT) for l in lines)))
                 if not present]
        if lacks:
            missing.append("%s: no %s line in its first %d lines"
                           % (path, " and no ".join('"%s"' % w for w in lacks), HEAD_LINES))
    for line in missing:
        print("check-licence-headers: " + line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
