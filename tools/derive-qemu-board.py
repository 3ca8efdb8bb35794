#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Derives the virtual server's DSC and FDF from the installed EDK II's OVMF.

    derive-qemu-board.py EDK2_DIR OUT_DIR

The project carries no copy of OvmfPkgX64.dsc or .fdf: they are read from
EDK II at build time and edited here, each edit tied to the text it expects,
so that an EDK II whose OVMF no longer reads that way fails the build instead
of silently building something else. Nor does it copy the driver's settings:
they are read from ServerPlatformPkg/ServerPlatformPkg.dsc. OUT_DIR (inside
the workspace) gets:

  QemuBoard.dsc   OVMF's DSC, renamed, PcdPciExpressBaseAddress where the
                  driver's platform puts it, ending in an !include of
                  QemuBoard.dsc.inc beside it
  QemuBoard.dsc.inc
                  QemuBoardPkg/QemuBoard.dsc.inc with the driver's block
                  completed from ServerPlatformPkg.dsc: its library mapping,
                  PCD values and build options, where the block's own lines
                  (the board's differences) do not say otherwise; and the
                  platform's dynamic PCDs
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402
import paths  # noqa: E402

TOP = paths.TOP

PLATFORM_GUID = "7EEDD58E-FA0F-4873-BDEC-06515E7237AD"
DRIVER_BASELIB_GUID = "A125DE2F-0637-4E93-A357-37DD1C5BDE69"
PLATFORM_DSC = paths.REL["PLATFORM_DSC"]
BOARD_FRAGMENT = "QemuBoardPkg/QemuBoard.dsc.inc"
DRIVER_INF = "ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe.inf"
PCIE_BASE_PCD = "gEfiMdePkgTokenSpaceGuid.PcdPciExpressBaseAddress"
# PCD types a component block may carry; the others are the platform's only.
MODULE_PCD_TYPES = ("PcdsFixedAtBuild", "PcdsPatchableInModule", "PcdsFeatureFlag")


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


def dsc_lines(text):
    """The lines of a DSC without comments, blank lines and edge blanks."""
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].strip()
        if line:
            yield line


def section_kind(header, where):
    """The one section kind of a header such as [PcdsFixedAtBuild.X64]."""
    kinds = set()
    for name in header.split(","):
        parts = name.strip().split(".")
        if len(parts) > 2 or (len(parts) == 2 and parts[1].lower() not in ("common", "x64")):
            raise DeriveError("%s: section [%s] is scoped more narrowly than this derivation"
                              " reads" % (where, header))
        kinds.add(parts[0])
    if len(kinds) != 1:
        raise DeriveError("%s: section [%s] mixes kinds" % (where, header))
    return kinds.pop()


def split_pair(line, where):
    """NAME|VALUE of a library mapping or a PCD setting, stripped."""
    if "|" not in line:
        raise DeriveError("%s: '%s' is no NAME|VALUE line" % (where, line))
    name, value = line.split("|", 1)
    return name.strip(), value.strip()


class Platform:
    """What ServerPlatformPkg.dsc gives the driver."""

    def __init__(self, text):
        self.libraries = []      # (class, INF)
        self.pcds = []           # (type, name, value) that a component block can carry
        self.dynamic = []        # (section, line) of the platform's dynamic PCDs
        self.build_options = []
        self.components = {}     # INF: lines of its block
        self.includes = []
        section, block = None, None
        for line in dsc_lines(text):
            if block is not None:
                if line == "}":
                    block = None
                else:
                    self.components[block].append(line)
                continue
            if line.startswith("!include"):
                self.includes.append(line)
                continue
            if line.startswith(("!", "DEFINE")):
                raise DeriveError("%s: '%s' is more than this derivation reads"
                                  % (PLATFORM_DSC, line))
            header = re.match(r"^\[([^\]]+)\]$", line)
            if header:
                section = section_kind(header.group(1), PLATFORM_DSC)
                if section not in ("Defines", "SkuIds", "LibraryClasses", "BuildOptions",
                                   "Components") and not section.startswith("Pcds"):
                    raise DeriveError("%s: no derivation for section [%s]"
                                      % (PLATFORM_DSC, header.group(1)))
                continue
            if section == "LibraryClasses":
                self.libraries.append(split_pair(line, PLATFORM_DSC))
            elif section in MODULE_PCD_TYPES:
                self.pcds.append((section,) + split_pair(line, PLATFORM_DSC))
            elif section and section.startswith("Pcds"):
                self.dynamic.append((section, line))
            elif section == "BuildOptions":
                self.build_options.append(line)
            elif section == "Components":
                inf = line.rstrip("{").strip()
                self.components[inf] = []
                if line.endswith("{"):
                    block = inf
        if self.components.get(DRIVER_INF) != []:
            raise DeriveError("%s: the driver is not a plain component line (a block of its"
                              " own is not derived)" % PLATFORM_DSC)

    def pcd(self, name):
        found = [value for _, n, value in self.pcds if n == name]
        if not found:
            raise DeriveError("%s sets no %s" % (PLATFORM_DSC, name))
        return found[0]


def driver_block(fragment):
    """(start, end, indent, {subsection: [(comments, line)]}) of the driver's
    block in the board's fragment: the lines in which the board differs."""
    m = re.search(r"^([ \t]*)%s[ \t]*\{[ \t]*\n(.*?)^[ \t]*\}[ \t]*\n" % re.escape(DRIVER_INF),
                  fragment, re.M | re.S)
    if not m:
        raise DeriveError("%s has no block for %s" % (BOARD_FRAGMENT, DRIVER_INF))
    entries, subsection, comments = {}, None, []
    for raw in m.group(2).splitlines():
        line = raw.strip()
        if line.startswith("#"):
            comments.append(line)
            continue
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        sub = re.match(r"^<(\w+)>$", line)
        if sub:
            subsection = sub.group(1)
            if subsection not in ("LibraryClasses", "BuildOptions") + MODULE_PCD_TYPES:
                raise DeriveError("%s: no derivation for <%s> in the driver's block"
                                  % (BOARD_FRAGMENT, subsection))
            entries.setdefault(subsection, [])
            continue
        if subsection is None:
            raise DeriveError("%s: '%s' stands before any <section> of the driver's block"
                              % (BOARD_FRAGMENT, line))
        entries[subsection].append((comments, line))
        comments = []
    return m.start(), m.end(), m.group(1), entries


def complete_driver_block(platform, entries, indent):
    """The driver's block: the platform's settings, each replaced in place by
    the board's line for the same library class or PCD."""
    libraries = [[[], "%s|%s" % pair] for pair in platform.libraries]
    swapped = {}  # library class: (platform's INF, board's INF)
    for comments, line in entries.get("LibraryClasses", []):
        cls, inf = split_pair(line, BOARD_FRAGMENT)
        at = next((i for i, (c, _) in enumerate(platform.libraries) if c == cls), None)
        if at is None:
            libraries.append([comments, line])
        else:
            libraries[at] = [comments, "%s|%s" % (cls, inf)]
            swapped[cls] = (platform.libraries[at][1], inf)
    pcds = [[t, [], "%s|%s" % (name, value)] for t, name, value in platform.pcds]
    for pcd_type in MODULE_PCD_TYPES:
        for comments, line in entries.get(pcd_type, []):
            name, _, value = (p.strip() for p in line.partition("|"))
            # A PCD without a value here keeps the platform's value in another type.
            new = [pcd_type, comments, "%s|%s" % (name, value or platform.pcd(name))]
            at = next((i for i, p in enumerate(pcds) if p[2].split("|", 1)[0] == name), None)
            if at is None:
                pcds.append(new)
            else:
                pcds[at] = new
    options = [[[], line] for line in platform.build_options] \
        + [list(entry) for entry in entries.get("BuildOptions", [])]

    inner = indent + "  "
    out = ["%s%s {" % (indent, DRIVER_INF)]

    def subsection(name, items):
        if items:
            out.append("%s<%s>" % (inner, name))
            for comments, line in items:
                out.extend(inner + "  " + c for c in comments)
                out.append(inner + "  " + line)

    subsection("LibraryClasses", libraries)
    for pcd_type in MODULE_PCD_TYPES:
        subsection(pcd_type, [(c, line) for t, c, line in pcds if t == pcd_type])
    subsection("BuildOptions", options)
    out.append(indent + "}")
    return "\n".join(out) + "\n", swapped


def derive_fragment(fragment, platform):
    """The board's fragment with the driver's block completed, the platform's
    component settings given to the board's swapped library instances, and
    the platform's dynamic PCDs."""
    for include in platform.includes:
        if not re.search(r"^\s*%s\s*$" % re.escape(include), fragment, re.M):
            raise DeriveError("%s has '%s', which %s lacks" % (PLATFORM_DSC, include,
                                                                BOARD_FRAGMENT))
    start, end, indent, entries = driver_block(fragment)
    block, swapped = complete_driver_block(platform, entries, indent)
    text = fragment[:start] + block + fragment[end:]
    for inf, lines in platform.components.items():
        if inf == DRIVER_INF or not lines:
            continue
        board_inf = next((b for p, b in swapped.values() if p == inf), None)
        if board_inf is None:
            raise DeriveError("%s builds %s with settings of its own, and the board's driver"
                              " links it as OVMF's modules do: map an instance of its own in"
                              " %s" % (PLATFORM_DSC, inf, BOARD_FRAGMENT))
        # The board's instance is built as the platform builds the one it replaces.
        body = "".join("    %s\n" % line if line.startswith("<") else "      %s\n" % line
                       for line in lines)
        text = sub_once(r"^([ \t]*%s)[ \t]*$" % re.escape(board_inf),
                        lambda m: "%s {\n%s  }" % (m.group(1), body), text,
                        "plain component line for %s in %s" % (board_inf, BOARD_FRAGMENT))
    if platform.dynamic:
        text = text.rstrip("\n") + "\n\n# The dynamic PCDs of %s.\n" % PLATFORM_DSC
        section = None
        for kind, line in platform.dynamic:
            if kind != section:
                text += "[%s]\n" % kind
                section = kind
            text += "  %s\n" % line
    return ("## Derived by tools/derive-qemu-board.py from %s and %s: do not edit.\n"
            % (BOARD_FRAGMENT, PLATFORM_DSC) + text)


def derive_dsc(text, out_rel, pcie_base):
    text = sub_once(r"^(\s*PLATFORM_NAME\s*=\s*)Ovmf\s*$", r"\g<1>QemuBoard", text, "PLATFORM_NAME")
    text = sub_once(r"^(\s*PLATFORM_GUID\s*=\s*)\S+\s*$", r"\g<1>" + PLATFORM_GUID, text,
                    "PLATFORM_GUID")
    text = sub_once(r"^(\s*OUTPUT_DIRECTORY\s*=\s*)\S+\s*$", r"\g<1>" + out_rel, text,
                    "OUTPUT_DIRECTORY")
    text = sub_once(r"^(\s*FLASH_DEFINITION\s*=\s*)\S+\s*$",
                    r"\g<1>%s/QemuBoard.fdf\n  DEFINE QEMU_BOARD_BUILD = %s" % (out_rel, out_rel),
                    text, "FLASH_DEFINITION")
    # The driver's BMC log path assumes the PCI Express window where its own
    # platform puts it, for every module.
    text = sub_once(r"^(\s*%s\|)0x[0-9A-Fa-f]+\s*$" % re.escape(PCIE_BASE_PCD),
                    lambda m: m.group(1) + pcie_base, text,
                    "%s setting" % PCIE_BASE_PCD)
    text = package_relative_includes(text, "OvmfPkg")
    return (
        "## Derived by tools/derive-qemu-board.py from OvmfPkg/OvmfPkgX64.dsc: do not edit.\n"
        + text.rstrip("\n")
        + "\n\n!include %s/QemuBoard.dsc.inc\n" % out_rel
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
    if len(argv) != 3 or argv[1].startswith("-"):
        return cli.usage_error("derive-qemu-board.py", __doc__, argv[1:])
    edk2, out = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    out_rel = os.path.relpath(out, TOP)
    if out_rel.startswith(".."):
        sys.stderr.write("derive-qemu-board: %s is outside the workspace %s\n" % (out, TOP))
        return 2
    baselib = os.path.join(edk2, "MdePkg/Library/BaseLib")
    driver_baselib = os.path.join(out, "DriverBaseLib")
    try:
        platform = Platform(read(os.path.join(TOP, PLATFORM_DSC)))
        fragment = derive_fragment(read(os.path.join(TOP, BOARD_FRAGMENT)), platform)
        pcie_base = platform.pcd(PCIE_BASE_PCD)
    except DeriveError as e:
        sys.stderr.write("derive-qemu-board: the driver's settings: %s\n" % e)
        return 1
    try:
        dsc = derive_dsc(read(os.path.join(edk2, "OvmfPkg/OvmfPkgX64.dsc")), out_rel, pcie_base)
        fdf = derive_fdf(read(os.path.join(edk2, "OvmfPkg/OvmfPkgX64.fdf")))
        inf = derive_driver_baselib(read(os.path.join(baselib, "BaseLib.inf")))
    except DeriveError as e:
        sys.stderr.write("derive-qemu-board: OVMF in %s reads differently: %s\n" % (edk2, e))
        return 1
    write_if_changed(os.path.join(out, "QemuBoard.dsc"), dsc)
    write_if_changed(os.path.join(out, "QemuBoard.dsc.inc"), fragment)
    write_if_changed(os.path.join(out, "QemuBoard.fdf"), fdf)
    link_sources(baselib, driver_baselib)
    write_if_changed(os.path.join(driver_baselib, "DriverBaseLib.inf"), inf)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
