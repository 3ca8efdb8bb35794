# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a scenario's boot of the virtual server must show: the boot test's
oracle (tools/qemu-test.py alone uses it). It knows the driver's messages and
their levels, the landmarks of OVMF's debug log, and how the level, the
handshake, the BMC log, the adapters and the host-data block follow from a
scenario and from what a build of the driver answers for GetBmcSioKind.
"""
import os
import re

import board_firmware as bfw
from qemu_board import machine, scenarios, sinks

# What each GetBmcSioKind instance answers; 16 runs the handshake.
BMC_SIO_KINDS = {"BmcSioKindLibNull": 0, "BmcSioKindLibHandshake": 16}
HANDSHAKE_SIO_KIND = 16

# What TolvaneDxe prints, with the level each message carries (EDK II's
# bits, read from its DebugLib.h by load_debug_levels). EDK II's PrintLib
# turns every "\n" into "\r\n".
ENTRY_MESSAGE = b"Bios Done Event Success\r\n"
NOTIFY_MESSAGE = b"Notifying Core Bios Done to BMC\r\n"
NO_SIO_MESSAGE = b"No SIO registers found\r\n"
_MESSAGE_LEVEL_NAMES = {ENTRY_MESSAGE: "DEBUG_INFO", NOTIFY_MESSAGE: "DEBUG_INFO",
                        NO_SIO_MESSAGE: "DEBUG_ERROR"}
# The levels the BMC log keeps.
_BMC_LOG_LEVEL_NAMES = ("DEBUG_ERROR", "DEBUG_WARN", "DEBUG_INFO")
MESSAGE_LEVELS = {}
BMC_LOG_LEVELS = 0


def load_debug_levels(edk2):
    """Takes the debug level bits from EDK II's MdePkg/Include/Library/DebugLib.h."""
    global BMC_LOG_LEVELS
    header = os.path.join(os.path.abspath(edk2), "MdePkg/Include/Library/DebugLib.h")
    bits = machine.Defines(header, "")
    MESSAGE_LEVELS.clear()
    MESSAGE_LEVELS.update({m: bits[name] for m, name in _MESSAGE_LEVEL_NAMES.items()})
    BMC_LOG_LEVELS = 0
    for name in _BMC_LOG_LEVEL_NAMES:
        BMC_LOG_LEVELS |= bits[name]


_DRIVER_LINE = re.compile(b"|".join([re.escape(m) for m in _MESSAGE_LEVEL_NAMES]
                                     + [rb"ASSERT[^\n]*\n"]))

# Landmarks in OVMF's debug log (DEBUG_INFO and DEBUG_LOAD lines).
# The dispatcher names the FV file, then the loader the image, by the file
# name of the symbol file its debug directory gives (as NAME.efi); an image
# without one (CLANGPDB RELEASE: lld-link writes none) gets no name.
DRIVER_IMAGE_LOADED = rb"^Loading driver at \S+ EntryPoint=\S+ %s\r?$"
CONSOLE_SPLITTER_LOADED = re.compile(rb"^Loading driver at \S+ EntryPoint=\S+ ConSplitterDxe\.efi",
                                     re.M)
PCI_ENUMERATED = re.compile(rb"^PCI Bus First Scanning", re.M)
AFTER_CONSOLE_SIGNALLED = re.compile(rb"^QemuBoardDxe: console-out device arrived", re.M)
USB_ADAPTER_STARTED = re.compile(rb"^UsbSerialAdapterDxe: started on ", re.M)

HOST_DATA = scenarios.PLATFORM.host_data
GUEST_CHECKS = ("debug-mask-single-handle", "debug-mask-on-image-handle",
                "image-from-firmware-volume", "debug-mask-set-get", "host-data-layout",
                "host-data-published", "host-data-below-4g",
                *["host-data-slice-%d" % n for n in range(1, len(HOST_DATA) + 1)])


def driver_lines(capture):
    """The driver's messages (and any assertion line) in a UART capture, in
    order; the firmware's own console output around them is skipped."""
    return _DRIVER_LINE.findall(capture)


def landmark(log, pattern):
    """Offset of a landmark in the debug log, or None."""
    m = pattern.search(log)
    return m.start() if m else None


def level_of(scenario):
    """The print level the driver settles on: the level HOB, else the
    "EFIDebug" variable when it fits its 8 bytes; CMOS fills a zero level."""
    if scenario.hob_level is not None:
        return scenario.hob_level
    level = 0
    if scenario.efidebug is not None and len(scenario.efidebug) <= 8:
        level = int.from_bytes(scenario.efidebug, "little") & 0xFFFFFFFF
    return level or scenario.cmos_level or 0


def script_signals(scenario):
    """The adapter the driver's lookup finds first at each signal of the plug
    script (None: no adapter). The firmware lists a protocol's handles in
    the order it was installed on them, so the adapters count in bind
    order: root port order at first, and a replugged one goes last."""
    bound = list(range(1, scenario.usb_adapters + 1))
    firsts = []
    for operation, argument in scenario.usb_steps:
        if operation == scenarios.SIGNAL:
            firsts.append(bound[0] if bound else None)
        elif operation == scenarios.UNPLUG:
            bound.remove(argument)
        elif operation == scenarios.PLUG:
            bound.append(argument)
    return firsts


class Verdict:
    def __init__(self, name):
        self.name = name
        self.failures = []

    def expect(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def require(self, what, condition, detail=""):
        if not condition:
            self.failures.append(what + (": " + detail if detail else ""))


def judge(scenario, boot, reader, driver_guid, handshake, live=None,
          image_name=b"TolvaneDxe.efi"):
    v = Verdict(scenario.name)
    checks, facts, done = boot.report
    log = boot.debugcon
    v.expect("boot outcome", boot.outcome, "powered off")
    v.require("in-guest report complete", done, boot.error)

    # Dispatched by the DXE core from the firmware volume.
    v.require("DXE dispatcher loaded the driver's FV file",
              ("Loading driver %s" % driver_guid).encode() in log)
    v.expect("image of the debug mask protocol's handle", facts.get("debug-mask-image"),
             driver_guid)

    # Both UARTs carry the driver's messages that pass the scenario's level:
    # its start-up message, then one message at each after-console signal.
    level = level_of(scenario)
    firsts = script_signals(scenario)
    signal_message = NOTIFY_MESSAGE if handshake else NO_SIO_MESSAGE
    printed = [ENTRY_MESSAGE] + [signal_message] * (1 + len(firsts))
    shown = [m for m in printed if MESSAGE_LEVELS[m] & level]
    v.expect("driver lines on COM1", driver_lines(boot.com1), shown)
    v.expect("driver lines on COM2", driver_lines(boot.com2), shown)
    v.expect("assertion checkpoints (port 0xCB0)", boot.checkpoint, b"")

    # The handshake, at every signal: unlock, identity read, handshake
    # register, 0 then 1, lock. A build whose board hook finds no SIO
    # registers touches neither port.
    register = 0x21 if scenario.identity == 0x26 else 0x20
    signals = 1 + len(firsts) if handshake else 0
    v.expect("BMC SIO index port", boot.sio_index.hex(" "),
             " ".join([bytes([0xA5, 0xA5, 0x20, register, 0xAA]).hex(" ")] * signals))
    v.expect("BMC SIO data port", boot.sio_data.hex(" "), " ".join(["00 01"] * signals))

    # The log keeps every message, whatever the level: written while the
    # driver opened the path itself (before PCI enumeration), then where the
    # firmware put BAR0. The dump is read at that BAR0, so a message written
    # anywhere else is missing from it.
    loaded = landmark(log, re.compile(rb"^Loading driver %s\r?\n(?:(?!Loading driver ).*\n)*?%s"
                                      % (driver_guid.encode(),
                                         DRIVER_IMAGE_LOADED % re.escape(image_name)), re.M))
    enumerated = landmark(log, PCI_ENUMERATED)
    signalled = landmark(log, AFTER_CONSOLE_SIGNALLED)
    if scenario.pci_mmio32_base is not None:
        v.expect("BAR0 the firmware gave the BMC device", boot.bmc_bar, scenario.pci_mmio32_base)
    else:
        v.require("BAR0 away from the driver's address",
                  boot.bmc_bar not in (None, machine.DRIVER_BMC_BAR), "BAR0 %r" % boot.bmc_bar)
    v.require("debug log landmarks", None not in (loaded, enumerated, signalled)
              and loaded < enumerated < signalled,
              "loaded %s, enumerated %s, signalled %s" % (loaded, enumerated, signalled))
    if None not in (loaded, enumerated, signalled):
        # Every message reaches the log, whatever the level; the plug
        # script's signals come after everything in the debug log.
        printed_at = ([(ENTRY_MESSAGE, loaded), (signal_message, signalled)]
                      + [(signal_message, len(log))] * len(firsts))
        logged = [m for m, at in printed_at if MESSAGE_LEVELS[m] & BMC_LOG_LEVELS]
        status, text, notes = sinks.read_bmc_log(reader, boot.bmc_window)
        v.expect("bmc-log-reader exit status", status, 0)
        v.expect("BMC log", text, b"".join(logged))
        v.require("BMC log read cleanly", notes == "", notes)

        # Copied with its terminating zero to the first adapter the driver
        # finds, once a console exists (ConSplitterDxe sets ConsoleOutHandle
        # when it loads) and an adapter is bound, when the level lets it
        # through. The first adapter binds after the boot manager's signal.
        console = landmark(log, CONSOLE_SPLITTER_LOADED)
        bound = landmark(log, USB_ADAPTER_STARTED)
        receivers = ([1 if None not in (console, bound) and console < at and bound < at else None
                      for _, at in printed_at[:2]] + firsts)
        for port in range(1, scenario.usb_adapters + 1):
            want = [m + b"\0" for (m, _), to in zip(printed_at, receivers)
                    if to == port and MESSAGE_LEVELS[m] & level and scenario.usb_serial]
            v.expect("USB-serial adapter %d capture" % port, boot.usb_adapter(port),
                     b"".join(want))
        # Each start programmed the line: 115200 baud is 24 MHz / 208, which
        # the adapter's clock makes 115384; 8 data bits, no parity, 1 stop bit.
        programmed, refused = boot.usb_serial_trace
        starts = len(USB_ADAPTER_STARTED.findall(log))
        v.expect("adapter lines programmed, one per start", programmed,
                 [(115384, ("N", 8, 1))] * starts)
        v.expect("requests the adapters refused", refused, [])
        for n, port in enumerate(firsts, start=1):
            v.expect("first adapter's root port at plug-script signal %d" % n,
                     facts.get("usb-signal-%d-first-port" % n),
                     str(machine.usb_root_port(port) if port else 0))

    # Followed live, each sink showed the lines it ends with, each once.
    if live is not None:
        _, text, _ = sinks.read_bmc_log(reader, boot.bmc_window)
        for sink, capture in (("com1", boot.com1), ("usb-serial", boot.usb_serial),
                              ("bmc-log", text)):
            v.expect("%s followed live" % sink, live[sink], sinks.sink_lines(capture))

    # What only the guest can see.
    failed = sorted(name for name, passed in checks.items() if not passed)
    v.expect("failed in-guest checks", failed, [])
    for check in GUEST_CHECKS:
        v.require("in-guest check %s ran" % check, check in checks)
    v.expect("TPL of the after-console notification", facts.get("tpl"), "8")
    v.expect("level through GetDebugMask", facts.get("debug-mask"), "0x%08x" % level)
    v.expect("PcdDebugToUsbSerialEnable in DXE", facts.get("usb-serial-setting"),
             "1" if scenario.usb_serial else "0")
    v.expect("host-data block memory type (EfiRuntimeServicesCode)",
             facts.get("host-data-memory-type"), "5")
    # The PEI core rounds every HOB up to 8 bytes: a reader sees the padding
    # as data.
    for part, (part_slice, hob_size) in enumerate(zip(HOST_DATA, scenario.host_data_hob_sizes),
                                                  start=1):
        v.expect("bytes compared in host-data slice %d" % part,
                 facts.get("host-data-slice-%d-bytes" % part),
                 str(min(part_slice.size, (hob_size + 7) & ~7)))
    return v


def sio_kind(build):
    """GetBmcSioKind's answer in a build of the driver, from what it links."""
    linked = [BMC_SIO_KINDS[lib] for lib in build.libraries if lib in BMC_SIO_KINDS]
    if len(linked) != 1:
        raise bfw.FirmwareError("%s links %s of the known BmcSioKindLib instances (%s)"
                    % (build.module_dir, len(linked), ", ".join(BMC_SIO_KINDS)))
    return linked[0]
