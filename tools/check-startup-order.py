#!/usr/bin/env python3
"""Checks the set-up and tear-down steps that EDK II's build generated for
TolvaneDxe's module entry against the order the driver needs.

    check-startup-order.py [AutoGen.c]

EDK II derives the order from the [LibraryClasses] edges of every linked
library; an innocent INF edit can move a step, so the generated code itself
is checked. Exits 1 and prints both lists on any difference.
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = os.path.join(
    TOP, "Build/ServerPlatformPkg/DEBUG_GCC5/X64/ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/"
    "TolvaneDxe/DEBUG/AutoGen.c")

# The start-up steps, in order: (step, set-up routine).
STARTUP = [
    (1, "DebugPrintLevelConstructor"),             # print level, debug mask protocol
    (3, "SerialConsoleConstructor"),               # SIO UARTs, both UARTs programmed
    (4, "UefiRuntimeServicesTableLibConstructor"),  # gRT
    (5, "UefiBootServicesTableLibConstructor"),     # gImageHandle, gST, gBS
    (6, "UefiLibConstructor"),                      # does nothing
    (7, "HobLibConstructor"),                       # the HOB list
    (8, "ZintraHostDataLibConstructor"),            # host-data block published
    (9, "SystemInfoLibConstructor"),                # system-info interface
    (10, "SysHostPointerLibConstructor"),           # static pointer table
    (11, "DxeServicesTableLibConstructor"),         # gDS
    (12, "DxeSetupLibConstructor"),                 # setup data cache
]
# Step 2 of the order does nothing; it has no routine of its own here.
TEARDOWN = ["DebugPrintLevelDestructor"]


def calls(text, function):
    m = re.search(r"^%s\s*\([^)]*\)\s*\{(.*?)^\}" % function, text, re.S | re.M)
    if not m:
        sys.exit("no %s in the generated module entry" % function)
    return re.findall(r"^\s*Status = (\w+) \(", m.group(1), re.M)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT
    text = open(path, encoding="utf-8").read()
    got_setup = calls(text, "ProcessLibraryConstructorList")
    got_teardown = calls(text, "ProcessLibraryDestructorList")
    want_setup = [name for _, name in STARTUP]
    ok = got_setup == want_setup and got_teardown == TEARDOWN
    if not ok:
        print("start-up order differs from the required one (%s)" % path)
        print("  required set-up:  " + ", ".join(want_setup))
        print("  generated set-up: " + ", ".join(got_setup))
        print("  required tear-down:  " + ", ".join(TEARDOWN))
        print("  generated tear-down: " + ", ".join(got_teardown))
        return 1
    print("start-up order: " + " -> ".join("%d %s" % s for s in STARTUP))
    return 0


if __name__ == "__main__":
    sys.exit(main())
