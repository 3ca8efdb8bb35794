#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Derives the virtual server's DSC and FDF from the installed EDK II's OVMF.

    derive-qemu-board.py EDK2_DIR OUT_DIR

The project carries no copy of OvmfPkgX64.dsc or .fdf: they are read from
EDK II at build time and edited here, each edit tied to the text it expects,
so that an EDK II whose OVMF no longer reads that way fails the build instead
of silently building something else. OUT_DIR (inside the workspace) gets:

  QemuBoard.dsc   OVMF's DSC, renamed, PcdPciExpressBaseAddress at 0x80000000,
                  ending in an !include of QemuBoardPkg/QemuBoard.dsc.inc
  QemuBoard.fdf   OVMF's FDF with its folder-relative !includes made
                  package-relative and the board's FV fragments added to
                  PEIFV and DXEFV
  DriverBaseLib/  BaseLib's INF under another name, beside links to BaseLib's
                  own sources, for the driver (see QemuBoard.dsc.inc)

Files are rewritten only when their text changes, so that an unchanged tree
keeps EDK II's incremental build.
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PLATFORM_GUID = "7EEDD58E-FA0F-4873-BDEC-06515E7237AD"
DRIVER_BASELIB_GUID = "A125DE2F-0637-4E93-A357-37DD1C5BDE69"
PCIE_BASE = "0x80000000"


class DeriveError(Exception):
    pass


def sub_once(pattern, replacement, text, what):
    new, count = re.subn(pattern, replacement, text, flags=re.M)
    if count != 1:
        raise DeriveError("expected one %s, found %d (pattern %r)" % (what, count, pattern))
    return new


def package_relative_includes(text, package):
    # An !include without a folder is relative to the file that holds it,
    # which the derived copy no longer sits beside.
    return re.sub(r"^(\s*!include\s+)([^\s/$]+)\s*$", r"\g<1>%s/\g<2>" % package, text, flags=re.M)


def append_to_section(text, section, lines, what):
    """Adds lines at the end of the named section, before the next header."""
    header = re.search(r"^\s*\[%s\]\s*$" % re.escape(section), text, re.M)
    if not header:
        raise DeriveError("no [%s] section for %s" % (section, what))
    following = re.search(r"^\s*\[", text[header.end():], re.M)
    at = header.end() + following.start() if following else len(text)
    block = "\n".join(lines) + "\n\n"
    return text[:at] + block + text[at:]


def derive_dsc(text, out_rel):
    text = sub_once(r"^(\s*PLATFORM_NAME\s*=\s*)Ovmf\s*$", r"\g<1>QemuBoard", text, "PLATFORM_NAME")
    text = sub_once(r"^(\s*PLATFORM_GUID\s*=\s*)\S+\s*$", r"\g<1>" + PLATFORM_GUID, text,
                    "PLATFORM_GUID")
    text = sub_once(r"^(\s*OUTPUT_DIRECTORY\s*=\s*)\S+\s*$", r"\g<1>" + out_rel, text,
                    "OUTPUT_DIRECTORY")
    text = sub_once(r"^(\s*FLASH_DEFINITION\s*=\s*)\S+\s*$",
                    r"\g<1>%s/QemuBoard.fdf\n  DEFINE QEMU_BOARD_BUILD = %s" % (out_rel, out_rel),
                    text, "FLASH_DEFINITION")
    # The driver's BMC log path assumes the PCI Express window there.
    text = sub_once(r"^(\s*gEfiMdePkgTokenSpaceGuid\.PcdPciExpressBaseAddress\|)0x[0-9A-Fa-f]+\s*$",
                    r"\g<1>" + PCIE_BASE, text, "PcdPciExpressBaseAddress setting")
    text = package_relative_includes(text, "OvmfPkg")
    return (
        "## Derived by tools/derive-qemu-board.py from OvmfPkg/OvmfPkgX64.dsc: do not edit.\n"
        + text.rstrip("\n")
        + "\n\n!include QemuBoardPkg/QemuBoard.dsc.inc\n"
    )


def derive_fdf(text):
    text = package_relative_includes(text, "OvmfPkg")
    text = append_to_section(text, "FV.PEIFV", ["!include QemuBoardPkg/QemuBoardPei.fdf.inc"],
                             "the board's PEI modules")
    text = append_to_section(text, "FV.DXEFV", ["!include QemuBoardPkg/QemuBoardDxe.fdf.inc"],
                             "the board's DXE modules")
    return ("## Derived by tools/derive-qemu-board.py from OvmfPkg/OvmfPkgX64.fdf: do not edit.\n"
            + text)


def derive_driver_baselib(text):
    text = sub_once(r"^(\s*BASE_NAME\s*=\s*)BaseLib\s*$", r"\g<1>DriverBaseLib", text, "BASE_NAME")
    text = sub_once(r"^(\s*FILE_GUID\s*=\s*)\S+\s*$", r"\g<1>" + DRIVER_BASELIB_GUID, text,
                    "FILE_GUID")
    text = re.sub(r"^\s*MODULE_UNI_FILE\s*=.*\n", "", text, flags=re.M)
    return ("## Derived by tools/derive-qemu-board.py from MdePkg/Library/BaseLib/BaseLib.inf:"
            " do not edit.\n" + text)


def link_sources(source, folder):
    """Links every entry of BaseLib's folder but its INF into folder. EDK II
    resolves a "../" source against its workspace and packages path, which
    an EDK II tree outside the workspace is not under; links resolve alike
    wherever the tree is."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(source):
        if name.endswith(".inf"):
            continue
        target, link = os.path.join(source, name), os.path.join(folder, name)
        if os.path.islink(link) and os.readlink(link) == target:
            continue
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def main(argv):
    if len(argv) != 3:
        (sys.stdout if argv[1:] == ["--help"] else sys.stderr).write(__doc__)
        return 0 if argv[1:] == ["--help"] else 2
    edk2, out = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    out_rel = os.path.relpath(out, TOP)
    if out_rel.startswith(".."):
        sys.stderr.write("derive-qemu-board: %s is outside the workspace %s\n" % (out, TOP))
        return 2
    baselib = os.path.join(edk2, "MdePkg/Library/BaseLib")
    driver_baselib = os.path.join(out, "DriverBaseLib")
    try:
        dsc = derive_dsc(read(os.path.join(edk2, "OvmfPkg/OvmfPkgX64.dsc")), out_rel)
        fdf = derive_fdf(read(os.path.join(edk2, "OvmfPkg/OvmfPkgX64.fdf")))
        inf = derive_driver_baselib(read(os.path.join(baselib, "BaseLib.inf")))
    except DeriveError as e:
        sys.stderr.write("derive-qemu-board: OVMF in %s reads differently: %s\n" % (edk2, e))
        return 1
    write_if_changed(os.path.join(out, "QemuBoard.dsc"), dsc)
    write_if_changed(os.path.join(out, "QemuBoard.fdf"), fdf)
    link_sources(baselib, driver_baselib)
    write_if_changed(os.path.join(driver_baselib, "DriverBaseLib.inf"), inf)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
