#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The paths of tools/lib/paths.sh for the Python tools: REL holds them as written
there (relative to the root); EDK2_BUILD, PLATFORM_BUILD, QEMU_BOARD_BUILD,
HOST_BUILD and PLATFORM_DSC are absolute; DRIVER_MODULE stays relative (the
driver's folder in an output tree)."""
import os
import re

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _read():
    values = {}
    with open(os.path.join(TOP, "tools", "lib", "paths.sh"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Z0-9_]+)=(\S+)$", line.strip())
            if m:
                values[m.group(1)] = m.group(2)
    return values


REL = _read()
PLATFORM_DSC = os.path.join(TOP, REL["PLATFORM_DSC"])
EDK2_BUILD = os.path.join(TOP, REL["EDK2_BUILD"])
PLATFORM_BUILD = os.path.join(TOP, REL["PLATFORM_BUILD"])
QEMU_BOARD_BUILD = os.path.join(TOP, REL["QEMU_BOARD_BUILD"])
HOST_BUILD = os.path.join(TOP, REL["HOST_BUILD"])
DRIVER_MODULE = REL["DRIVER_MODULE"]


def driver_build(tree):
    """The driver's folder in an output tree (PLATFORM_BUILD/DEBUG_GCC5, ...)."""
    return os.path.join(tree, DRIVER_MODULE)


if __name__ == "__main__":
    import sys
    import cli
    cli.ArgumentParser(description="Prints the build folders that tools/lib/paths.sh names, as the"
                       " Python tools see them (absolute), one NAME=PATH a line.").parse_args()
    for name in REL:
        value = globals()[name] if name != "DRIVER_MODULE" else DRIVER_MODULE
        print("%s=%s" % (name, value))
    sys.exit(0)
