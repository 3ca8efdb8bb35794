#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Describes, for the host build, the modules EDK II's build linked into a driver.

    firmware_modules.py WORKSPACE DRIVER_BUILD_DIR OUT.cmake

Reads the driver's generated GNUmakefile and those of the libraries it links,
and writes a CMake file that sets, for each module M (the driver first):
  FW_MODULES            list of module names
  FW_<M>_DIR            source folder
  FW_<M>_INF            INF file
  FW_<M>_MAKEFILE       its generated GNUmakefile
  FW_<M>_AUTOGEN_DIR    folder of the module's AutoGen.h (and AutoGen.c)
  FW_<M>_INCLUDES       the include folders EDK II compiled it with
  FW_<M>_SOURCES        its C and C++ sources for X64/GCC
  FW_<M>_NASM_OBJECTS   objects EDK II assembled from its .nasm sources
  FW_<M>_C_FLAGS        the flags EDK II compiled it with (CC_FLAGS), less
                        those that cannot apply to a host shared object
  FW_<M>_CODEGEN_FLAGS  of the flags left out, those that shape the code
                        (-O..., -flto, -fpie), in their order: the bench's
                        build puts them back to count what ships
and, of the driver's link (DLINK_FLAGS):
  FW_LINK_CODEGEN_FLAGS the optimisation the firmware links with
The host build thus compiles exactly the firmware's modules, with the
firmware's own generated settings.
"""
import os
import re
import shlex
import sys

import cli
import inf_sources


# Of the flags below, those that shape the firmware's code: the host suite
# leaves them out, the bench's build puts them back (FW_<M>_CODEGEN_FLAGS,
# FW_LINK_CODEGEN_FLAGS) to count what ships. Its shared object links with
# -Bsymbolic, where the firmware's -fpie holds: every definition binds
# inside the image.
CODEGEN = [r"-O\S*", r"-flto(=\S*)?", r"-f(pie|PIE)"]

# Firmware compile flags the host's shared object cannot take, as (pattern,
# arguments the flag takes, why). The host build gives its own instead.
NOT_FOR_THE_HOST = [
    (r"-g(gdb|dwarf\S*|\d)?", 0, "debug information is the host build type's"),
    (CODEGEN[0], 0, "so is optimisation: debuggers and sanitizers see every step"),
    (r"-include", 1, "AutoGen.h: the host build includes each module's by its path"),
    (CODEGEN[1], 0, "link-time optimisation belongs to the firmware's own link"),
    (r"-f(pie|PIE|pic|PIC)", 0, "position-independent executable code; a shared object takes -fPIC"),
    (r"-fno-asynchronous-unwind-tables", 0,
     "debuggers, sanitizer reports and the host's unwinding walk through firmware frames"),
]


def host_flags(flags):
    """flags (a command line's words) without those in NOT_FOR_THE_HOST."""
    kept, skip = [], 0
    for flag in flags:
        if skip:
            skip -= 1
            continue
        rule = next((r for r in NOT_FOR_THE_HOST if re.fullmatch(r[0], flag)), None)
        if rule:
            skip = rule[1]
        else:
            kept.append(flag)
    return kept


def codegen_flags(flags):
    """The flags of CODEGEN among flags, in their order."""
    return [f for f in flags if any(re.fullmatch(p, f) for p in CODEGEN)]


def read_makefile(path):
    text = open(path, encoding="utf-8").read().replace("\\\n", " ")
    values = {}
    for line in text.splitlines():
        m = re.match(r"^([A-Z_]+)\s*=\s*(.*)$", line)
        if m and m.group(1) not in values:
            values[m.group(1)] = m.group(2).strip()
    return values


def expand(value, values, depth=0):
    def sub(m):
        name = m.group(1)
        return expand(values.get(name, os.environ.get(name, "")), values, depth + 1)
    return re.sub(r"\$\(([A-Z_]+)\)", sub, value) if depth < 10 else value


def describe(build_dir, values):
    name = values["MODULE_NAME"]
    module_dir = expand(values["MODULE_DIR"], values)
    inf = os.path.join(module_dir, values["MODULE_FILE"])
    includes = [expand(i[2:], values) for i in values.get("INC", "").split() if i.startswith("-I")]
    c_sources = inf_sources.sources(inf, set())
    nasm = inf_sources.sources(inf, set(), suffixes=("nasm",))
    cc_flags = shlex.split(expand(values.get("CC_FLAGS", ""), values))
    output = expand(values["OUTPUT_DIR"], values)
    nasm_objects = [
        os.path.join(output, os.path.splitext(os.path.relpath(s, module_dir))[0] + ".obj")
        for s in nasm
    ]
    return name, {
        "DIR": module_dir,
        "INF": inf,
        "MAKEFILE": os.path.join(build_dir, "GNUmakefile"),
        "AUTOGEN_DIR": expand(values["DEBUG_DIR"], values),
        "INCLUDES": includes,
        "SOURCES": c_sources,
        "NASM_OBJECTS": nasm_objects,
        "C_FLAGS": host_flags(cc_flags),
        "CODEGEN_FLAGS": codegen_flags(cc_flags),
    }


def main():
    if len(sys.argv) != 4 or sys.argv[1].startswith("-"):
        sys.exit(cli.usage_error("firmware_modules.py", __doc__, sys.argv[1:]))
    workspace, driver_dir, out = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    # The makefiles take WORKSPACE from the environment of the build.
    os.environ["WORKSPACE"] = workspace
    driver = read_makefile(os.path.join(driver_dir, "GNUmakefile"))
    modules = [describe(driver_dir, driver)]
    for lib in expand(driver.get("STATIC_LIBRARY_FILES", ""), driver).split():
        lib_dir = os.path.dirname(os.path.dirname(lib))
        if os.path.abspath(lib_dir) == driver_dir:
            continue
        modules.append(describe(lib_dir, read_makefile(os.path.join(lib_dir, "GNUmakefile"))))
    with open(out, "w", encoding="utf-8") as f:
        f.write("# Generated by tools/lib/firmware_modules.py; do not edit.\n")
        f.write("set(FW_MODULES %s)\n" % " ".join(n for n, _ in modules))
        link = codegen_flags(shlex.split(expand(driver.get("DLINK_FLAGS", ""), driver)))
        f.write("set(FW_LINK_CODEGEN_FLAGS %s)\n" % " ".join('"%s"' % v for v in link))
        for name, d in modules:
            for key, value in d.items():
                items = value if isinstance(value, list) else [value]
                f.write("set(FW_%s_%s %s)\n" % (name, key, " ".join('"%s"' % v for v in items)))


if __name__ == "__main__":
    main()
