# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What each scenario puts on the virtual server. A scenario is data that the
firmware reads from fw_cfg files, so none needs a rebuild: the HOBs the
earlier boot phase would hand off, the CMOS level bytes, the USB-serial
setting and where the PCI aperture starts (QemuBoardPkg/ScenarioPei), an
"EFIDebug" variable (QemuBoardPkg/BoardDxe), the plug script and the
host-data layout the in-guest checks compare against (GuestCheckDxe), plus
the BMC SIO's identity byte and the number of USB-serial adapters.

The platform data HOBs and the host-data layout come from the test side's
own description of them (tools/lib/platform_data.py), not from the firmware.
"""
import dataclasses
import os
import re
import struct

import platform_data
import run_options
from qemu_board import machine

PLATFORM = platform_data.load()

INFO_SHOWN = 0x80000042   # errors, warnings, information
ERRORS_ONLY = 0x80000000

CMOS_LEVEL_INDICES = (0x7A, 0x7B, 0x7C, 0x7D)  # least significant byte first

# Plug script operations (QemuBoard.h; GuestCheckDxe runs them).
WAIT, SIGNAL, UNPLUG, PLUG = (machine.USB_STEP_WAIT, machine.USB_STEP_SIGNAL,
                              machine.USB_STEP_UNPLUG, machine.USB_STEP_PLUG)
MOVE_BMC_BAR, RESTORE_BMC_BAR = machine.USB_STEP_MOVE_BMC_BAR, machine.USB_STEP_RESTORE_BMC_BAR


def replug_steps(adapters):
    """Once every adapter is bound: a message, the adapter on port 1 pulled,
    a message, the adapter plugged back, a message."""
    return ((WAIT, adapters), (SIGNAL, 0), (UNPLUG, 1), (WAIT, adapters - 1), (SIGNAL, 0),
            (PLUG, 1), (WAIT, adapters), (SIGNAL, 0))


def level_hob_guid(edk2):
    """The level HOB's name, gEfiGenericVariableGuid, as EDK II declares it."""
    with open(os.path.join(edk2, "MdeModulePkg/MdeModulePkg.dec"), encoding="utf-8") as f:
        m = re.search(r"^\s*gEfiGenericVariableGuid\s*=\s*\{([^}]*)\{([^}]*)\}\s*\}", f.read(),
                      re.M)
    if not m:
        raise ValueError("no gEfiGenericVariableGuid in %s's MdeModulePkg.dec" % edk2)
    head = [int(x, 16) for x in m.group(1).split(",") if x.strip()]
    tail = [int(x, 16) for x in m.group(2).split(",") if x.strip()]
    return struct.pack("<IHH8B", *head, *tail)


def host_data_layout():
    """The host-data block as the in-guest checks expect it."""
    return struct.pack("<I", PLATFORM.host_data_block_size) + b"".join(
        struct.pack("<16sII", s.hob.bytes, s.offset, s.size) for s in PLATFORM.host_data)


@dataclasses.dataclass
class Scenario:
    name: str
    summary: str
    # The main command's defaults (tools/run.sh's table).
    identity: int = run_options.value("identity")  # the BMC SIO's identity byte
    cmos_level: int = run_options.value("level")   # CMOS 0x7A..0x7D; None leaves CMOS alone
    hob_level: int = None         # the level HOB; None builds none
    efidebug: bytes = None        # the "EFIDebug" variable's data; None: no variable
    usb_serial: bool = run_options.value("usb-serial") == "on"  # PcdDebugToUsbSerialEnable
    # Bytes in each host-data HOB; None gives each its slice's size.
    host_data_sizes: tuple = None
    # Where the 32-bit PCI aperture starts. OVMF gives its base to the
    # largest BAR, the BMC's: by default the board's layout, BAR0 at
    # DRIVER_BMC_BAR; None keeps OVMF's own aperture, which places it lower.
    pci_mmio32_base: int = machine.DRIVER_BMC_BAR
    usb_adapters: int = 1         # USB-serial adapters, on root ports 1..N
    # The guest's plug script after its checks, (operation, argument) pairs:
    # WAIT n adapters bound, SIGNAL the after-console group, UNPLUG/PLUG port,
    # MOVE_BMC_BAR over a RAM pattern and RESTORE_BMC_BAR (checking it).
    usb_steps: tuple = ()
    # Another device with a large memory BAR at 2:0.0, the BMC's path at
    # buses 3 and 4.
    other_device: bool = False
    # Keep running after the in-guest checks (an interactive console).
    stay_on: bool = False

    @property
    def host_data_hob_sizes(self):
        return self.host_data_sizes or tuple(s.size for s in PLATFORM.host_data)

    def hob_records(self, level_guid):
        """(GUID, data) of every HOB the earlier boot phase hands off."""
        records = [(s.hob.bytes, s.contents(size))
                   for s, size in zip(PLATFORM.host_data, self.host_data_hob_sizes)]
        for hob in (PLATFORM.static_pointer_table,) + PLATFORM.setup:
            records.append((hob.hob.bytes, hob.contents()))
        if self.hob_level is not None:
            records.append((level_guid, struct.pack("<I", self.hob_level)))
        return records

    def setup(self, level_guid):
        """The machine this scenario boots: its fw_cfg files and devices."""
        files = {machine.FW_CFG_HOBS: b"".join(struct.pack("<16sI", g, len(d)) + d
                                               for g, d in self.hob_records(level_guid)),
                 machine.FW_CFG_USB_SERIAL: bytes([1 if self.usb_serial else 0]),
                 machine.FW_CFG_HOST_DATA_LAYOUT: host_data_layout()}
        if self.efidebug is not None:
            files[machine.FW_CFG_EFIDEBUG] = self.efidebug
        if self.stay_on:
            files[machine.FW_CFG_STAY_ON] = b"\x01"
        if self.usb_steps:
            files[machine.FW_CFG_USB_STEPS] = bytes(b for op, arg in self.usb_steps
                                                    for b in (op, arg))
        if self.pci_mmio32_base is not None:
            files[machine.FW_CFG_PCI_MMIO32_BASE] = struct.pack("<I", self.pci_mmio32_base)
        if self.cmos_level is not None:
            files[machine.FW_CFG_CMOS] = b"".join(
                bytes([index, (self.cmos_level >> (8 * n)) & 0xFF])
                for n, index in enumerate(CMOS_LEVEL_INDICES))
        return machine.Setup(files, identity=self.identity, usb_adapters=self.usb_adapters,
                             other_device=self.other_device)


_SLICES = tuple(s.size for s in PLATFORM.host_data)

# The boot test's scenarios (docs/virtual-server.md: the scenario table).
SCENARIOS = [
    Scenario("normal-board", "identity 0x26, level 0x80000042 in CMOS, USB-serial on"),
    # Off, the sink stays silent with an adapter bound when the driver prints.
    Scenario("other-identity-usb-off", "identity 0x27 selects register 0x20; USB-serial off",
             identity=0x27, usb_serial=False, usb_steps=((WAIT, 1), (SIGNAL, 0))),
    Scenario("cmos-level-errors-only", "CMOS level hides information from the consoles",
             cmos_level=ERRORS_ONLY),
    Scenario("level-hob-over-cmos", "the level HOB shows what the CMOS level would hide",
             cmos_level=ERRORS_ONLY, hob_level=INFO_SHOWN),
    Scenario("level-hob-errors-only", "the level HOB hides what the CMOS level would show",
             cmos_level=INFO_SHOWN, hob_level=ERRORS_ONLY),
    Scenario("efidebug-variable-over-cmos", "the EFIDebug variable shows what CMOS would hide",
             cmos_level=ERRORS_ONLY, efidebug=struct.pack("<Q", INFO_SHOWN)),
    Scenario("efidebug-oversized-falls-to-cmos", "an EFIDebug variable over 8 bytes is not read",
             cmos_level=INFO_SHOWN, efidebug=struct.pack("<QI", ERRORS_ONLY, 0)),
    Scenario("bmc-bar-elsewhere", "OVMF's own aperture puts BAR0 below the driver's address",
             pci_mmio32_base=None),
    Scenario("host-data-hob-lengths",
             "a longer first and a shorter third host-data HOB than their slices",
             host_data_sizes=(_SLICES[0] + 64,) + _SLICES[1:-1] + (100,)),
    # The adapters bind after the after-console signal: the guest signals the
    # group again (the driver prints its message each time) around a plug.
    Scenario("usb-adapter-replug",
             "the adapter removed and plugged back between messages: gone, it misses one",
             usb_steps=replug_steps(1)),
    Scenario("two-usb-adapters",
             "only the first handle's adapter receives; replugged, the first goes last",
             usb_adapters=2, usb_steps=replug_steps(2)),
    # On a path the platform configured the log follows the real bridge
    # chain, not whatever answers at bus 2.
    Scenario("bmc-path-numbered-deeper",
             "a second VGA at 2:0.0, the BMC at 4:0.0: its memory is left alone",
             other_device=True, usb_steps=((WAIT, 1), (SIGNAL, 0))),
    # The bridges forward it and BAR0 decodes it, but RAM answers there: the
    # memory map alone tells, and the message skips the log.
    Scenario("bmc-bar-over-ram",
             "BAR0 and the bridges' windows moved over a RAM pattern: no log byte lands in it",
             usb_steps=((WAIT, 1), (SIGNAL, 0), (MOVE_BMC_BAR, 0), (SIGNAL, 0),
                        (RESTORE_BMC_BAR, 0), (SIGNAL, 0))),
]
