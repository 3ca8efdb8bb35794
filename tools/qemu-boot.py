#!/usr/bin/env python3
"""Boots the virtual server once and shows what the driver did: what each UART
showed, the USB-serial adapter's capture, the BMC SIO handshake, the BMC log
as the BMC-side reader decodes it, and the in-guest checks.

    qemu-boot.py [--identity 0xNN] [--level 0xNNNNNNNN] [--level-hob 0xNNNNNNNN]
                 [--efidebug 0xNNNNNNNN] [--usb-serial on|off]
                 [--pci-mmio32-base 0xNNNNNNNN|ovmf] [--follow] [--replug]
                 [--fv DIR] [--edk2 DIR] [--reader PATH] [--out DIR] [--timeout S]

--follow prints, while the guest boots, each line as it arrives on COM1, on
the USB-serial adapter and in the BMC log, marked with its sink. The adapter
binds when the boot manager connects every device, after the after-console
signal: --replug has the guest signal the group again once it is bound,
after unplugging it and after plugging it back (QMP device_del, device_add).

Exits 0 when the guest ran its checks, they all passed and it powered off.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_board as qb  # noqa: E402

def show_text(data, indent="  | "):
    """Prints a capture line by line, with terminal escapes removed and other
    control bytes made visible."""
    text = qb.ANSI_ESCAPE.sub(b"", data).replace(b"\r\n", b"\n")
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
    print("%6.2f s %-10s | %s" % (at, sink, qb.visible(line)))
    sys.stdout.flush()


def number(text):
    return int(text, 0)


def aperture(text):
    """A base address, or "ovmf" for OVMF's own aperture."""
    return None if text == "ovmf" else int(text, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--identity", type=number, default=0x26,
                        help="the BMC SIO's identity byte (0x26 selects handshake register 0x21)")
    parser.add_argument("--level", type=number, default=0x80000042,
                        help="the print level in CMOS 0x7A..0x7D")
    parser.add_argument("--level-hob", type=number, default=None,
                        help="hand off a level HOB with this level too")
    parser.add_argument("--efidebug", type=number, default=None,
                        help='store an "EFIDebug" variable with this level before the driver loads')
    parser.add_argument("--usb-serial", choices=("on", "off"), default="on")
    parser.add_argument("--pci-mmio32-base", type=aperture, default=qb.DRIVER_BMC_BAR,
                        help="start the 32-bit PCI aperture here, which gives the BMC device "
                             "its BAR0 (default 0x%08X, where a real board keeps it; "
                             "\"ovmf\": OVMF's own aperture, BAR0 elsewhere)" % qb.DRIVER_BMC_BAR)
    parser.add_argument("--follow", action="store_true",
                        help="print each sink's lines as they arrive while the guest boots")
    parser.add_argument("--replug", action="store_true",
                        help="signal after-console again with the adapter bound, gone, back")
    parser.add_argument("--fv", default=qb.default_fv())
    parser.add_argument("--edk2", default=qb.default_edk2())
    parser.add_argument("--reader", default=qb.default_reader())
    parser.add_argument("--out", default=os.path.join(qb.TOP, "build/qemu-boot"))
    parser.add_argument("--timeout", type=float, default=qb.DEFAULT_TIMEOUT)
    args = parser.parse_args()

    scenario = qb.Scenario("qemu-boot", "the README's main command", identity=args.identity,
                           cmos_level=args.level, hob_level=args.level_hob,
                           efidebug=(None if args.efidebug is None
                                     else struct.pack("<Q", args.efidebug)),
                           usb_serial=args.usb_serial == "on", pci_mmio32_base=args.pci_mmio32_base,
                           usb_steps=qb.replug_steps(1) if args.replug else ())
    hob = "level HOB 0x%08X" % args.level_hob if args.level_hob is not None else "no level HOB"
    var = "EFIDebug 0x%08X" % args.efidebug if args.efidebug is not None else "no EFIDebug"
    print("== Virtual server: QEMU q35 (TCG), OVMF with QemuBoardPkg and TolvaneDxe")
    print("   BMC SIO identity 0x%02X; CMOS print level 0x%08X; %s; %s; USB-serial %s"
          % (args.identity, args.level, hob, var, args.usb_serial))
    if args.follow:
        print("== Following COM1, the USB-serial adapter and the BMC log (time since QEMU started)")
    boot = qb.boot(scenario, args.fv, args.out, qb.guids(args.edk2), timeout=args.timeout,
                   watch=qb.SinkFollower(args.reader, show_live) if args.follow else None)
    if args.follow:
        print("== Follow ends: %s" % boot.outcome)
    print("== Boot: %s after %.1f s; captures in %s" % (boot.outcome, boot.seconds, boot.folder))
    if boot.error:
        print("  (%s)" % boot.error)

    log = boot.debugcon
    driver_guid = qb.inf_file_guid(qb.DRIVER_INF)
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

    print("== BMC SIO handshake: bytes written to each port (reads of 0x2F answer 0x%02X)"
          % args.identity)
    print("  index 0x2E: %-16s (A5 A5 unlock, 20 identity register, handshake register, AA lock)"
          % (boot.sio_index.hex(" ") or "nothing"))
    print("  data  0x2F: %-16s (0 then 1: the BMC sees the edge)"
          % (boot.sio_data.hex(" ") or "nothing"))

    where = ("BAR0 0x%08X + 0x%08X" % (boot.bmc_bar, qb.BMC_LOG_WINDOW_OFFSET)
             if boot.bmc_bar else "no BAR0")
    print("== The BMC reads its log window (%s; bmc-log-reader %s)" % (where, boot.bmc_window))
    status, text, notes = qb.read_bmc_log(args.reader, boot.bmc_window)
    show_text(text)
    if notes:
        print("  (%s)" % notes)
    if boot.bmc_bar and boot.bmc_bar != qb.DRIVER_BMC_BAR:
        print("  (after PCI enumeration the firmware owns the path and put BAR0 at 0x%08X, not"
              " at 0x%08X: the driver's later messages followed it)"
              % (boot.bmc_bar, qb.DRIVER_BMC_BAR))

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

    ok = boot.outcome == "powered off" and done and all(checks.values()) and not boot.checkpoint
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
