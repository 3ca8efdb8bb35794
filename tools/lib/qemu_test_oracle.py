#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What a boot of the driver must show, on the virtual server (a scenario's
boot) and on the host's board model (tools/run.sh --model): the one oracle
that the boot test and tools/run.sh's verdict both use. It knows the
driver's messages and their levels, the landmarks of OVMF's debug log, and
how the level, the handshake, the BMC log, the adapters and the host-data
block follow from a scenario and from what a build of the driver answers for
GetBmcSioKind.

Run as a command it judges a model boot's capture (tolvane-boot --capture):
    qemu_test_oracle.py --model CAPTURE --reader BMC_LOG_READER --edk2 DIR [options]
"""
import cli
import json
import os
import re
import sys

import board_firmware as bfw
import run_options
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


DRIVER_LINE = re.compile(b"|".join([re.escape(m) for m in _MESSAGE_LEVEL_NAMES]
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
    return DRIVER_LINE.findall(capture)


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


def signals_while_moved(scenario):
    """For each signal of the plug script, whether the BMC's BAR0 lies over
    the guest's RAM pattern then."""
    moved, signals = False, []
    for operation, _ in scenario.usb_steps:
        if operation == scenarios.MOVE_BMC_BAR:
            moved = True
        elif operation == scenarios.RESTORE_BMC_BAR:
            moved = False
        elif operation == scenarios.SIGNAL:
            signals.append(moved)
    return signals


# The sinks a verdict names, in the order its line shows them.
SINKS = ("boot", "COM1", "COM2", "USB-serial", "BMC SIO", "BMC log", "in-guest checks")


class Verdict:
    """The differences a boot showed, each under the sink it concerns."""

    def __init__(self, name, sinks=SINKS):
        self.name = name
        self.failures = []
        self.by_sink = {sink: [] for sink in sinks}

    def _fail(self, sink, text):
        self.failures.append(text)
        self.by_sink.setdefault(sink, []).append(text)

    def expect(self, sink, what, got, want):
        if got != want:
            self._fail(sink, "%s: got %r, want %r" % (what, got, want))

    def require(self, sink, what, condition, detail=""):
        if not condition:
            self._fail(sink, what + (": " + detail if detail else ""))

    def line(self):
        """One line: the outcome and each sink's result."""
        results = ", ".join("%s %s" % (sink, "FAIL" if failed else "ok")
                            for sink, failed in self.by_sink.items())
        return "== Verdict: %s (%s)" % ("FAIL" if self.failures else "pass", results)


def signal_message(handshake):
    """What the driver prints at each after-console signal."""
    return NOTIFY_MESSAGE if handshake else NO_SIO_MESSAGE


def shown(printed, level):
    """The messages a level lets through to the UARTs and the adapter."""
    return [m for m in printed if MESSAGE_LEVELS[m] & level]


def logged(printed):
    """The messages the BMC log keeps, whatever the print level."""
    return [m for m in printed if MESSAGE_LEVELS[m] & BMC_LOG_LEVELS]


def handshake_writes(identity, signals):
    """The bytes written to the BMC SIO's index and data ports over `signals`
    handshakes: unlock, identity register, the handshake register the
    identity selects, lock; 0 then 1 on the data port."""
    register = 0x21 if identity == 0x26 else 0x20
    return (bytes([0xA5, 0xA5, 0x20, register, 0xAA]) * signals, bytes([0x00, 0x01]) * signals)


def expect_handshake(v, scenario, index, data, signals):
    want_index, want_data = handshake_writes(scenario.identity, signals)
    v.expect("BMC SIO", "BMC SIO index port", index.hex(" "), want_index.hex(" "))
    v.expect("BMC SIO", "BMC SIO data port", data.hex(" "), want_data.hex(" "))


def judge(scenario, boot, reader, driver_guid, handshake, live=None,
          image_name=b"TolvaneDxe.efi"):
    v = Verdict(scenario.name)
    checks, facts, done = boot.report
    log = boot.debugcon
    v.expect("boot", "boot outcome", boot.outcome, "powered off")
    v.require("boot", "in-guest report complete", done, boot.error)

    # Dispatched by the DXE core from the firmware volume.
    v.require("boot", "DXE dispatcher loaded the driver's FV file",
              ("Loading driver %s" % driver_guid).encode() in log)
    v.expect("in-guest checks", "image of the debug mask protocol's handle", facts.get("debug-mask-image"),
             driver_guid)

    # Both UARTs carry the driver's messages that pass the scenario's level:
    # its start-up message, then one message at each after-console signal.
    level = level_of(scenario)
    firsts = script_signals(scenario)
    message = signal_message(handshake)
    printed = [ENTRY_MESSAGE] + [message] * (1 + len(firsts))
    v.expect("COM1", "driver lines on COM1", driver_lines(boot.com1), shown(printed, level))
    v.expect("COM2", "driver lines on COM2", driver_lines(boot.com2), shown(printed, level))
    v.expect("boot", "assertion checkpoints (port 0xCB0)", boot.checkpoint, b"")

    # The handshake, at every signal: unlock, identity read, handshake
    # register, 0 then 1, lock. A build whose board hook finds no SIO
    # registers touches neither port.
    expect_handshake(v, scenario, boot.sio_index, boot.sio_data,
                     1 + len(firsts) if handshake else 0)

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
        v.expect("BMC log", "BAR0 the firmware gave the BMC device", boot.bmc_bar, scenario.pci_mmio32_base)
    else:
        v.require("BMC log", "BAR0 away from the driver's address",
                  boot.bmc_bar not in (None, machine.DRIVER_BMC_BAR), "BAR0 %r" % boot.bmc_bar)
    v.require("boot", "debug log landmarks", None not in (loaded, enumerated, signalled)
              and loaded < enumerated < signalled,
              "loaded %s, enumerated %s, signalled %s" % (loaded, enumerated, signalled))
    if None not in (loaded, enumerated, signalled):
        # Every message reaches the log, whatever the level; the plug
        # script's signals come after everything in the debug log.
        printed_at = ([(ENTRY_MESSAGE, loaded), (message, signalled)]
                      + [(message, len(log))] * len(firsts))
        # Nowhere while BAR0 lies over RAM: the window there is no BMC's.
        skipped = [False, False] + signals_while_moved(scenario)
        kept = [m for (m, _), moved in zip(printed_at, skipped) if not moved]
        status, text, notes = sinks.read_bmc_log(reader, boot.bmc_window)
        v.expect("BMC log", "bmc-log-reader exit status", status, 0)
        v.expect("BMC log", "BMC log", text, b"".join(logged(kept)))
        v.require("BMC log", "BMC log read cleanly", notes == "", notes)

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
            v.expect("USB-serial", "USB-serial adapter %d capture" % port, boot.usb_adapter(port),
                     b"".join(want))
        # Each start programmed the line: 115200 baud is 24 MHz / 208, which
        # the adapter's clock makes 115384; 8 data bits, no parity, 1 stop bit.
        programmed, refused = boot.usb_serial_trace
        starts = len(USB_ADAPTER_STARTED.findall(log))
        v.expect("USB-serial", "adapter lines programmed, one per start", programmed,
                 [(115384, ("N", 8, 1))] * starts)
        v.expect("USB-serial", "requests the adapters refused", refused, [])
        for n, port in enumerate(firsts, start=1):
            v.expect("USB-serial", "first adapter's root port at plug-script signal %d" % n,
                     facts.get("usb-signal-%d-first-port" % n),
                     str(machine.usb_root_port(port) if port else 0))

    # The other device's memory, where the log window would lie in it, is
    # as the firmware leaves a VGA's memory there: zero.
    if scenario.other_device:
        v.require("BMC log", "the other device has a BAR0", boot.other_bar is not None)
        other = boot.read(os.path.basename(boot.other_window))
        v.expect("BMC log", "other device's memory under the window, bytes", len(other),
                 machine.BMC_LOG_WINDOW_DECODED)
        v.expect("BMC log", "other device's memory under the window, non-zero bytes",
                 len(other) - other.count(0), 0)
    if any(signals_while_moved(scenario)):
        v.require("in-guest checks", "in-guest check ram-pattern-kept ran", "ram-pattern-kept" in checks)

    # Followed live, each sink showed the lines it ends with, each once.
    if live is not None:
        _, text, _ = sinks.read_bmc_log(reader, boot.bmc_window)
        for sink, capture in (("com1", boot.com1), ("usb-serial", boot.usb_serial),
                              ("bmc-log", text)):
            v.expect({"com1": "COM1", "usb-serial": "USB-serial", "bmc-log": "BMC log"}[sink], "%s followed live" % sink, live[sink], sinks.sink_lines(capture))

    # What only the guest can see.
    failed = sorted(name for name, passed in checks.items() if not passed)
    v.expect("in-guest checks", "failed in-guest checks", failed, [])
    for check in GUEST_CHECKS:
        v.require("in-guest checks", "in-guest check %s ran" % check, check in checks)
    if scenario.usb_steps:
        v.require("in-guest checks", "in-guest check usb-steps-after-signals ran",
                  "usb-steps-after-signals" in checks)
    v.expect("in-guest checks", "TPL of the after-console notification", facts.get("tpl"), "8")
    v.expect("in-guest checks", "level through GetDebugMask", facts.get("debug-mask"), "0x%08x" % level)
    v.expect("in-guest checks", "PcdDebugToUsbSerialEnable in DXE", facts.get("usb-serial-setting"),
             "1" if scenario.usb_serial else "0")
    v.expect("in-guest checks", "host-data block memory type (EfiRuntimeServicesCode)",
             facts.get("host-data-memory-type"), "5")
    # The PEI core rounds every HOB up to 8 bytes: a reader sees the padding
    # as data.
    for part, (part_slice, hob_size) in enumerate(zip(HOST_DATA, scenario.host_data_hob_sizes),
                                                  start=1):
        v.expect("in-guest checks", "bytes compared in host-data slice %d" % part,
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


# What a model boot shows (tolvane-boot --capture): no in-guest checks, and
# its boot manager plugs the adapter and sets ConsoleOutHandle before it
# signals, once.
MODEL_SINKS = ("boot", "COM1", "COM2", "USB-serial", "BMC SIO", "BMC log")


def judge_model(scenario, capture, reader, sio_kind_answer):
    """The verdict on one boot of the board model, from its capture."""
    v = Verdict(scenario.name, MODEL_SINKS)
    raw = {k: (value.encode("latin-1") if isinstance(value, str) else value)
           for k, value in capture.items()}
    v.expect("boot", "module entry", capture.get("entry"), "EFI_SUCCESS")
    level = level_of(scenario)
    handshake = sio_kind_answer == HANDSHAKE_SIO_KIND
    message = signal_message(handshake)
    v.expect("COM1", "driver lines on COM1 at load", driver_lines(raw["com1Startup"]),
             shown([ENTRY_MESSAGE], level))
    v.expect("COM1", "driver lines on COM1 at the signal", driver_lines(raw["com1Signal"]),
             shown([message], level))
    v.expect("COM2", "driver lines on COM2", driver_lines(raw["com2"]),
             shown([ENTRY_MESSAGE, message], level))
    v.expect("USB-serial", "USB-serial adapter capture", raw["usbSerial"],
             b"".join(m + b"\0" for m in shown([message], level) if scenario.usb_serial))
    expect_handshake(v, scenario, bytes(capture["sioIndex"]), bytes(capture["sioData"]),
                     1 if handshake else 0)
    if capture.get("bmcDump") is None:
        v.require("BMC log", "a dump of the log window", False, "tolvane-boot wrote none")
    else:
        status, text, notes = sinks.read_bmc_log(reader, capture["bmcDump"])
        v.expect("BMC log", "bmc-log-reader exit status", status, 0)
        v.expect("BMC log", "BMC log", text, b"".join(logged([ENTRY_MESSAGE, message])))
        v.require("BMC log", "BMC log read cleanly", notes == "", notes)
    return v


def report(verdict):
    """Prints the verdict: its first difference, then its line. Returns the
    exit status, 0 when the job was done right."""
    if verdict.failures:
        print("   first difference: %s" % verdict.failures[0])
        if len(verdict.failures) > 1:
            print("   (%d more differences)" % (len(verdict.failures) - 1))
    print(verdict.line())
    return 1 if verdict.failures else 0


def main(argv):
    parser = cli.ArgumentParser(
        prog="qemu_test_oracle.py", description=__doc__.split("\n\n")[0],
        epilog="Exit status: 0 when the boot did its job, 1 when it did not, 2 on a usage error.")
    parser.add_argument("--model", required=True, metavar="CAPTURE",
                        help="the capture tolvane-boot --capture wrote")
    parser.add_argument("--reader", required=True, help="bmc-log-reader")
    parser.add_argument("--edk2", default=machine.default_edk2(),
                        help="the EDK II tree whose DebugLib.h gives the levels")
    run_options.add_arguments(parser, ("identity", "level", "usb-serial"))
    parser.add_argument("--sio-kind", type=run_options.unsigned(32),
                        default=BMC_SIO_KINDS["BmcSioKindLibNull"],
                        help="what GetBmcSioKind answers (default: the driver's own instance)")
    args = parser.parse_args(argv)
    try:
        load_debug_levels(args.edk2)
        with open(args.model, encoding="utf-8") as f:
            capture = json.load(f)
    except (OSError, KeyError, ValueError) as e:
        sys.stderr.write("qemu_test_oracle.py: %s\n" % e)
        return 2
    scenario = scenarios.Scenario("model", "tools/run.sh --model", identity=args.identity,
                                  cmos_level=args.level, usb_serial=args.usb_serial == "on")
    return report(judge_model(scenario, capture, args.reader, args.sio_kind))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
