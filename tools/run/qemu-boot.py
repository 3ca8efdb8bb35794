#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots the virtual server once and shows what the driver did: what each UART
showed, the USB-serial adapter's capture, the BMC SIO handshake, the BMC log
as the BMC-side reader decodes it, and the in-guest checks. tools/run.sh is
the front door; this is what it runs.

--follow prints, while the guest boots, each line as it arrives on COM1, on
the USB-serial adapter and in the BMC log, marked with its sink. The adapter
binds when the boot manager connects every device, after the after-console
signal: --replug has the guest signal the group again once it is bound,
after unplugging it and after plugging it back (QMP device_del, device_add).

Ends with a verdict line naming each sink's result, judged by the boot test's
own oracle (tools/lib/qemu_test_oracle.py) against what the options make
expected. Exits 0 when the driver did its job (every sink as expected, the
in-guest checks passed, the guest powered off), 1 with the first difference
otherwise, 2 on a usage error. Arguments after "--" go to QEMU. --captures
judges an earlier boot's folder again instead of booting.
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402
import board_firmware as bfw  # noqa: E402
import paths  # noqa: E402
import qemu_test_oracle as oracle  # noqa: E402
import run_options  # noqa: E402
from qemu_board import machine, scenarios, sinks  # noqa: E402

# Where the DXE core says it loaded the driver (its DEBUG_LOAD line).
DRIVER_LOAD_ADDRESS = re.compile(
    rb"^Loading driver at 0x([0-9A-Fa-f]+) EntryPoint=0x([0-9A-Fa-f]+) TolvaneDxe\.efi", re.M)


def show_text(data, indent="  | "):
    """Prints a capture line by line, with terminal escapes removed and other
    control bytes made visible."""
    text = sinks.ANSI_ESCAPE.sub(b"", data).replace(b"\r\n", b"\n")
    lines = text.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if not lines:
        print("  (nothing)")
    for line in lines:
        shown = "".join(chr(c) if 0x20 <= c < 0x7F else "\\x%02x" % c for c in line)
        print(indent + shown)


def show_messages(data):
    """Prints zero-terminated messages one a line, every byte visible."""
    escapes = {0: "\\0", 0x0A: "\\n", 0x0D: "\\r"}
    chunks = data.split(b"\0")
    if not data:
        print("  (nothing)")
    for n, chunk in enumerate(chunks):
        if n == len(chunks) - 1 and not chunk:
            break
        tail = b"\0" if n < len(chunks) - 1 else b""
        print("  | " + "".join(escapes.get(c) or (chr(c) if 0x20 <= c < 0x7F else "\\x%02x" % c)
                               for c in chunk + tail) + ("" if tail else "  (no terminating zero)"))


def show_live(at, sink, line):
    print("%6.2f s %-10s | %s" % (at, sink, sinks.visible(line)))
    sys.stdout.flush()


class DriverLoadWatch:
    """Under gdb, a boot's watch: waits for the DXE core to report where it
    loaded the driver, pauses the guest there and says how to load the
    symbols."""

    def __init__(self, debug_file, script, newline, edk2):
        self.debug_file = debug_file
        self.efi_gdb = os.path.join(edk2, "BaseTools", "Scripts", "efi_gdb.py")
        self.script = script
        self.newline = newline
        self.seen = 0
        self.done = False

    def __call__(self, boot, qmp, deadline, final):
        if self.done or final:
            return
        text = boot.debugcon[self.seen:]
        # Only whole lines: the DXE core may be half way through one.
        text = text[:text.rfind(b"\n") + 1]
        m = DRIVER_LOAD_ADDRESS.search(text)
        if not m:
            self.seen += len(text)
            return
        self.done = True
        base = int(m.group(1), 16)
        script = self.script
        # The image's ELF file is linked at 0, its sections at their RVAs.
        command = "add-symbol-file %s -o 0x%X" % (self.debug_file, base)
        # Then EDK II's gdb support (efi_gdb.py and efi_debugging.py) loads
        # every image the DXE core lists in its debug image table, found
        # through the driver's gST, with the symbol file each image's debug
        # directory names: what its "efi symbols --extended" does after it has
        # searched memory below every frame's pc for an image, a search that
        # can fault on the frames of a guest paused anywhere and stop it.
        # Written before the pause, so that a debugger that sees the stop
        # finds it.
        with open(script, "w") as f:
            f.write("\n".join([
                command, "source %s" % self.efi_gdb, "python",
                "symbols = EfiSymbols(GdbFileObject())",
                "table = EfiConfigurationTable(GdbFileObject(), int(gdb.parse_and_eval('gST')))",
                "for address, _ in table.DebugImageInfo():",
                "    try:",
                "        print(symbols.address_to_symbols(address))",
                "    except gdb.error as e:",
                "        print('0x%x: %s' % (address, e))",
                "end", ""]))
        qmp.command("stop", deadline=deadline)
        for line in ("== gdb: the DXE core loaded TolvaneDxe at 0x%X (entry point 0x%X);"
                     " the guest is paused there" % (base, int(m.group(2), 16)),
                     "   its entry point has run, the after-console notification has not;"
                     " gdb reports it as a SIGINT stop; then:",
                     "     source %s     (%s, then EDK II's efi_gdb.py every loaded"
                     " image's)" % (script, command),
                     "     break NotifyBiosDoneToBmc",
                     "     continue"):
            sys.stdout.write(line + self.newline)
        sys.stdout.flush()


def both(first, second):
    """One boot watch out of two, either of which may be None."""
    if not first or not second:
        return first or second
    return lambda *args, **kwargs: (first(*args, **kwargs), second(*args, **kwargs))


def main():
    argv = sys.argv[1:]
    qemu_args = []
    if "--" in argv:
        qemu_args = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = cli.ArgumentParser(
        prog="qemu-boot.py", usage="%(prog)s [options] [-- QEMU-ARGUMENTS...]",
        description=__doc__.split("\n\n")[0])
    # The main command's options, as tools/run.sh's table gives them.
    run_options.add_arguments(parser, [name for name, option in run_options.OPTIONS.items()
                                       if option.paths in ("qemu", "both")])
    # Unless told otherwise, the BMC's BAR0 lies where the driver puts it.
    parser.set_defaults(pci_mmio32_base=machine.DRIVER_BMC_BAR)
    parser.add_argument("--fv", default=machine.default_fv())
    parser.add_argument("--edk2", default=machine.default_edk2())
    parser.add_argument("--reader", default=machine.default_reader())
    parser.add_argument("--out", default=os.path.join(paths.HOST_BUILD, "qemu-boot"))
    parser.add_argument("--captures", metavar="FOLDER",
                        help="show and judge the captures an earlier boot left in FOLDER"
                             " (booted with the same options) instead of booting")
    args = parser.parse_args(argv)
    if args.timeline and args.captures:
        parser.error("--timeline draws a boot it runs, not --captures")
    try:
        oracle.load_debug_levels(args.edk2)
        board_kind = oracle.sio_kind(bfw.describe(bfw.driver_build_dir(
            os.path.dirname(os.path.abspath(args.fv)))))
    except (bfw.FirmwareError, OSError, KeyError, ValueError) as e:
        sys.stderr.write("qemu-boot.py: %s\n" % e)
        return 2
    person = args.gdb is not None or args.interactive
    timeout = args.timeout or (None if person else machine.DEFAULT_TIMEOUT)

    scenario = scenarios.Scenario("qemu-boot", "the README's main command", identity=args.identity,
                           cmos_level=args.level, hob_level=args.level_hob,
                           efidebug=(None if args.efidebug is None
                                     else struct.pack("<Q", args.efidebug)),
                           usb_serial=args.usb_serial == "on", pci_mmio32_base=args.pci_mmio32_base,
                           usb_steps=scenarios.replug_steps(1) if args.replug else (),
                           stay_on=args.interactive)
    hob = "level HOB 0x%08X" % args.level_hob if args.level_hob is not None else "no level HOB"
    var = "EFIDebug 0x%08X" % args.efidebug if args.efidebug is not None else "no EFIDebug"
    print("== Virtual server: QEMU q35 (TCG), OVMF with QemuBoardPkg and TolvaneDxe")
    print("   BMC SIO identity 0x%02X; CMOS print level 0x%08X; %s; %s; USB-serial %s"
          % (args.identity, args.level, hob, var, args.usb_serial))
    if args.follow:
        print("== Following COM1, the USB-serial adapter and the BMC log (time since QEMU started)")
    if qemu_args:
        print("   QEMU arguments added: %s" % " ".join(qemu_args))
    load_watch = None
    if args.gdb is not None:
        debug_file = os.path.join(os.path.dirname(os.path.abspath(args.fv)), "X64",
                                  "TolvaneDxe.debug")
        # Beside the captures, not among them: a boot clears its folder, and
        # the next boot's gdb session starts from this one's address.
        script = os.path.join(os.path.dirname(os.path.abspath(args.out)), "tolvane-symbols.gdb")
        load_watch = DriverLoadWatch(debug_file, script, "\r\n" if args.interactive else "\n",
                                     args.edk2)
        print("== gdb: the guest is halted; QEMU's gdb stub listens on localhost:%d. In another"
              " terminal:" % args.gdb)
        print("     gdb -ex 'target remote localhost:%d' -ex continue" % args.gdb)
        print("   When the DXE core has loaded the driver this tool pauses the guest and says how"
              " to load its symbols.")
        if os.path.exists(script):
            print("   The last boot's: source %s, then hbreak FUNCTION before continue (the"
                  " same firmware and scenario load it at the same address)." % script)
    if args.interactive:
        print("== Interactive: COM1 is this terminal; the guest stays on after its checks."
              " Power it off from")
        print("   the firmware (the Shell's 'reset -s') to see the captures, or quit QEMU"
              " with Ctrl-A X.")
    sys.stdout.flush()
    follow = sinks.SinkFollower(args.reader, show_live) if args.follow else None
    if args.captures:
        boot = machine.Boot.load(args.captures)
    else:
        # The timeline's clock: QEMU's timed trace of every port write and
        # of the xHCI transfers.
        timed = (["-trace", "memory_region_ops_write", "-trace", "usb_xhci_xfer_start",
                  "-msg", "timestamp=on"] if args.timeline else [])
        boot = machine.boot(scenario.setup(scenarios.level_hob_guid(args.edk2)), args.fv,
                            args.out, timeout=timeout, watch=both(load_watch, follow),
                            extra_args=timed + qemu_args, console=args.interactive,
                            gdb_port=args.gdb)
    if args.interactive:
        print()  # the console's last line may have no line end
    if args.follow:
        print("== Follow ends: %s" % boot.outcome)
    print("== Boot: %s after %.1f s; captures in %s" % (boot.outcome, boot.seconds, boot.folder))
    if boot.error:
        print("  (%s)" % boot.error)

    log = boot.debugcon
    driver_guid = machine.driver_file_guid()
    print("== The DXE core and the board in the firmware's debug log (port 0x402)")
    wanted = [("Loading driver %s" % driver_guid).encode(), b"TolvaneDxe.efi",
              b"ConSplitterDxe.efi", b"QemuBoardScenarioPei:", b"PCI Bus First Scanning",
              b"QemuBoardDxe:", b"UsbSerialAdapterDxe:"]
    show_text(b"\n".join(line for line in log.splitlines() if any(w in line for w in wanted)))

    print("== COM1 (0x3F8)")
    show_text(boot.com1)
    print("== COM2 (0x2F8)")
    if boot.com2 == boot.com1:
        print("  (the same bytes as COM1)")
    else:
        show_text(boot.com2)

    print("== USB-serial adapter (QEMU's usb-serial on the xHCI root port 1), every byte shown")
    show_messages(boot.usb_serial)
    if not args.replug:
        print("  (the adapter binds after the after-console signal; --replug signals again)")
    actions = boot.read("host-actions.log").decode(errors="replace").splitlines()
    for line in actions:
        print("  host: %s" % line)

    handshake = board_kind == oracle.HANDSHAKE_SIO_KIND
    signals = 1 + sum(1 for op, _ in scenario.usb_steps if op == scenarios.SIGNAL)
    want_index, want_data = oracle.handshake_writes(args.identity, signals if handshake else 0)
    print("== BMC SIO handshake: bytes written to each port (reads of 0x2F answer 0x%02X;"
          " the board's GetBmcSioKind answers %d)" % (args.identity, board_kind))
    for name, got, want in (("index 0x2E", boot.sio_index, want_index),
                            ("data  0x2F", boot.sio_data, want_data)):
        print("  %s: %-16s (%s)" % (name, got.hex(" ") or "nothing",
                                    "as expected" if got == want else
                                    "expected %s" % (want.hex(" ") or "nothing")))

    where = ("BAR0 0x%08X + 0x%08X" % (boot.bmc_bar, machine.BMC_LOG_WINDOW_OFFSET)
             if boot.bmc_bar else "no BAR0")
    print("== The BMC reads its log window (%s; bmc-log-reader %s)" % (where, boot.bmc_window))
    status, text, notes = sinks.read_bmc_log(args.reader, boot.bmc_window)
    show_text(text)
    if notes:
        print("  (%s)" % notes)
    if boot.bmc_bar and boot.bmc_bar != machine.DRIVER_BMC_BAR:
        print("  (after PCI enumeration the firmware owns the path and put BAR0 at 0x%08X, not"
              " at 0x%08X: the driver's later messages followed it)"
              % (boot.bmc_bar, machine.DRIVER_BMC_BAR))

    print("== In-guest checks")
    checks, facts, done = boot.report
    for name, passed in checks.items():
        print("  %s %s" % ("pass" if passed else "FAIL", name))
    for name, value in facts.items():
        print("  fact %s = %s" % (name, value))
    if not done:
        print("  (the report never finished)")
    if boot.checkpoint:
        print("== Assertion checkpoints on port 0xCB0: %s" % boot.checkpoint.hex(" "))

    if args.timeline:
        import timeline  # noqa: E402 (only when asked for)
        timeline.write_qemu(args.timeline, boot, args.reader)
        print("== Timeline: %s" % args.timeline)

    # What the options make expected, by the boot test's own oracle.
    verdict = oracle.judge(scenario, boot, args.reader, machine.driver_file_guid(), handshake)
    return oracle.report(verdict)


if __name__ == "__main__":
    sys.exit(main())
