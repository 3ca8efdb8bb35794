# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The sinks' captures as a person reads them: lines made visible, the BMC
log decoded by the BMC-side reader, and every sink followed live while the
guest boots."""
import json
import os
import re
import socket
import struct
import subprocess
import time

from qemu_board import machine
from qemu_board.qmp import QmpError

ANSI_ESCAPE = re.compile(rb"\x1b\[[0-9;?=]*[A-Za-z]")


def visible(line):
    """A sink's line as text: terminal escapes, CR and NUL dropped, other
    control bytes shown as \\xNN."""
    text = ANSI_ESCAPE.sub(b"", line).replace(b"\r", b"").replace(b"\0", b"")
    return "".join(chr(c) if 0x20 <= c < 0x7F else "\\x%02x" % c for c in text)


def sink_lines(data):
    """The lines of a capture that show something."""
    return [line for line in data.split(b"\n") if visible(line).strip()]


def read_bmc_log(reader, window):
    """The BMC log as the BMC-side reader decodes it: (exit code, the log's
    bytes, notes). The reader's JSON keeps every byte (byte N is code point N)."""
    if not os.path.exists(window):
        return None, b"", "no dump of the log window"
    done = subprocess.run([reader, "--json", window], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60, check=False)
    text = b"".join(json.loads(line)["text"].encode("latin-1")
                    for line in done.stdout.splitlines() if line.strip())
    return done.returncode, text, done.stderr.decode(errors="replace").strip()


class BmcLogFollower:
    """The BMC side following its log: each fresh dump of the window is
    decoded, and only the text past what was already seen is handed back.
    Within one boot the log only grows: a dump that does not continue what
    was seen is not the log (a guest that moved BAR0 or the bridges' windows
    leaves RAM or nothing at the window's address) and is passed over."""

    def __init__(self, reader):
        self.reader, self.seen = reader, b""

    def new_text(self, dump):
        status, text, _ = read_bmc_log(self.reader, dump)
        if status != 0:
            return b""
        if not text.startswith(self.seen):
            return b""
        fresh = text[len(self.seen):]
        self.seen = text
        return fresh


class SinkFollower:
    """A boot's watch: at each tick, hands emit(seconds, sink, line) every
    complete line that is new on COM1, on the USB-serial adapter and in the
    BMC log since the last tick; at the end, what is left."""

    SINKS = ("com1", "usb-serial", "bmc-log")

    def __init__(self, reader, emit):
        self.bmc, self.emit = BmcLogFollower(reader), emit
        self.offsets = {}
        self.partial = dict.fromkeys(self.SINKS, b"")

    def _file(self, boot, name):
        data = boot.read(name)
        start = self.offsets.get(name, 0)
        self.offsets[name] = len(data)
        return data[start:]

    def __call__(self, boot, qmp, deadline, final):
        fresh = {"com1": self._file(boot, "com1.log"),
                 "usb-serial": self._file(boot, machine.usb_adapter_file(1)), "bmc-log": b""}
        dump = os.path.join(boot.folder, "bmc-log-follow.bin")
        try:
            if machine.save_bmc_window(qmp, deadline, dump):
                fresh["bmc-log"] = self.bmc.new_text(dump)
        except (QmpError, OSError, ValueError, struct.error, socket.timeout):
            pass  # QEMU going away: the boot's own dump still comes
        at = time.monotonic() - boot.started
        for sink, data in fresh.items():
            lines = (self.partial[sink] + data).split(b"\n")
            self.partial[sink] = b"" if final else lines.pop()
            for line in sink_lines(b"\n".join(lines)):
                self.emit(at, sink, line)
