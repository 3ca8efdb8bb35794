#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks a TolvaneDxe image as EDK II's build left it.

    check-image.py MODULE_BUILD_DIR...

MODULE_BUILD_DIR is the driver's folder in a build's output tree (the one
that holds DEBUG/ and OUTPUT/), for any platform, target and tool chain.
Two checks, on each folder:
  - no dynamic initialisers: EDK II's linker scripts keep no .init_array
    (or .ctors) for anyone to run, so a C++ global with a constructor would
    link cleanly and never run. The linked ELF image (DEBUG/TolvaneDxe.dll)
    and the linker's map are searched for such sections.
  - the start-up order and each step's form in the generated AutoGen.c
    (tools/check-startup-order.py).
Prints one line per image; exits 1 when any check fails, 2 on bad usage.
"""
import argparse
import os
import re
import struct
import sys
from importlib import import_module

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
startup_order = import_module("check-startup-order")

INITIALISER_SECTIONS = (".init_array", ".preinit_array", ".ctors")
_INITIALISER = re.compile(r"(?<![\w.])(%s)(?![\w])" % "|".join(re.escape(s) for s in
                                                             INITIALISER_SECTIONS))


def elf_sections(path):
    """Section names of a 64-bit little-endian ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("%s is not a 64-bit little-endian ELF file" % path)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strings_at = headers[shstrndx][4]
    names = []
    for name, *_ in headers:
        end = data.index(b"\0", strings_at + name)
        names.append(data[strings_at + name:end].decode("ascii", "replace"))
    return names


def initialisers(module_dir):
    """Problems: dynamic initialiser sections in the image or its map."""
    debug = os.path.join(module_dir, "DEBUG")
    problems = []
    elf = os.path.join(debug, "TolvaneDxe.dll")
    found = [s for s in elf_sections(elf)
             if any(s == n or s.startswith(n + ".") for n in INITIALISER_SECTIONS)]
    if found:
        problems.append("dynamic initialisers in %s: sections %s" % (elf, ", ".join(found)))
    mapfile = os.path.join(debug, "TolvaneDxe.map")
    with open(mapfile, encoding="utf-8", errors="replace") as f:
        lines = [(n, line.rstrip()) for n, line in enumerate(f, 1) if _INITIALISER.search(line)]
    if lines:
        problems.append("dynamic initialisers in %s:\n%s"
                        % (mapfile, "\n".join("  %d: %s" % entry for entry in lines[:10])))
    return problems


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="Example: check-image.py Build/ServerPlatformPkg/DEBUG_GCC5/X64/"
               "ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe")
    parser.add_argument("module_dirs", nargs="+", metavar="MODULE_BUILD_DIR")
    args = parser.parse_args()
    failed = 0
    for module_dir in args.module_dirs:
        autogen = os.path.join(module_dir, "DEBUG", "AutoGen.c")
        try:
            problems = initialisers(module_dir) + startup_order.check(autogen)
        except (OSError, ValueError, IndexError, struct.error) as e:
            problems = ["cannot check %s: %s" % (module_dir, e)]
        if problems:
            failed += 1
            print("FAIL %s" % module_dir)
            print("\n".join("     " + line for p in problems for line in p.splitlines()))
        else:
            print("ok   %s: no dynamic initialisers; start-up order and forms as required"
                  % module_dir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
