# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A minimal client of QEMU's machine protocol (QMP) over its Unix socket:
commands with a deadline, and the events that arrive meanwhile."""
import json
import math
import socket
import time


class QmpError(Exception):
    pass


class Qmp:
    """A connection to one QEMU: opened when its socket answers, while alive()
    says QEMU runs."""

    def __init__(self, path, deadline, alive):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if not alive():
                    raise QmpError("QEMU exited before its QMP socket opened")
                if time.monotonic() > deadline:
                    raise QmpError("no QMP socket at %s" % path)
                time.sleep(0.05)
        self.buffer = b""
        self.events = []
        self._read(deadline)  # greeting
        self.command("qmp_capabilities", deadline=deadline)

    def _read(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("QMP read past the deadline")
            self.sock.settimeout(None if left == math.inf else left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise QmpError("QMP connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, deadline, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._read(deadline)
            if "event" in reply:
                self.events.append(reply["event"])
            elif "error" in reply:
                raise QmpError("%s: %s" % (name, reply["error"].get("desc")))
            elif "return" in reply:
                return reply["return"]

    def wait_event(self, name, deadline):
        while name not in self.events:
            reply = self._read(deadline)
            if "event" in reply:
                self.events.append(reply["event"])
        return True

    def close(self):
        self.sock.close()
