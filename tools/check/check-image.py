#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks a TolvaneDxe image as EDK II's build left it.

    check-image.py MODULE_BUILD_DIR...

MODULE_BUILD_DIR is the driver's folder in a build's output tree (the one
that holds DEBUG/ and OUTPUT/), for any platform, target and tool chain;
tools/build/edk2-build.sh runs this once for each build of either platform.
Two checks, on each folder:
  - no dynamic initialisers: EDK II's linker scripts keep no .init_array
    (or .ctors) for anyone to run, so a C++ global with a constructor would
    link cleanly and never run. The linked ELF image (DEBUG/TolvaneDxe.dll)
    and the linker's map are searched for such sections (CLANGPDB: the PE
    image lld-link wrote, TolvaneDxe.dll, and its map).
  - the set-up and tear-down steps of the module entry in the generated
    DEBUG/AutoGen.c, against the order and the form the driver needs. EDK II
    derives the order from the [LibraryClasses] edges of every linked
    library, and each step's form from its library's module type: an
    innocent INF edit can move a step or turn a step that takes
    (ImageHandle, SystemTable) and returns EFI_STATUS into one that takes
    nothing and returns RETURN_STATUS. So the generated code itself is
    checked: each step's name, its declared result and parameters, the
    arguments of its call and the status check after it.
Prints one line per image (both lists of steps on a difference); exits 1
when any check fails, 2 on bad usage.
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402
import pe_image  # noqa: E402

INITIALISER_SECTIONS = (".init_array", ".preinit_array", ".ctors")
# lld-link (CLANGPDB) gathers the MSVC ABI's initialisers from .CRT$XC* input
# sections (into .rdata, so only its map names them).
_INITIALISER = re.compile(r"(?<![\w.])(%s|\.CRT\$XC\w*)(?![\w])"
                          % "|".join(re.escape(s) for s in INITIALISER_SECTIONS))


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
    with open(elf, "rb") as f:
        pe = f.read(2) == b"MZ"
    names = [s["name"] for s in pe_image.read(elf).sections] if pe else elf_sections(elf)
    found = [s for s in names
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


# The two forms of a step: declared result, declared parameters, the
# arguments of its call and the check of its status.
FORMS = {
    "EFI": ("EFI_STATUS", "IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable",
            "ImageHandle, SystemTable", "ASSERT_EFI_ERROR"),
    "RETURN": ("RETURN_STATUS", "VOID", "", "ASSERT_RETURN_ERROR"),
}

# The start-up steps, in order: (step, set-up routine, form).
STARTUP = [
    (1, "DebugPrintLevelConstructor", "EFI"),              # print level, debug mask protocol
    (3, "SerialConsoleConstructor", "EFI"),                # SIO UARTs, both UARTs programmed
    (4, "UefiRuntimeServicesTableLibConstructor", "EFI"),  # gRT
    (5, "UefiBootServicesTableLibConstructor", "EFI"),     # gImageHandle, gST, gBS
    (6, "UefiLibConstructor", "EFI"),                      # does nothing
    (7, "HobLibConstructor", "EFI"),                       # the HOB list
    (8, "ZintraHostDataLibConstructor", "EFI"),            # host-data block published
    (9, "SystemInfoLibConstructor", "EFI"),                # system-info interface
    (10, "SysHostPointerLibConstructor", "RETURN"),        # static pointer table
    (11, "DxeServicesTableLibConstructor", "EFI"),         # gDS
    (12, "DxeSetupLibConstructor", "RETURN"),              # setup data cache
]
# Step 2 of the order does nothing; it has no routine of its own here.
TEARDOWN = [("DebugPrintLevelDestructor", "EFI")]


def squeeze(text):
    return " ".join(text.replace("*", " *").split()).replace("* ", "*")


def declarations(text):
    """{routine: (result, parameters)} of the steps AutoGen.c declares."""
    found = {}
    for m in re.finditer(r"^(EFI_STATUS|RETURN_STATUS)\s+EFIAPI\s+(\w+)\s*\(([^)]*)\)\s*;",
                         text, re.M):
        found[m.group(2)] = (m.group(1), squeeze(m.group(3)))
    return found


def steps(text, function, declared):
    """[(routine, form or a description of what it is)] in call order."""
    m = re.search(r"^%s\s*\([^)]*\)\s*\{(.*?)^\}" % function, text, re.S | re.M)
    if not m:
        raise ValueError("no %s in the generated module entry" % function)
    found = []
    for call in re.finditer(r"^\s*Status = (\w+) \(([^)]*)\);\s*(\w+) \(Status\);",
                            m.group(1), re.M):
        name, arguments, check = call.group(1), squeeze(call.group(2)), call.group(3)
        result, parameters = declared.get(name, ("undeclared", "?"))
        shape = (result, parameters, arguments, check)
        form = next((f for f, want in FORMS.items() if want == shape), None)
        found.append((name, form or "%s (%s), called (%s), then %s" % shape))
    return found


def show(entries):
    return ", ".join("%s [%s]" % entry for entry in entries)


def startup_order(path):
    """Returns the problems found in one AutoGen.c (empty when it is right)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    declared = declarations(text)
    want_setup = [(name, form) for _, name, form in STARTUP]
    got_setup = steps(text, "ProcessLibraryConstructorList", declared)
    got_teardown = steps(text, "ProcessLibraryDestructorList", declared)
    if got_setup == want_setup and got_teardown == TEARDOWN:
        return []
    return ["start-up order or form differs from the required one (%s)" % path,
            "  required set-up:     " + show(want_setup),
            "  generated set-up:    " + show(got_setup),
            "  required tear-down:  " + show(TEARDOWN),
            "  generated tear-down: " + show(got_teardown)]


def main():
    parser = cli.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="Example: check-image.py Build/ServerPlatformPkg/DEBUG_GCC5/X64/"
               "ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe")
    parser.add_argument("module_dirs", nargs="+", metavar="MODULE_BUILD_DIR")
    args = parser.parse_args()
    failed = 0
    for module_dir in args.module_dirs:
        autogen = os.path.join(module_dir, "DEBUG", "AutoGen.c")
        try:
            problems = initialisers(module_dir) + startup_order(autogen)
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
