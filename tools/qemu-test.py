#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boot test of the virtual server: boots the firmware that tools/build-qemu.sh
built once per scenario and checks what the driver did in real firmware.

    qemu-test.py --fv FV_DIR --edk2 EDK2_DIR --reader BMC_LOG_READER [--out DIR] [-k NAME]

Each scenario is data (the HOBs, CMOS level bytes, USB-serial setting and BMC
SIO identity byte of tools/qemu_board.py); each boot is bounded in time and
QEMU is stopped by its PID whatever happens. Ends with "N passed, N failed"
over the scenarios; exits 1 when any failed.
"""
import argparse
import concurrent.futures
import os
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board_firmware as bfw  # noqa: E402
import paths  # noqa: E402
import qemu_board as qb  # noqa: E402

INFO_SHOWN = 0x80000042   # errors, warnings, information
ERRORS_ONLY = 0x80000000

# What each GetBmcSioKind instance answers; 16 runs the handshake.
BMC_SIO_KINDS = {"BmcSioKindLibNull": 0, "BmcSioKindLibHandshake": 16}
HANDSHAKE_SIO_KIND = 16

SCENARIOS = [
    qb.Scenario("normal-board", "identity 0x26, level 0x80000042 in CMOS, USB-serial on"),
    # Off, the sink stays silent with an adapter bound when the driver prints.
    qb.Scenario("other-identity-usb-off", "identity 0x27 selects register 0x20; USB-serial off",
                identity=0x27, usb_serial=False, usb_steps=((qb.WAIT, 1), (qb.SIGNAL, 0))),
    qb.Scenario("cmos-level-errors-only", "CMOS level hides information from the consoles",
                cmos_level=ERRORS_ONLY),
    qb.Scenario("level-hob-over-cmos", "the level HOB shows what the CMOS level would hide",
                cmos_level=ERRORS_ONLY, hob_level=INFO_SHOWN),
    qb.Scenario("level-hob-errors-only", "the level HOB hides what the CMOS level would show",
                cmos_level=INFO_SHOWN, hob_level=ERRORS_ONLY),
    qb.Scenario("efidebug-variable-over-cmos", "the EFIDebug variable shows what CMOS would hide",
                cmos_level=ERRORS_ONLY, efidebug=struct.pack("<Q", INFO_SHOWN)),
    qb.Scenario("efidebug-oversized-falls-to-cmos", "an EFIDebug variable over 8 bytes is not read",
                cmos_level=INFO_SHOWN, efidebug=struct.pack("<QI", ERRORS_ONLY, 0)),
    qb.Scenario("bmc-bar-elsewhere", "OVMF's own aperture puts BAR0 below the driver's address",
                pci_mmio32_base=None),
    qb.Scenario("host-data-hob-lengths",
                "a longer first and a shorter third host-data HOB than their slices",
                host_data_sizes=(qb.HOST_DATA_SIZES[0] + 64, qb.HOST_DATA_SIZES[1], 100)),
    # The adapters bind after the after-console signal: the guest signals the
    # group again (the driver prints its message each time) around a plug.
    qb.Scenario("usb-adapter-replug",
                "the adapter removed and plugged back between messages: gone, it misses one",
                usb_steps=qb.replug_steps(1)),
    qb.Scenario("two-usb-adapters",
                "only the first handle's adapter receives; replugged, the first goes last",
                usb_adapters=2, usb_steps=qb.replug_steps(2)),
]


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
        if operation == qb.SIGNAL:
            firsts.append(bound[0] if bound else None)
        elif operation == qb.UNPLUG:
            bound.remove(argument)
        elif operation == qb.PLUG:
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


def sio_kind(build):
    """GetBmcSioKind's answer in a build of the driver, from what it links."""
    linked = [BMC_SIO_KINDS[lib] for lib in build.libraries if lib in BMC_SIO_KINDS]
    if len(linked) != 1:
        raise bfw.FirmwareError("%s links %s of the known BmcSioKindLib instances (%s)"
                                % (build.module_dir, len(linked), ", ".join(BMC_SIO_KINDS)))
    return linked[0]


def judge(scenario, boot, reader, driver_guid, handshake, live=None):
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
    signal_message = qb.NOTIFY_MESSAGE if handshake else qb.NO_SIO_MESSAGE
    printed = [qb.ENTRY_MESSAGE] + [signal_message] * (1 + len(firsts))
    shown = [m for m in printed if qb.MESSAGE_LEVELS[m] & level]
    v.expect("driver lines on COM1", qb.driver_lines(boot.com1), shown)
    v.expect("driver lines on COM2", qb.driver_lines(boot.com2), shown)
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
    loaded = qb.landmark(log, qb.DRIVER_LOADED)
    enumerated = qb.landmark(log, qb.PCI_ENUMERATED)
    signalled = qb.landmark(log, qb.AFTER_CONSOLE_SIGNALLED)
    if scenario.pci_mmio32_base is not None:
        v.expect("BAR0 the firmware gave the BMC device", boot.bmc_bar, scenario.pci_mmio32_base)
    else:
        v.require("BAR0 away from the driver's address",
                  boot.bmc_bar not in (None, qb.DRIVER_BMC_BAR), "BAR0 %r" % boot.bmc_bar)
    v.require("debug log landmarks", None not in (loaded, enumerated, signalled)
              and loaded < enumerated < signalled,
              "loaded %s, enumerated %s, signalled %s" % (loaded, enumerated, signalled))
    if None not in (loaded, enumerated, signalled):
        # Every message reaches the log, whatever the level; the plug
        # script's signals come after everything in the debug log.
        printed_at = ([(qb.ENTRY_MESSAGE, loaded), (signal_message, signalled)]
                      + [(signal_message, len(log))] * len(firsts))
        logged = [m for m, at in printed_at if qb.MESSAGE_LEVELS[m] & qb.BMC_LOG_LEVELS]
        status, text, notes = qb.read_bmc_log(reader, boot.bmc_window)
        v.expect("bmc-log-reader exit status", status, 0)
        v.expect("BMC log", text, b"".join(logged))
        v.require("BMC log read cleanly", notes == "", notes)

        # Copied with its terminating zero to the first adapter the driver
        # finds, once a console exists (ConSplitterDxe sets ConsoleOutHandle
        # when it loads) and an adapter is bound, when the level lets it
        # through. The first adapter binds after the boot manager's signal.
        console = qb.landmark(log, qb.CONSOLE_SPLITTER_LOADED)
        bound = qb.landmark(log, qb.USB_ADAPTER_STARTED)
        receivers = ([1 if None not in (console, bound) and console < at and bound < at else None
                      for _, at in printed_at[:2]] + firsts)
        for port in range(1, scenario.usb_adapters + 1):
            want = [m + b"\0" for (m, _), to in zip(printed_at, receivers)
                    if to == port and qb.MESSAGE_LEVELS[m] & level and scenario.usb_serial]
            v.expect("USB-serial adapter %d capture" % port, boot.usb_adapter(port),
                     b"".join(want))
        # Each start programmed the line: 115200 baud is 24 MHz / 208, which
        # the adapter's clock makes 115384; 8 data bits, no parity, 1 stop bit.
        programmed, refused = boot.usb_serial_trace
        starts = len(qb.USB_ADAPTER_STARTED.findall(log))
        v.expect("adapter lines programmed, one per start", programmed,
                 [(115384, ("N", 8, 1))] * starts)
        v.expect("requests the adapters refused", refused, [])
        for n, port in enumerate(firsts, start=1):
            v.expect("first adapter's root port at plug-script signal %d" % n,
                     facts.get("usb-signal-%d-first-port" % n),
                     str(qb.usb_root_port(port) if port else 0))

    # Followed live, each sink showed the lines it ends with, each once.
    if live is not None:
        _, text, _ = qb.read_bmc_log(reader, boot.bmc_window)
        for sink, capture in (("com1", boot.com1), ("usb-serial", boot.usb_serial),
                              ("bmc-log", text)):
            v.expect("%s followed live" % sink, live[sink], qb.sink_lines(capture))

    # What only the guest can see.
    failed = sorted(name for name, passed in checks.items() if not passed)
    v.expect("failed in-guest checks", failed, [])
    for check in ("debug-mask-single-handle", "debug-mask-on-image-handle",
                  "image-from-firmware-volume", "debug-mask-set-get", "host-data-published",
                  "host-data-below-4g", "host-data-slice-1", "host-data-slice-2",
                  "host-data-slice-3"):
        v.require("in-guest check %s ran" % check, check in checks)
    v.expect("TPL of the after-console notification", facts.get("tpl"), "8")
    v.expect("level through GetDebugMask", facts.get("debug-mask"), "0x%08x" % level)
    v.expect("PcdDebugToUsbSerialEnable in DXE", facts.get("usb-serial-setting"),
             "1" if scenario.usb_serial else "0")
    v.expect("host-data block memory type (EfiRuntimeServicesCode)",
             facts.get("host-data-memory-type"), "5")
    # The PEI core rounds every HOB up to 8 bytes: a reader sees the padding
    # as data.
    sizes = scenario.host_data_sizes or qb.HOST_DATA_SIZES
    for part, (slice_size, hob_size) in enumerate(zip(qb.HOST_DATA_SIZES, sizes), start=1):
        v.expect("bytes compared in host-data slice %d" % part,
                 facts.get("host-data-slice-%d-bytes" % part),
                 str(min(slice_size, (hob_size + 7) & ~7)))
    return v


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fv", default=qb.default_fv(), help="the board's firmware folder")
    parser.add_argument("--edk2", default=qb.default_edk2())
    parser.add_argument("--reader", default=qb.default_reader())
    parser.add_argument("--image", action="append", default=[], metavar="MODULE_BUILD_DIR",
                        help="also boot this build of the driver in the board")
    parser.add_argument("--out", default=os.path.join(paths.HOST_BUILD, "qemu-test"))
    parser.add_argument("-k", dest="only", action="append", help="run only this scenario")
    parser.add_argument("-j", dest="jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="boots at once (default: usable processors, %(default)s)")
    parser.add_argument("--prepare", action="store_true",
                        help="only put the --image builds into firmware images")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error("-j wants at least 1")
    unknown = sorted(set(args.only or []) - {s.name for s in SCENARIOS})
    if unknown:
        parser.error("no scenario %s" % ", ".join(unknown))
    scenarios = [s for s in SCENARIOS if not args.only or s.name in args.only]

    try:
        board = bfw.describe(bfw.driver_build_dir(os.path.dirname(os.path.abspath(args.fv))))
        builds = [(board, args.fv)]
        images = [bfw.describe(d) for d in args.image]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            folders = list(pool.map(
                lambda b: bfw.firmware_with(args.fv, b, os.path.join(
                    args.out, b.label, "firmware"), args.edk2), images))
        builds += list(zip(images, folders))
        kinds = {b.label: sio_kind(b) for b, _ in builds}
    except (bfw.FirmwareError, OSError) as e:
        sys.stderr.write("qemu-test: %s\n" % e)
        return 1
    for (build, fv) in builds:
        print("image %s: %s, GetBmcSioKind answers %d, firmware %s"
              % (build.label, build.image, kinds[build.label], fv))
    if args.prepare:
        return 0

    names = qb.guids(args.edk2)
    driver_guid = qb.inf_file_guid(qb.DRIVER_INF)
    printing = threading.Lock()
    results = {}

    def run(build, fv, scenario):
        # The live view costs about 15 % of a boot: followed where a plug
        # script keeps messages coming longest.
        live = {sink: [] for sink in qb.SinkFollower.SINKS} if scenario.usb_steps else None
        follower = live and qb.SinkFollower(args.reader,
                                            lambda at, sink, line: live[sink].append(line))
        boot = qb.boot(scenario, fv, os.path.join(args.out, build.label, scenario.name), names,
                       watch=follower)
        handshake = kinds[build.label] == HANDSHAKE_SIO_KIND
        verdict = judge(scenario, boot, args.reader, driver_guid, handshake, live)
        timing = "%.1f s, %s" % (boot.seconds, boot.outcome)
        with printing:
            if verdict.failures:
                print("FAIL %s %s (%s) [%s]; captures in %s"
                      % (build.label, scenario.name, scenario.summary, timing, boot.folder))
                for failure in verdict.failures:
                    print("     - " + failure)
            else:
                print("ok   %s %s (%s) [%s]" % (build.label, scenario.name, scenario.summary,
                                               timing))
            sys.stdout.flush()
        results[build.label, scenario.name] = not verdict.failures

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for future in [pool.submit(run, b, fv, s) for b, fv in builds for s in scenarios]:
            future.result()
    for build, _ in builds:
        mine = [ok for (label, _), ok in results.items() if label == build.label]
        print("%s: %d passed, %d failed" % (build.label, sum(mine), len(mine) - sum(mine)))
    passed = sum(results.values())
    failed = len(results) - passed
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
