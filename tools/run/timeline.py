#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""One boot of the driver drawn as a timeline (SVG), as systemd-analyze plot
draws a system's: the driver's load and start-up, each message on each sink
in time order with its time on the wire, the after-console signals and the
handshake's edge.

On the virtual server the times come from QEMU's trace of the guest's port
writes (memory_region_ops_write, which tools/run/qemu-boot.py --timeline turns
on) matched to the captures, and from its xHCI transfers; QEMU sees no write
to the BMC's memory, so a BMC log message is placed at its UART copy (the
driver logs it just before), or, hidden by the level, at the debug log's
landmark. On the board model they are its virtual times (tolvane-boot
--capture).

    timeline.py --model CAPTURE --out FILE.svg [--sio-kind N]
"""
import dataclasses
import html
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402
import qemu_test_oracle as oracle  # noqa: E402
from qemu_board import machine, sinks  # noqa: E402

# The rows' colours, by lane.
LANES = {"firmware": "#7f7f7f", "driver": "#1f77b4", "signal": "#d62728", "COM1": "#2ca02c",
         "COM2": "#98df8a", "USB-serial": "#9467bd", "BMC log": "#8c564b", "BMC SIO": "#ff7f0e"}


@dataclasses.dataclass
class Mark:
    lane: str
    kind: str     # step, signal, message, handshake, edge
    label: str
    start: float  # seconds since the boot started
    end: float
    note: str = ""  # where its time comes from, when not from its own bytes

    def text(self):
        if self.note:
            return "%s: %s (%s)" % (self.lane, self.label, self.note)
        if self.kind == "message":
            return "%s: %s (%.3f ms on the wire)" % (self.lane, self.label,
                                                      (self.end - self.start) * 1e3)
        return "%s: %s" % (self.lane, self.label)


def draw(marks, title, width=1200):
    """The SVG text: a time axis and one row per mark, in time order."""
    marks = sorted(marks, key=lambda m: (m.start, m.end))
    span = max([m.end for m in marks] + [1e-6])
    left, plot, row, top = 10, width - 20, 18, 50
    scale = plot * 0.6 / span  # the labels need room right of the last bar
    height = top + row * len(marks) + 30
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="11">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="16" font-size="14">%s</text>' % (left, html.escape(title))]
    step = 10 ** int(f"{span:e}".split("e")[1])
    if span / step < 3:
        step /= 5
    tick = 0.0
    while tick <= span:
        x = left + tick * scale
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>'
                   % (x, top - 12, x, height - 20))
        out.append('<text x="%.1f" y="%d" fill="#555">%s</text>'
                   % (x + 2, top - 14, "%g ms" % round(tick * 1e3, 6)))
        tick += step
    for n, m in enumerate(marks):
        y = top + n * row
        x = left + m.start * scale
        w = max((m.end - m.start) * scale, 2)
        out.append('<rect class="mark" data-lane="%s" data-kind="%s" data-start="%.9f" '
                   'data-end="%.9f" x="%.1f" y="%d" width="%.1f" height="%d" fill="%s">'
                   '<title>%s</title></rect>'
                   % (m.lane, m.kind, m.start, m.end, x, y, w, row - 4, LANES[m.lane],
                      html.escape(m.text())))
        out.append('<text x="%.1f" y="%d">%s</text>' % (x + w + 4, y + row - 7,
                                                       html.escape(m.text())))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def _messages(lane, stream):
    """The driver's messages in a timed byte stream [(seconds, byte)]."""
    data = bytes(b for _, b in stream)
    return [Mark(lane, "message", message_text(m.group()), stream[m.start()][0],
                 stream[m.end() - 1][0]) for m in oracle.DRIVER_LINE.finditer(data)]


def message_text(line):
    return line.decode("latin-1").strip().replace("\0", "")


def _handshakes(index, data):
    """Each handshake, from the unlock to the lock, and its edge (the 1 after the 0)."""
    marks = []
    for n in range(0, len(index) - 4, 5):
        marks.append(Mark("BMC SIO", "handshake",
                          "index port " + bytes(b for _, b in index[n:n + 5]).hex(" "),
                          index[n][0], index[n + 4][0]))
    for n in range(0, len(data) - 1, 2):
        marks.append(Mark("BMC SIO", "edge", "data port %s: the BMC sees the edge"
                          % bytes(b for _, b in data[n:n + 2]).hex(" "), data[n][0],
                          data[n + 1][0]))
    return marks


def _bmc_log(text, uart_marks, fallback):
    """BMC log messages as QEMU shows none of their writes: each at its UART
    copy or, hidden by the level, at its landmark."""
    marks, uart = [], list(uart_marks)
    for n, m in enumerate(oracle.DRIVER_LINE.finditer(text)):
        label = message_text(m.group())
        copy = next((u for u in uart if u.label == label), None)
        if copy:
            uart.remove(copy)
            at, note = copy.start, "logged just before its UART copy"
        else:
            at, note = fallback(n, label), "hidden from the UARTs: at its landmark"
        marks.append(Mark("BMC log", "message", label, at, at, note))
    return marks


TRACE_LINE = re.compile(r"^\d+@(\d+\.\d+):(\w+) (.*)$")
OPS_WRITE = re.compile(r"mr (0x[0-9a-f]+) addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size \d+ "
                       r"name '([^']*)'")
XFER = re.compile(r"slotid (\d+), epid (\d+)")


def qemu_marks(boot, reader):
    """The marks of a virtual server boot whose trace has its port writes."""
    streams, xfers, t0 = {}, [], None
    dlab = {}
    for line in boot.read("qemu-trace.log").decode(errors="replace").splitlines():
        m = TRACE_LINE.match(line)
        if not m:
            continue
        at = float(m.group(1))
        t0 = at if t0 is None else t0
        if m.group(2) == "usb_xhci_xfer_start":
            # Endpoint 1 is control; the adapter's driver only sends on the others.
            x = XFER.search(m.group(3))
            if x and x.group(2) != "1":
                xfers.append(at - t0)
            continue
        w = OPS_WRITE.search(m.group(3))
        if m.group(2) != "memory_region_ops_write" or not w:
            continue
        region, offset, value, name = w.group(1), int(w.group(2), 16), int(w.group(3), 16), w.group(4)
        if name == "serial":
            # The data register at the base, the line control 3 above it.
            if offset & 7 == 3:
                dlab[region] = bool(value & 0x80)
            if offset & 7 != 0 or dlab.get(region):
                continue
        elif name != "isa-debugcon":
            continue
        streams.setdefault(region, []).append((at - t0, value & 0xFF))
    # Which region is which capture: the one whose bytes are the capture's.
    named = {}
    for capture in ("debugcon.log", "com1.log", "com2.log", "sio-index.bin", "sio-data.bin",
                    "guest-checks.log"):
        data = boot.read(capture)
        for region, stream in streams.items():
            if region not in named.values() and bytes(b for _, b in stream) == data and data:
                named[capture] = region
                break
    stream = {capture: streams[region] for capture, region in named.items()}

    def at(capture, offset):
        s = stream.get(capture, [])
        return s[min(offset, len(s) - 1)][0] if s else 0.0

    marks = []
    log = boot.debugcon
    # By its FV file, as the boot test finds it: not every image names a symbol file.
    driver_loaded = re.compile(rb"^Loading driver %s\r?$" % machine.driver_file_guid().encode(), re.M)
    landmarks = [("driver", "TolvaneDxe loaded by the DXE core", driver_loaded),
                 ("firmware", "ConSplitterDxe loaded (ConsoleOutHandle)",
                  oracle.CONSOLE_SPLITTER_LOADED),
                 ("firmware", "PCI enumeration", oracle.PCI_ENUMERATED),
                 ("signal", "after-console signalled (first console)",
                  oracle.AFTER_CONSOLE_SIGNALLED),
                 ("firmware", "USB-serial adapter bound", oracle.USB_ADAPTER_STARTED)]
    found = {}
    for lane, label, pattern in landmarks:
        for m in pattern.finditer(log):
            found.setdefault(label, at("debugcon.log", m.start()))
            marks.append(Mark(lane, "signal" if lane == "signal" else "step", label,
                              at("debugcon.log", m.start()), at("debugcon.log", m.end() - 1)))
    checks = boot.read("guest-checks.log")
    for m in re.finditer(rb"^fact usb-signal-(\d+)-first-port=[^\n]*", checks, re.M):
        marks.append(Mark("signal", "signal", "after-console signalled by the plug script (%s)"
                          % m.group(1).decode(), at("guest-checks.log", m.start()),
                          at("guest-checks.log", m.end() - 1)))
    done = re.search(rb"^done$", checks, re.M)
    if done:
        marks.append(Mark("firmware", "step", "in-guest checks done",
                          at("guest-checks.log", done.start()), at("guest-checks.log", done.start())))
    marks.append(Mark("firmware", "step", "QEMU: %s" % boot.outcome, boot.seconds, boot.seconds))
    com1 = _messages("COM1", stream.get("com1.log", []))
    marks += com1 + _messages("COM2", stream.get("com2.log", []))
    usb = oracle.DRIVER_LINE.finditer(boot.usb_serial)
    for m, when in zip(usb, xfers):
        marks.append(Mark("USB-serial", "message", message_text(m.group()), when, when,
                          "its xHCI transfer's start"))
    marks += _handshakes(stream.get("sio-index.bin", []), stream.get("sio-data.bin", []))
    _, text, _ = sinks.read_bmc_log(reader, boot.bmc_window)
    signalled = found.get("after-console signalled (first console)", 0.0)
    marks += _bmc_log(text, com1, lambda n, label: found.get("TolvaneDxe loaded by the DXE core",
                                                             0.0) if n == 0 else signalled)
    return marks


def model_marks(capture, reader):
    """The marks of a board model boot, from tolvane-boot's capture."""
    ns = 1e-9
    marks = [Mark("driver", "step", "TolvaneDxe loaded (module entry starts)", 0.0, 0.0)]
    steps = capture["steps"]
    marks.append(Mark("driver", "step", "module entry returned", 0.0,
                      steps["entry returned"] * ns))
    marks.append(Mark("firmware", "step", "PCI enumeration", steps["PCI enumerated"] * ns,
                      steps["PCI enumerated"] * ns))
    marks.append(Mark("signal", "signal", "consoles connected, after-console signalled",
                      steps["after-console signalled"] * ns, steps["after-console signalled"] * ns))
    by_port, dlab, bmc = {}, {}, []
    for when, space, address, value in capture["writes"]:
        if space == "bmc":
            bmc.append(when * ns)
        elif address in (0x3FB, 0x2FB):
            dlab[address - 3] = bool(value & 0x80)
        elif address in (0x3F8, 0x2F8) and dlab.get(address):
            continue
        else:
            by_port.setdefault(address, []).append((when * ns, value & 0xFF))
    # The set-up steps that talk to hardware: the print level from CMOS (1),
    # the serial console's SIO and UARTs (3).
    for label, port in (("step 1: print level read from CMOS", 0x70),
                        ("step 3: SIO UARTs given their addresses", 0x4E)):
        if port in by_port:
            s = by_port[port]
            marks.append(Mark("driver", "step", label, s[0][0], s[-1][0]))
    com1 = _messages("COM1", by_port.get(0x3F8, []))
    marks += com1 + _messages("COM2", by_port.get(0x2F8, []))
    # The adapter takes a message in one call, after the UARTs.
    usb = [m for m in oracle.DRIVER_LINE.finditer(capture["usbSerial"].encode("latin-1"))]
    for m in usb:
        copy = next((c for c in reversed(com1) if c.label == message_text(m.group())), None)
        when = copy.end if copy else steps["after-console signalled"] * ns
        marks.append(Mark("USB-serial", "message", message_text(m.group()), when, when,
                          "one call, after the UARTs"))
    marks += _handshakes(by_port.get(0x2E, []), by_port.get(0x2F, []))
    # Each message's run of writes into the window.
    runs = []
    for when in bmc:
        if runs and when - runs[-1][1] < 50e-6:
            runs[-1][1] = when
        else:
            runs.append([when, when])
    if capture.get("bmcDump"):
        _, text, _ = sinks.read_bmc_log(reader, capture["bmcDump"])
        for m, (start, end) in zip(oracle.DRIVER_LINE.finditer(text), runs):
            marks.append(Mark("BMC log", "message", message_text(m.group()), start, end))
    return marks


def write(path, marks, title):
    with open(path, "w", encoding="utf-8") as f:
        f.write(draw(marks, title))


def write_qemu(path, boot, reader):
    write(path, qemu_marks(boot, reader),
          "TolvaneDxe on the virtual server: %s after %.2f s (QEMU's clock)"
          % (boot.outcome, boot.seconds))


def main(argv):
    parser = cli.ArgumentParser(prog="timeline.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True, metavar="CAPTURE",
                        help="the capture tolvane-boot --capture wrote")
    parser.add_argument("--reader", required=True, help="bmc-log-reader")
    parser.add_argument("--out", required=True, metavar="FILE.svg")
    args = parser.parse_args(argv)
    try:
        with open(args.model, encoding="utf-8") as f:
            capture = json.load(f)
        write(args.out, model_marks(capture, args.reader),
              "TolvaneDxe on the board model (virtual time, 1 µs per bus access)")
    except (OSError, KeyError, ValueError) as e:
        sys.stderr.write("timeline.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
