#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks the set-up and tear-down steps that EDK II's build generated for
TolvaneDxe's module entry against the order and the form the driver needs.

    check-startup-order.py [AutoGen.c]

EDK II derives the order from the [LibraryClasses] edges of every linked
library, and each step's form from its library's module type: an innocent INF
edit can move a step or turn a step that takes (ImageHandle, SystemTable) and
returns EFI_STATUS into one that takes nothing and returns RETURN_STATUS. So
the generated code itself is checked: each step's name, its declared result
and parameters, the arguments of its call and the status check after it.
Exits 1 and prints both lists on any difference.
"""
import argparse
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = os.path.join(
    TOP, "Build/ServerPlatformPkg/DEBUG_GCC5/X64/ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/"
    "TolvaneDxe/DEBUG/AutoGen.c")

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


def check(path):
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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("autogen", nargs="?", default=DEFAULT,
                        help="the driver's generated AutoGen.c (default: the GCC5 DEBUG build's)")
    args = parser.parse_args()
    try:
        problems = check(args.autogen)
    except (OSError, ValueError) as e:
        problems = ["cannot check %s: %s" % (args.autogen, e)]
    if problems:
        print("\n".join(problems))
        return 1
    print("start-up order: " + " -> ".join("%d %s [%s]" % s for s in STARTUP))
    return 0


if __name__ == "__main__":
    sys.exit(main())
