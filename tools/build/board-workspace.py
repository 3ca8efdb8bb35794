#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Lays out the virtual server's EDK II workspace: OVMF as EDK II ships it,
plus the lines docs/firmware-build.md shows for adding the driver to a
platform, less the drivers of devices the virtual server lacks.

    board-workspace.py EDK2_DIR OUT_DIR

OUT_DIR gets OvmfPkg/, a copy of EDK2_DIR's, in which OvmfPkgX64.dsc and
OvmfPkgX64.fdf carry those lines and no other addition. The document's
section "Adding the driver to a platform" holds them, as fenced `dsc` and
`fdf` blocks whose first line names the file and the place:

    # OvmfPkgX64.dsc, end of [Defines]
    # OvmfPkgX64.dsc, end of the file
    # OvmfPkgX64.fdf, end of [FV.DXEFV]

so the documentation is what the board's build and its boot test use. The
drivers of devices the virtual server does not have (LEFT_OUT) leave both
files, component and volume entry together; each must be there once, so a
changed OVMF is noticed rather than built in full. The build then runs
with WORKSPACE=OUT_DIR and the project and EDK II on PACKAGES_PATH. Files are written only when their contents change, so that an
unchanged tree keeps EDK II's incremental build.
"""
import filecmp
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402
import paths  # noqa: E402

DOC_NAME = "docs/firmware-build.md"
DOC = os.path.join(paths.TOP, DOC_NAME)
SECTION = "## Adding the driver to a platform"
FILES = ("OvmfPkgX64.dsc", "OvmfPkgX64.fdf")
# OVMF's drivers for what the virtual server's machine lacks: it has no disk,
# no virtio or network device, no USB 1 or 2 controller, no USB keyboard, no
# ramfb, no kernel given on QEMU's command line and no EBC image, so
# these would be built, packed and dispatched to bind nothing. The console,
# the Shell (an interactive run boots to it), the VGA's video driver and
# everything the scenarios use stay.
LEFT_OUT = (
    # virtio transports and devices
    "OvmfPkg/VirtioPciDeviceDxe/VirtioPciDeviceDxe.inf",
    "OvmfPkg/Virtio10Dxe/Virtio10.inf",
    "OvmfPkg/VirtioBlkDxe/VirtioBlk.inf",
    "OvmfPkg/VirtioScsiDxe/VirtioScsi.inf",
    "OvmfPkg/VirtioRngDxe/VirtioRng.inf",
    "OvmfPkg/VirtioFsDxe/VirtioFsDxe.inf",
    "OvmfPkg/VirtioGpuDxe/VirtioGpu.inf",
    "OvmfPkg/VirtioNetDxe/VirtioNet.inf",
    # storage controllers, buses, disks and file systems
    "OvmfPkg/SataControllerDxe/SataControllerDxe.inf",
    "MdeModulePkg/Bus/Ata/AtaAtapiPassThru/AtaAtapiPassThru.inf",
    "MdeModulePkg/Bus/Ata/AtaBusDxe/AtaBusDxe.inf",
    "MdeModulePkg/Bus/Pci/NvmExpressDxe/NvmExpressDxe.inf",
    "MdeModulePkg/Bus/Scsi/ScsiBusDxe/ScsiBusDxe.inf",
    "MdeModulePkg/Bus/Scsi/ScsiDiskDxe/ScsiDiskDxe.inf",
    "MdeModulePkg/Bus/Usb/UsbMassStorageDxe/UsbMassStorageDxe.inf",
    "MdeModulePkg/Universal/Disk/DiskIoDxe/DiskIoDxe.inf",
    "MdeModulePkg/Universal/Disk/PartitionDxe/PartitionDxe.inf",
    "MdeModulePkg/Universal/Disk/RamDiskDxe/RamDiskDxe.inf",
    "MdeModulePkg/Universal/Disk/UdfDxe/UdfDxe.inf",
    "FatPkg/EnhancedFatDxe/Fat.inf",
    # USB 1 and 2 host controllers (the machine's is xHCI)
    "MdeModulePkg/Bus/Pci/UhciDxe/UhciDxe.inf",
    "MdeModulePkg/Bus/Pci/EhciDxe/EhciDxe.inf",
    # the ramfb display
    "OvmfPkg/QemuRamfbDxe/QemuRamfbDxe.inf",
    # the Shell's network commands (the build has no network stack)
    "ShellPkg/DynamicCommand/TftpDynamicCommand/TftpDynamicCommand.inf",
    "ShellPkg/DynamicCommand/HttpDynamicCommand/HttpDynamicCommand.inf",
    # a kernel and initrd given with -kernel, and the Shell's command for them
    "OvmfPkg/QemuKernelLoaderFsDxe/QemuKernelLoaderFsDxe.inf",
    "OvmfPkg/LinuxInitrdDynamicShellCommand/LinuxInitrdDynamicShellCommand.inf",
    # a USB keyboard (the console is COM1)
    "MdeModulePkg/Bus/Usb/UsbKbDxe/UsbKbDxe.inf",
    # EFI byte code: no option ROM or image of the machine's is EBC
    "MdeModulePkg/Universal/EbcDxe/EbcDxe.inf",
)
PLACE = re.compile(r"^# (OvmfPkgX64\.(?:dsc|fdf)), end of (?:\[([^\]]+)\]|(the file))$")


class LayoutError(Exception):
    pass


def doc_blocks(text):
    """[(file, section or None for the file's end, lines)] of the document's
    section, in the document's order."""
    start = text.find("\n%s\n" % SECTION)
    if start < 0:
        raise LayoutError("%s has no section '%s'" % (DOC_NAME, SECTION))
    body = text[start + len(SECTION) + 2:]
    following = re.search(r"^## ", body, re.M)
    body = body[:following.start()] if following else body
    blocks = []
    for m in re.finditer(r"^```(dsc|fdf)\n(.*?)^```$", body, re.M | re.S):
        lines = m.group(2).splitlines()
        place = PLACE.match(lines[0]) if lines else None
        if not place:
            raise LayoutError("a %s block in '%s' starts with %r, not '# FILE, end of [SECTION]'"
                              " or '# FILE, end of the file'"
                              % (m.group(1), SECTION, lines[0] if lines else ""))
        if not place.group(1).endswith(m.group(1)):
            raise LayoutError("a %s block in '%s' names %s" % (m.group(1), SECTION, place.group(1)))
        blocks.append((place.group(1), place.group(2), lines))
    for name in FILES:
        if not any(f == name for f, _, _ in blocks):
            raise LayoutError("'%s' in %s shows no lines for %s" % (SECTION, DOC_NAME, name))
    return blocks


def add_lines(text, section, lines, name):
    """text with lines at the end of section (before the next header), or at
    the end of the file."""
    block = "\n".join(lines) + "\n"
    if section is None:
        return text.rstrip("\n") + "\n\n" + block
    headers = list(re.finditer(r"^[ \t]*\[%s\][ \t]*$" % re.escape(section), text, re.M))
    if len(headers) != 1:
        raise LayoutError("%s has %d [%s] sections, not one" % (name, len(headers), section))
    following = re.search(r"^[ \t]*\[", text[headers[0].end():], re.M)
    at = headers[0].end() + following.start() if following else len(text)
    # Before the comment lines that head the next section.
    head = re.search(r"(?:^[ \t]*#[^\n]*\n|^[ \t]*\n)*\Z", text[:at], re.M)
    at = head.start() if head else at
    return text[:at] + block + "\n" + text[at:]


def leave_out(text, name, inf):
    """text without module inf: its component line in the DSC, with the
    block of settings it opens, or its INF line in the FDF."""
    if name.endswith(".dsc"):
        pattern = r"^[ \t]*%s[ \t]*(\{)?[ \t]*(?:#[^\n]*)?\n" % re.escape(inf)
    else:
        pattern = r"^[ \t]*INF[ \t]+%s[ \t]*\n" % re.escape(inf)
    found = list(re.finditer(pattern, text, re.M))
    if len(found) != 1:
        raise LayoutError("%s lists %s %d times, not once" % (name, inf, len(found)))
    start, end = found[0].start(), found[0].end()
    if found[0].group(0).rstrip().endswith("{"):
        close = re.compile(r"^[ \t]*\}[ \t]*\n", re.M).search(text, end)
        if not close:
            raise LayoutError("%s: the block of %s does not end" % (name, inf))
        end = close.end()
    return text[:start] + text[end:]


def copy_tree(source, target, own):
    """target as a copy of source: files copied (with their times) only when
    they differ, files source lacks removed; the top folder's files named in
    own are left to the caller."""
    for folder, dirs, files in os.walk(source):
        rel = os.path.relpath(folder, source)
        into = os.path.normpath(os.path.join(target, rel))
        os.makedirs(into, exist_ok=True)
        for gone in set(os.listdir(into)) - set(dirs) - set(files):
            path = os.path.join(into, gone)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) \
                else os.remove(path)
        for name in files:
            if rel == "." and name in own:
                continue
            src, dst = os.path.join(folder, name), os.path.join(into, name)
            if not (os.path.isfile(dst) and filecmp.cmp(src, dst, shallow=True)):
                shutil.copy2(src, dst)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) != 3 or any(arg.startswith("-") for arg in argv[1:]):
        return cli.usage_error("board-workspace.py", __doc__, argv[1:])
    edk2, out = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    ovmf = os.path.join(edk2, "OvmfPkg")
    if not os.path.isfile(os.path.join(ovmf, FILES[0])):
        sys.stderr.write("board-workspace: no %s in %s\n" % (FILES[0], ovmf))
        return 2
    try:
        with open(DOC, encoding="utf-8") as f:
            blocks = doc_blocks(f.read())
        texts = {}
        for name in FILES:
            with open(os.path.join(ovmf, name), encoding="utf-8") as f:
                texts[name] = f.read()
        for name, section, lines in blocks:
            texts[name] = add_lines(texts[name], section, lines, name)
        for name in FILES:
            for inf in LEFT_OUT:
                texts[name] = leave_out(texts[name], name, inf)
    except LayoutError as e:
        sys.stderr.write("board-workspace: %s\n" % e)
        return 1
    target = os.path.join(out, "OvmfPkg")
    copy_tree(ovmf, target, FILES)
    for name, text in texts.items():
        write_if_changed(os.path.join(target, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
