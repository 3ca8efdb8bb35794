# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The virtual server as a machine: QEMU q35 with the board's firmware, its
devices (both UARTs, the BMC SIO's ports, the BMC device behind two bridges,
the USB-serial adapters on an xHCI controller, the capture ports), the fw_cfg
files a scenario gives it, one bounded boot and what it left behind.

The fw_cfg names, the report port and the plug script's operations are read
from QemuBoardPkg/Include/QemuBoard.h, which the board's firmware compiles,
and the log window's layout from Include/BmcLogWindow.h, which the driver
and the BMC-side reader compile.
"""
import base64
import dataclasses
import json
import math
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time

import paths
from qemu_board.qmp import Qmp, QmpError

TOP = paths.TOP


class Defines(dict):
    """A C header's #define values under a prefix: texts, numbers (with or
    without a U suffix) and character literals, a line comment allowed after
    them. header is relative to the repository's root, or absolute."""

    def __init__(self, header, prefix):
        self.header = header
        with open(os.path.join(TOP, header), encoding="utf-8") as f:
            text = f.read()
        for m in re.finditer(r'^#define\s+%s(\w+)\s+("[^"]*"|0x[0-9A-Fa-f]+U?|\d+U?|\'.\')'
                             r'\s*(?://.*)?$' % prefix, text, re.M):
            value = m.group(2)
            self[m.group(1)] = (value[1:-1] if value[0] == '"' else
                                ord(value[1]) if value[0] == "'" else int(value.rstrip("U"), 0))

    def __missing__(self, name):
        raise KeyError("%s defines no %s" % (self.header, name))


_BOARD = Defines("QemuBoardPkg/Include/QemuBoard.h", "QEMU_BOARD_")
_LOG_WINDOW = Defines("Include/BmcLogWindow.h", "BMC_LOG_")
FW_CFG_HOBS = _BOARD["FW_CFG_HOBS"]
FW_CFG_CMOS = _BOARD["FW_CFG_CMOS"]
FW_CFG_USB_SERIAL = _BOARD["FW_CFG_USB_SERIAL"]
FW_CFG_PCI_MMIO32_BASE = _BOARD["FW_CFG_PCI_MMIO32_BASE"]
FW_CFG_EFIDEBUG = _BOARD["FW_CFG_EFIDEBUG"]
FW_CFG_USB_STEPS = _BOARD["FW_CFG_USB_STEPS"]
FW_CFG_STAY_ON = _BOARD["FW_CFG_STAY_ON"]
FW_CFG_HOST_DATA_LAYOUT = _BOARD["FW_CFG_HOST_DATA_LAYOUT"]
CHECK_REPORT_PORT = _BOARD["CHECK_REPORT_PORT"]
# The plug script's operations, as the in-guest checks run them.
USB_STEP_WAIT = _BOARD["USB_STEP_WAIT"]
USB_STEP_SIGNAL = _BOARD["USB_STEP_SIGNAL"]
USB_STEP_UNPLUG = _BOARD["USB_STEP_UNPLUG"]
USB_STEP_PLUG = _BOARD["USB_STEP_PLUG"]
USB_STEP_MOVE_BMC_BAR = _BOARD["USB_STEP_MOVE_BMC_BAR"]
USB_STEP_RESTORE_BMC_BAR = _BOARD["USB_STEP_RESTORE_BMC_BAR"]

# The driver's own ports: OVMF's debug output, the BMC SIO, the assertion
# checkpoint (0xD2 is written there before a breakpoint or dead loop).
DEBUGCON_PORT = 0x402
SIO_INDEX_PORT = 0x2E
SIO_DATA_PORT = 0x2F
CHECKPOINT_PORT = 0xCB0

# The BMC: its log window lies 12 MiB into BAR0 of the device behind the
# bridges (bus 0 device 14, then device 0 on its secondary bus, the device on
# that bridge's secondary bus; buses 1 and 2 unless other bridges come first).
BMC_VENDOR_DEVICE = (0x1234, 0x1111)  # QEMU's standard VGA
BMC_ROOT_PORT_SLOT = _LOG_WINDOW["BRIDGE_DEVICE"]
# Another device with a large memory BAR, for the topology that numbers the
# BMC's path deeper: an empty root port (bus 1) and one with a second VGA
# (bus 2), both ahead of the BMC's; what the log window would be in it.
OTHER_ROOT_PORT_SLOTS = (0x0C, 0x0D)
OTHER_DEVICE = "secondary-vga"
BMC_LOG_WINDOW_OFFSET = _LOG_WINDOW["WINDOW_OFFSET"]
BMC_LOG_INDEX_OFFSET = _LOG_WINDOW["INDEX_OFFSET"]
BMC_LOG_DATA_OFFSET = _LOG_WINDOW["DATA_OFFSET"]  # after the presence word and write index
BMC_LOG_WINDOW_SIZE = BMC_LOG_DATA_OFFSET + _LOG_WINDOW["DATA_CAPACITY"]
BMC_LOG_ABSENT = _LOG_WINDOW["ABSENT"]  # the presence word of a window nobody wrote
BMC_LOG_WINDOW_DECODED = _LOG_WINDOW["WINDOW_DECODED"]  # what the BMC decodes for the log
# Where the driver puts BAR0 when it opens the path itself, and where a real
# board's resource map keeps it: the virtual server's default layout.
DRIVER_BMC_BAR = _LOG_WINDOW["DRIVER_BAR"]

DRIVER_INF = "ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe.inf"

DEFAULT_TIMEOUT = 60  # seconds; a bound for a hung guest, never a pass mark
TICK = 0.1  # seconds between looks at a running guest
# OVMF's debug output goes to a ring in QEMU's memory, drained into
# debugcon.log at every look and at the end: QEMU's file chardev makes a system
# call per byte, and a boot's 62 KiB of it cost 0.1 to 0.2 processor-seconds.
# The ring holds a minute of that output between two looks.
DEBUGCON_RING = 1 << 22


def driver_file_guid():
    """The driver's FV file name, as the DXE core's log shows it."""
    with open(os.path.join(TOP, DRIVER_INF), encoding="utf-8") as f:
        m = re.search(r"^\s*FILE_GUID\s*=\s*(\S+)", f.read(), re.M)
    return m.group(1).upper()


def default_reader():
    return os.path.join(paths.HOST_BUILD, "host/Host/bmc-log-reader")


def default_fv():
    return os.path.join(paths.QEMU_BOARD_BUILD, "DEBUG_GCC5/FV")


def default_edk2():
    return os.environ.get("EDK2_DIR") or os.path.join(TOP, ".cache/edk2-2022.11")


@dataclasses.dataclass
class Setup:
    """What a boot puts on the machine: fw_cfg files by name, the BMC SIO's
    identity byte (what a read of its data port answers) and how many
    USB-serial adapters sit on the xHCI root ports 1..N."""
    fw_cfg: dict
    identity: int
    usb_adapters: int = 1
    other_device: bool = False  # the second VGA at 2:0.0, the BMC's path at 3 and 4


# The USB-serial adapters: QEMU's usb-serial on root port N of the xHCI
# controller, its output in a file.
XHCI_ID = "xhci"

# QEMU's qemu-xhci lists its four USB 3 root ports ahead of its USB 2 ones,
# where the full-speed adapters sit.
XHCI_USB3_PORTS = 4


def usb_root_port(port):
    """The xHCI root port (from 1, as the guest reports it) of QEMU's port."""
    return XHCI_USB3_PORTS + port


# QEMU's trace of its usb-serial: line settings taken, requests refused.
USB_SERIAL_TRACE_EVENTS = ("usb_serial_set_baud", "usb_serial_set_data", "usb_serial_unsupported_*")
USB_SERIAL_LINE_PROGRAMMED = (rb"usb_serial_set_baud dev \S+ baud rate (\d+)",
                              rb"usb_serial_set_data dev \S+ parity (\w), data bits (\d+), "
                              rb"stop bits (\d+)")


def usb_adapter_id(port):
    return "usbserial%d" % port


def usb_adapter_file(port):
    return "usb-serial.bin" if port == 1 else "usb-serial-%d.bin" % port


def usb_adapter_device(port):
    """The adapter's -device properties, also what QMP device_add takes."""
    return {"driver": "usb-serial", "id": usb_adapter_id(port), "bus": XHCI_ID + ".0",
            "port": str(port), "chardev": usb_adapter_id(port)}


def usb_adapter_args(folder, port):
    device = usb_adapter_device(port)
    return ["-chardev", "file,id=%s,path=%s" % (usb_adapter_id(port),
                                               os.path.join(folder, usb_adapter_file(port))),
            "-device", ",".join([device["driver"]] + ["%s=%s" % (k, v) for k, v in device.items()
                                                     if k != "driver"])]


@dataclasses.dataclass
class Boot:
    """What one boot left behind."""
    folder: str
    outcome: str          # "powered off", "timed out", "QEMU exited (N)"
    seconds: float
    bmc_bar: int = None   # BAR0 of the BMC device as the firmware assigned it
    other_bar: int = None  # BAR0 of the other device, when there is one
    error: str = ""
    started: float = 0.0  # time.monotonic() when QEMU started

    # What a boot records of itself beside its captures, so that they can be
    # judged again later (Boot.load).
    RECORD = "boot.json"

    def save(self):
        with open(os.path.join(self.folder, self.RECORD), "w") as f:
            json.dump({"outcome": self.outcome, "seconds": self.seconds,
                       "bmc_bar": self.bmc_bar, "error": self.error}, f)
            f.write("\n")

    @classmethod
    def load(cls, folder):
        """An earlier boot, from what it left in its folder."""
        with open(os.path.join(folder, cls.RECORD), encoding="utf-8") as f:
            record = json.load(f)
        return cls(folder, record["outcome"], record["seconds"], record["bmc_bar"],
                   record["error"])

    def read(self, name):
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    @property
    def com1(self):
        return self.read("com1.log")

    @property
    def com2(self):
        return self.read("com2.log")

    @property
    def debugcon(self):
        return self.read("debugcon.log")

    @property
    def sio_index(self):
        return self.read("sio-index.bin")

    @property
    def sio_data(self):
        return self.read("sio-data.bin")

    @property
    def usb_serial(self):
        return self.read(usb_adapter_file(1))

    def usb_adapter(self, port):
        return self.read(usb_adapter_file(port))

    @property
    def usb_serial_trace(self):
        """The line settings each adapter took, (baud, parity, data bits, stop
        bits) in order, and the requests QEMU refused."""
        trace = self.read("qemu-trace.log")
        bauds = [int(m) for m in re.findall(USB_SERIAL_LINE_PROGRAMMED[0], trace)]
        formats = [(p.decode(), int(d), int(s)) for p, d, s in
                   re.findall(USB_SERIAL_LINE_PROGRAMMED[1], trace)]
        refused = re.findall(rb"usb_serial_unsupported\w*[^\n]*", trace)
        return list(zip(bauds, formats)), refused

    @property
    def checkpoint(self):
        return self.read("checkpoint.bin")

    @property
    def bmc_window(self):
        return os.path.join(self.folder, "bmc-log-window.bin")

    @property
    def other_window(self):
        """Where the log window would lie in the other device's memory."""
        return os.path.join(self.folder, "other-device-window.bin")

    @property
    def report(self):
        """The in-guest checks: ({check: passed}, {fact: value}, done)."""
        checks, facts, done = {}, {}, False
        for line in self.read("guest-checks.log").decode("ascii", "replace").splitlines():
            words = line.split(" ", 2)
            if words[0] == "check" and len(words) == 3:
                checks[words[1]] = words[2] == "pass"
            elif words[0] == "fact" and len(words) == 2 and "=" in words[1]:
                key, value = words[1].split("=", 1)
                facts[key] = value
            elif words[0] == "done":
                done = True
        return checks, facts, done


class GuestRequests:
    """Serves the guest's "request unplug|plug PORT" lines through QMP, each
    once, in order; the answers are logged beside the guest's report."""

    def __init__(self, boot, qmp):
        self.boot, self.qmp, self.served = boot, qmp, 0

    def serve(self, deadline):
        lines = [line.split() for line in self.boot.read("guest-checks.log").decode(
            "ascii", "replace").splitlines()]
        requests = [words[1:] for words in lines if len(words) == 3 and words[0] == "request"]
        for action, port in requests[self.served:]:
            self.served += 1
            if action == "unplug":
                self.qmp.command("device_del", deadline=deadline, id=usb_adapter_id(int(port)))
            elif action == "plug":
                self._plug(int(port), deadline)
            with open(os.path.join(self.boot.folder, "host-actions.log"), "a") as f:
                f.write("%s %s at %.2f s\n" % (action, port, time.monotonic() - self.boot.started))

    def _plug(self, port, deadline):
        # QEMU lets go of an unplugged adapter's chardev only when the device
        # is finalized, some time after device_del returned and the guest saw
        # it leave: until then device_add finds the chardev in use.
        while True:
            try:
                self.qmp.command("device_add", deadline=deadline, **usb_adapter_device(port))
                return
            except QmpError as e:
                if "is in use" not in str(e) or time.monotonic() + TICK >= deadline:
                    raise
            time.sleep(TICK)


def _chardev(folder, name, file, port, readback=None):
    device = "isa-debugcon,iobase=0x%x,chardev=%s" % (port, name)
    if readback is not None:
        device += ",readback=0x%x" % readback
    return ["-chardev", "file,id=%s,path=%s" % (name, os.path.join(folder, file)),
            "-device", device]


def drain_debugcon(qmp, deadline, folder):
    """Appends what the debug output ring holds now to debugcon.log."""
    data = base64.b64decode(qmp.command("ringbuf-read", deadline=deadline, device="debugcon",
                                        size=DEBUGCON_RING, format="base64"))
    if data:
        with open(os.path.join(folder, "debugcon.log"), "ab") as f:
            f.write(data)


def _fw_cfg_args(folder, files):
    """Writes the fw_cfg files; returns QEMU's arguments for them."""
    args = []
    for name, data in files.items():
        path = os.path.join(folder, name.replace("/", "_") + ".bin")
        with open(path, "wb") as f:
            f.write(data)
        args += ["-fw_cfg", "name=%s,file=%s" % (name, path)]
    return args


def other_device_args():
    """The root ports ahead of the BMC's and the other device behind the second."""
    (empty, other) = OTHER_ROOT_PORT_SLOTS
    return ["-device", "pcie-root-port,id=rpa,bus=pcie.0,addr=0x%x,chassis=2" % empty,
            "-device", "pcie-root-port,id=rpb,bus=pcie.0,addr=0x%x,chassis=3" % other,
            "-device", "%s,bus=rpb,addr=0,vgamem_mb=16" % OTHER_DEVICE]


def qemu_command(fv, folder, fw_cfg, qmp_socket, adapters=1, console=False, other_device=False):
    """QEMU's command line; with `console`, COM1 is also this terminal (its
    capture still goes to com1.log) and Ctrl-A X quits."""
    com1 = os.path.join(folder, "com1.log")
    if console:
        com1_args = ["-chardev", "stdio,id=com1,mux=on,signal=off,logfile=%s" % com1,
                     "-serial", "chardev:com1"]
    else:
        com1_args = ["-serial", "file:%s" % com1]
    return [
        "qemu-system-x86_64", "-machine", "q35,accel=tcg", "-m", "2G",
        # With 1 GiB pages (as a server's processor has them) the DXE IPL
        # maps the 40-bit address space in 3 page-table pages; without them
        # it builds 1027 pages of 2 MiB entries, 0.35 s of a 1.8 s TCG boot.
        "-cpu", "qemu64,pdpe1gb=on",
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot", "-no-shutdown",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=%s"
        % os.path.join(fv, "OVMF_CODE.fd"),
        # No variable flash: OVMF then keeps its variable store in memory
        # (EmuVariableFvbRuntimeDxe). Every boot started from a fresh copy of
        # OVMF_VARS.fd, so nothing outlived a boot anyway; in flash, every
        # variable a first boot writes is a program command and a write to
        # the file per byte: a fifth of a boot's processor time.
        *com1_args,
        "-serial", "file:%s" % os.path.join(folder, "com2.log"),
        # OVMF's debug library looks for the readback value 0xE9.
        "-chardev", "ringbuf,id=debugcon,size=%d" % DEBUGCON_RING,
        "-device", "isa-debugcon,iobase=0x%x,chardev=debugcon,readback=0xe9" % DEBUGCON_PORT,
        *_chardev(folder, "checks", "guest-checks.log", CHECK_REPORT_PORT),
        *_chardev(folder, "checkpoint", "checkpoint.bin", CHECKPOINT_PORT),
        *(other_device_args() if other_device else []),
        "-device", "pcie-root-port,id=rp,bus=pcie.0,addr=0x%x,chassis=1" % BMC_ROOT_PORT_SLOT,
        "-device", "pcie-pci-bridge,id=br,bus=rp,addr=0",
        "-device", "VGA,bus=br,addr=0,vgamem_mb=16",
        "-device", "qemu-xhci,id=%s" % XHCI_ID,
        *[arg for port in range(1, adapters + 1) for arg in usb_adapter_args(folder, port)],
        # How the adapters were programmed, and what they refused.
        "-D", os.path.join(folder, "qemu-trace.log"),
        *[arg for event in USB_SERIAL_TRACE_EVENTS for arg in ("-trace", event)],
        "-qmp", "unix:%s,server=on,wait=off" % qmp_socket,
        *fw_cfg,
    ]


def _bar0(devices, vendor_device):
    """BAR0 below 4 GiB of the first device of that identity, at any depth."""
    for device in devices:
        ids = device.get("id", {})
        if (ids.get("vendor"), ids.get("device")) == vendor_device:
            for region in device.get("regions", []):
                if region.get("bar") == 0 and 0 < region.get("address", 0) < 1 << 32:
                    return region["address"]
            return None
        found = _bar0(device.get("pci_bridge", {}).get("devices", []), vendor_device)
        if found is not None:
            return found
    return None


def _behind(qmp, deadline, slot):
    """The devices behind the root port in that slot of bus 0."""
    return [d for bus in qmp.command("query-pci", deadline=deadline)
            for port in bus.get("devices", []) if port.get("bus") == 0 and port.get("slot") == slot
            for d in port.get("pci_bridge", {}).get("devices", [])]


def bmc_bar(qmp, deadline):
    """BAR0 of the BMC device now, or None before the firmware gave it one."""
    return _bar0(_behind(qmp, deadline, BMC_ROOT_PORT_SLOT), BMC_VENDOR_DEVICE)


def other_bar(qmp, deadline):
    """BAR0 of the other device, or None."""
    return _bar0(_behind(qmp, deadline, OTHER_ROOT_PORT_SLOTS[1]), BMC_VENDOR_DEVICE)


def boot(setup, fv, folder, timeout=DEFAULT_TIMEOUT, watch=None, extra_args=(),
         console=False, gdb_port=None):
    """Boots the machine once with `setup`; QEMU is stopped by its PID on
    every path. While the guest runs, its plug requests are served and
    watch (when given) is called with (boot, qmp, deadline, final) every
    tick and once more at the end with final True. timeout None waits for
    ever; extra_args end QEMU's command line; console gives COM1 this
    terminal; gdb_port starts the guest halted with QEMU's gdb stub on that
    port."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    fw_cfg = _fw_cfg_args(folder, setup.fw_cfg)
    # Unix socket paths are short (108 bytes); a deep work tree would not fit.
    sockets = tempfile.mkdtemp(prefix="qemu-board-")
    qmp_socket = os.path.join(sockets, "qmp.sock")
    command = qemu_command(fv, folder, fw_cfg, qmp_socket, setup.usb_adapters, console,
                           setup.other_device)
    # The BMC SIO: each write to either port lands in its file; a read of the
    # data port answers the identity byte.
    command += _chardev(folder, "sioindex", "sio-index.bin", SIO_INDEX_PORT, 0xFF)
    command += _chardev(folder, "siodata", "sio-data.bin", SIO_DATA_PORT, setup.identity)
    if gdb_port is not None:
        command += ["-gdb", "tcp::%d" % gdb_port, "-S"]
    command += list(extra_args)
    open(os.path.join(folder, "debugcon.log"), "wb").close()
    with open(os.path.join(folder, "qemu-command.txt"), "w") as f:
        f.write(" ".join(command) + "\n")

    start = time.monotonic()
    deadline = math.inf if timeout is None else start + timeout
    result = Boot(folder, "timed out", 0.0)
    result.started = start
    stderr = open(os.path.join(folder, "qemu-stderr.log"), "wb")
    try:
        process = subprocess.Popen(command, stdin=None if console else subprocess.DEVNULL,
                                   stdout=None if console else stderr, stderr=stderr)
    except OSError as e:
        stderr.close()
        shutil.rmtree(sockets, ignore_errors=True)
        result.outcome, result.error = "QEMU did not start", str(e)
        return result
    qmp = None
    try:
        qmp = Qmp(qmp_socket, min(deadline, start + 30), lambda: process.poll() is None)
        requests = GuestRequests(result, qmp)
        while True:
            try:
                qmp.wait_event("SHUTDOWN", min(deadline, time.monotonic() + TICK))
                result.outcome = "powered off"
                break
            except socket.timeout:
                if time.monotonic() >= deadline:
                    result.outcome = "timed out"
                    break
            drain_debugcon(qmp, deadline, folder)
            requests.serve(deadline)
            if watch:
                watch(result, qmp, deadline, final=False)
        drain_debugcon(qmp, time.monotonic() + 30, folder)
        if watch:
            watch(result, qmp, time.monotonic() + 30, final=True)
        result.seconds = time.monotonic() - start
        # Paused, not gone (-no-shutdown): the memory is still there to read.
        late = time.monotonic() + 30
        result.bmc_bar = bmc_bar(qmp, late)
        if result.bmc_bar:
            qmp.command("pmemsave", deadline=late, val=result.bmc_bar + BMC_LOG_WINDOW_OFFSET,
                        size=BMC_LOG_WINDOW_SIZE, filename=result.bmc_window)
        if setup.other_device:
            result.other_bar = other_bar(qmp, late)
            if result.other_bar:
                qmp.command("pmemsave", deadline=late,
                            val=result.other_bar + BMC_LOG_WINDOW_OFFSET,
                            size=BMC_LOG_WINDOW_DECODED, filename=result.other_window)
        qmp.command("quit", deadline=late)
        process.wait(timeout=30)
    except (QmpError, OSError, ValueError, subprocess.TimeoutExpired) as e:
        result.error = str(e)
        if process.poll() is not None and result.outcome == "timed out":
            result.outcome = "QEMU exited (%d)" % process.returncode
            stderr.flush()
            result.error = open(stderr.name, errors="replace").read().strip() or result.error
        result.seconds = result.seconds or time.monotonic() - start
    finally:
        if qmp:
            qmp.close()
        if process.poll() is None:
            process.kill()
            process.wait()
        stderr.close()
        shutil.rmtree(sockets, ignore_errors=True)
    result.save()
    return result


def save_bmc_window(qmp, deadline, path):
    """Saves what the BMC log window holds so far, the header and the bytes
    its write index covers, wherever BAR0 is now; False before it has one."""
    bar = bmc_bar(qmp, deadline)
    if not bar:
        return False
    window = bar + BMC_LOG_WINDOW_OFFSET
    qmp.command("pmemsave", deadline=deadline, val=window, size=BMC_LOG_DATA_OFFSET,
                filename=path)
    with open(path, "rb") as f:
        header = f.read(BMC_LOG_DATA_OFFSET)
    presence = struct.unpack_from("<I", header, _LOG_WINDOW["PRESENCE_OFFSET"])[0]
    index = struct.unpack_from("<I", header, BMC_LOG_INDEX_OFFSET)[0]
    if presence == BMC_LOG_ABSENT:
        return True
    size = BMC_LOG_DATA_OFFSET + min(index, BMC_LOG_WINDOW_SIZE - BMC_LOG_DATA_OFFSET)
    qmp.command("pmemsave", deadline=deadline, val=window, size=size, filename=path)
    return True
