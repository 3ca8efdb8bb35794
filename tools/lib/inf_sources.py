#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Lists the C and C++ sources an EDK II INF builds for X64 with GCC.

    inf_sources.py INF [--exclude NAME ...]

Prints absolute paths separated by ';' (a CMake list). Assembly sources and
files tagged for another tool chain are left out: the host build links only
C and C++ code.
"""
import os
import re
import sys

import cli


def sources(inf, exclude, suffixes=("c", "cpp")):
    base = os.path.dirname(os.path.abspath(inf))
    section = None
    out = []
    with open(inf, encoding="utf-8") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.match(r"^\[([^\]]+)\]$", line)
            if m:
                names = [s.strip().lower() for s in m.group(1).split(",")]
                section = any(n in ("sources", "sources.common", "sources.x64") for n in names)
                continue
            if not section:
                continue
            parts = [p.strip() for p in line.split("|")]
            path, family = parts[0], (parts[1] if len(parts) > 1 else "")
            if family and family.upper() not in ("GCC", "*"):
                continue
            if not re.search(r"\.(%s)$" % "|".join(suffixes), path, re.I):
                continue
            if os.path.basename(path) in exclude:
                continue
            full = os.path.join(base, path)
            if full not in out:
                out.append(full)
    return out


if __name__ == "__main__":
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(cli.usage_error("inf_sources.py", __doc__, args))
    inf = args[0]
    exclude = set(args[args.index("--exclude") + 1:]) if "--exclude" in args else set()
    print(";".join(sources(inf, exclude)), end="")
