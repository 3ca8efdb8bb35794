# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The QEMU q35 virtual server: scenarios, one bounded boot, its captures.

Used by tools/qemu-boot.py (one boot, shown to a person) and
tools/qemu-test.py (the boot test). Python 3 standard library only.

A scenario is data that the firmware reads from fw_cfg files, so no scenario
needs a rebuild: the HOBs the earlier boot phase would hand off, the CMOS
level bytes, the USB-serial setting and where the PCI aperture starts
(QemuBoardPkg/ScenarioPei), an "EFIDebug" variable (QemuBoardPkg/BoardDxe),
plus the BMC SIO's identity byte, which is the readback value of the emulated
data port. Ports and fw_cfg names mirror QemuBoardPkg/Include/QemuBoard.h.
"""
import dataclasses
import json
import math
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paths  # noqa: E402

FW_CFG_HOBS = "opt/tolvane/hobs"
FW_CFG_CMOS = "opt/tolvane/cmos"
FW_CFG_USB_SERIAL = "opt/tolvane/usb-serial"
FW_CFG_PCI_MMIO32_BASE = "opt/tolvane/pci-mmio32-base"
FW_CFG_EFIDEBUG = "opt/tolvane/efidebug"
FW_CFG_USB_STEPS = "opt/tolvane/usb-steps"
FW_CFG_STAY_ON = "opt/tolvane/stay-on"
CHECK_REPORT_PORT = 0x0441

# The driver's own ports: OVMF's debug output, the BMC SIO, the assertion
# checkpoint (0xD2 is written there before a breakpoint or dead loop).
DEBUGCON_PORT = 0x402
SIO_INDEX_PORT = 0x2E
SIO_DATA_PORT = 0x2F
CHECKPOINT_PORT = 0xCB0

CMOS_LEVEL_INDICES = (0x7A, 0x7B, 0x7C, 0x7D)  # least significant byte first

# The BMC: its log window lies 12 MiB into BAR0 of the device behind the
# bridges (bus 0 device 14, then bus 1 device 0, the device on bus 2).
BMC_VENDOR_DEVICE = (0x1234, 0x1111)  # QEMU's standard VGA
BMC_LOG_WINDOW_OFFSET = 0x00C00000
BMC_LOG_WINDOW_SIZE = 8 + 0x003FFFF0  # presence word, write index, data
# Where the driver puts BAR0 when it opens the path itself, and where a real
# board's resource map keeps it: the virtual server's default layout.
DRIVER_BMC_BAR = 0x94000000

# What the driver's libraries take from each HOB (the layout their readers
# expect); the host model's Host/Firmware/PlatformData.cpp uses the same.
HOST_DATA_SIZES = (590, 9179, 703)
STATIC_POINTER_TABLE_SIZE = 256
SETUP_SIZES = (22247, 184, 371, 1408, 524, 358, 224, 1826, 3082, 20, 267)
SETUP_HOB_NAMES = ("gGeneralSettingsHobGuid", "gProcessorSharedSettingsHobGuid",
                   "gProcessorLinkSettingsHobGuid", "gProcessorIoSettingsHobGuid",
                   "gMemorySettingsHobGuid", "gPowerSettingsHobGuid",
                   "gProcessorCoreSettingsHobGuid", "gChipsetSettingsHobGuid",
                   "gPlatformSettingsHobGuid", "gBmcSettingsHobGuid", "gSecuritySettingsHobGuid")

DEFAULT_TIMEOUT = 60  # seconds; a bound for a hung guest, never a pass mark


def _dec_guids(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    guids = {}
    for m in re.finditer(r"^\s*(g\w+)\s*=\s*\{([^}]*)\{([^}]*)\}\s*\}", text, re.M):
        head = [int(x, 16) for x in m.group(2).split(",") if x.strip()]
        tail = [int(x, 16) for x in m.group(3).split(",") if x.strip()]
        guids[m.group(1)] = struct.pack("<IHH8B", *head, *tail)
    return guids


def guids(edk2):
    """GUIDs by name from the packages that declare them."""
    found = {}
    for dec in ("TolvanePkg.dec", "ServerSiliconPkg/ServerSiliconPkg.dec", "CpRcPkg/CpRcPkg.dec"):
        found.update(_dec_guids(os.path.join(TOP, dec)))
    found.update(_dec_guids(os.path.join(edk2, "MdeModulePkg/MdeModulePkg.dec")))
    return found


def inf_file_guid(inf):
    with open(os.path.join(TOP, inf), encoding="utf-8") as f:
        m = re.search(r"^\s*FILE_GUID\s*=\s*(\S+)", f.read(), re.M)
    return m.group(1).upper()


DRIVER_INF = "ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe.inf"


def pattern(seed, size):
    """The host model's recognisable HOB contents (fw::Pattern)."""
    return bytes((seed ^ (i * 7) ^ (i >> 8)) & 0xFF for i in range(size))


@dataclasses.dataclass
class Scenario:
    name: str
    summary: str
    identity: int = 0x26          # the BMC SIO's identity byte
    cmos_level: int = 0x80000042  # CMOS 0x7A..0x7D; None leaves CMOS alone
    hob_level: int = None         # the level HOB; None builds none
    efidebug: bytes = None        # the "EFIDebug" variable's data; None: no variable
    usb_serial: bool = True       # PcdDebugToUsbSerialEnable
    # Bytes in each host-data HOB; None gives each its slice's size.
    host_data_sizes: tuple = None
    # Where the 32-bit PCI aperture starts. OVMF gives its base to the
    # largest BAR, the BMC's: by default the board's layout, BAR0 at
    # DRIVER_BMC_BAR; None keeps OVMF's own aperture, which places it lower.
    pci_mmio32_base: int = DRIVER_BMC_BAR
    usb_adapters: int = 1         # USB-serial adapters, on root ports 1..N
    # The guest's plug script after its checks, (operation, argument) pairs:
    # WAIT n adapters bound, SIGNAL the after-console group, UNPLUG/PLUG port.
    usb_steps: tuple = ()
    # Keep running after the in-guest checks (an interactive console).
    stay_on: bool = False

    def hob_records(self, names):
        """(GUID, data) of every HOB the earlier boot phase hands off."""
        sizes = self.host_data_sizes or HOST_DATA_SIZES
        records = []
        for part, size in enumerate(sizes):
            records.append((names["gHostDataPart%dHobGuid" % (part + 1)],
                            pattern(0x10 + part, size)))
        records.append((names["gStaticPointerTableHobGuid"],
                        pattern(0x77, STATIC_POINTER_TABLE_SIZE)))
        for row, (name, size) in enumerate(zip(SETUP_HOB_NAMES, SETUP_SIZES)):
            records.append((names[name], pattern(0x40 + row, size)))
        if self.hob_level is not None:
            records.append((names["gEfiGenericVariableGuid"], struct.pack("<I", self.hob_level)))
        return records

    def write_fw_cfg(self, folder, names):
        """Writes the fw_cfg files; returns QEMU's arguments for them."""
        files = {FW_CFG_HOBS: b"".join(struct.pack("<16sI", g, len(d)) + d
                                       for g, d in self.hob_records(names)),
                 FW_CFG_USB_SERIAL: bytes([1 if self.usb_serial else 0])}
        if self.efidebug is not None:
            files[FW_CFG_EFIDEBUG] = self.efidebug
        if self.stay_on:
            files[FW_CFG_STAY_ON] = b"\x01"
        if self.usb_steps:
            files[FW_CFG_USB_STEPS] = bytes(b for op, arg in self.usb_steps for b in (op, arg))
        if self.pci_mmio32_base is not None:
            files[FW_CFG_PCI_MMIO32_BASE] = struct.pack("<I", self.pci_mmio32_base)
        if self.cmos_level is not None:
            files[FW_CFG_CMOS] = b"".join(bytes([index, (self.cmos_level >> (8 * n)) & 0xFF])
                                          for n, index in enumerate(CMOS_LEVEL_INDICES))
        args = []
        for name, data in files.items():
            path = os.path.join(folder, name.replace("/", "_") + ".bin")
            with open(path, "wb") as f:
                f.write(data)
            args += ["-fw_cfg", "name=%s,file=%s" % (name, path)]
        return args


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


# Plug script operations (QemuBoardPkg/GuestCheckDxe).
WAIT, SIGNAL, UNPLUG, PLUG = b"wsup"


def replug_steps(adapters):
    """Once every adapter is bound: a message, the adapter on port 1 pulled,
    a message, the adapter plugged back, a message."""
    return ((WAIT, adapters), (SIGNAL, 0), (UNPLUG, 1), (WAIT, adapters - 1), (SIGNAL, 0),
            (PLUG, 1), (WAIT, adapters), (SIGNAL, 0))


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


class QmpError(Exception):
    pass


class Qmp:
    """A minimal QMP client over QEMU's Unix socket."""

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


@dataclasses.dataclass
class Boot:
    """What one boot left behind."""
    scenario: Scenario
    folder: str
    outcome: str          # "powered off", "timed out", "QEMU exited (N)"
    seconds: float
    bmc_bar: int = None   # BAR0 of the BMC device as the firmware assigned it
    error: str = ""
    started: float = 0.0  # time.monotonic() when QEMU started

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


TICK = 0.1  # seconds between looks at a running guest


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
                self.qmp.command("device_add", deadline=deadline, **usb_adapter_device(int(port)))
            with open(os.path.join(self.boot.folder, "host-actions.log"), "a") as f:
                f.write("%s %s at %.2f s\n" % (action, port, time.monotonic() - self.boot.started))


def _chardev(folder, name, file, port, readback=None):
    device = "isa-debugcon,iobase=0x%x,chardev=%s" % (port, name)
    if readback is not None:
        device += ",readback=0x%x" % readback
    return ["-chardev", "file,id=%s,path=%s" % (name, os.path.join(folder, file)),
            "-device", device]


def qemu_command(fv, folder, fw_cfg, qmp_socket, adapters=1, console=False):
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
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot", "-no-shutdown",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=%s"
        % os.path.join(fv, "OVMF_CODE.fd"),
        "-drive", "if=pflash,format=raw,unit=1,file=%s" % os.path.join(folder, "OVMF_VARS.fd"),
        *com1_args,
        "-serial", "file:%s" % os.path.join(folder, "com2.log"),
        # OVMF's debug library looks for the readback value 0xE9.
        *_chardev(folder, "debugcon", "debugcon.log", DEBUGCON_PORT, 0xE9),
        *_chardev(folder, "checks", "guest-checks.log", CHECK_REPORT_PORT),
        *_chardev(folder, "checkpoint", "checkpoint.bin", CHECKPOINT_PORT),
        "-device", "pcie-root-port,id=rp,bus=pcie.0,addr=0xe,chassis=1",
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


def _bmc_bar(devices):
    """BAR0 of the BMC device, wherever it sits below the bridges."""
    for device in devices:
        ids = device.get("id", {})
        if (ids.get("vendor"), ids.get("device")) == BMC_VENDOR_DEVICE:
            for region in device.get("regions", []):
                if region.get("bar") == 0 and 0 < region.get("address", 0) < 1 << 32:
                    return region["address"]
            return None
        found = _bmc_bar(device.get("pci_bridge", {}).get("devices", []))
        if found is not None:
            return found
    return None


def boot(scenario, fv, folder, names, timeout=DEFAULT_TIMEOUT, watch=None, extra_args=(),
         console=False, gdb_port=None):
    """Boots the scenario once; QEMU is stopped by its PID on every path.
    While the guest runs, its plug requests are served and watch (when
    given) is called with (boot, qmp, deadline, final) every tick and once
    more at the end with final True. timeout None waits for ever;
    extra_args end QEMU's command line; console gives COM1 this terminal;
    gdb_port starts the guest halted with QEMU's gdb stub on that port."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copyfile(os.path.join(fv, "OVMF_VARS.fd"), os.path.join(folder, "OVMF_VARS.fd"))
    fw_cfg = scenario.write_fw_cfg(folder, names)
    # Unix socket paths are short (108 bytes); a deep work tree would not fit.
    sockets = tempfile.mkdtemp(prefix="qemu-board-")
    qmp_socket = os.path.join(sockets, "qmp.sock")
    command = qemu_command(fv, folder, fw_cfg, qmp_socket, scenario.usb_adapters, console)
    # The BMC SIO: each write to either port lands in its file; a read of the
    # data port answers the identity byte.
    command += _chardev(folder, "sioindex", "sio-index.bin", SIO_INDEX_PORT, 0xFF)
    command += _chardev(folder, "siodata", "sio-data.bin", SIO_DATA_PORT, scenario.identity)
    if gdb_port is not None:
        command += ["-gdb", "tcp::%d" % gdb_port, "-S"]
    command += list(extra_args)
    with open(os.path.join(folder, "qemu-command.txt"), "w") as f:
        f.write(" ".join(command) + "\n")

    start = time.monotonic()
    deadline = math.inf if timeout is None else start + timeout
    result = Boot(scenario, folder, "timed out", 0.0)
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
            requests.serve(deadline)
            if watch:
                watch(result, qmp, deadline, final=False)
        if watch:
            watch(result, qmp, time.monotonic() + 30, final=True)
        result.seconds = time.monotonic() - start
        # Paused, not gone (-no-shutdown): the memory is still there to read.
        late = time.monotonic() + 30
        result.bmc_bar = _bmc_bar([d for bus in qmp.command("query-pci", deadline=late)
                                   for d in bus.get("devices", [])])
        if result.bmc_bar:
            qmp.command("pmemsave", deadline=late, val=result.bmc_bar + BMC_LOG_WINDOW_OFFSET,
                        size=BMC_LOG_WINDOW_SIZE, filename=result.bmc_window)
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
    return result


# What TolvaneDxe prints, with the level each message carries. EDK II's
# PrintLib turns every "\n" into "\r\n".
DEBUG_ERROR = 0x80000000
DEBUG_WARN = 0x00000002
DEBUG_INFO = 0x00000040
BMC_LOG_LEVELS = DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO
ENTRY_MESSAGE = b"Bios Done Event Success\r\n"
NOTIFY_MESSAGE = b"Notifying Core Bios Done to BMC\r\n"
NO_SIO_MESSAGE = b"No SIO registers found\r\n"
MESSAGE_LEVELS = {ENTRY_MESSAGE: DEBUG_INFO, NOTIFY_MESSAGE: DEBUG_INFO,
                  NO_SIO_MESSAGE: DEBUG_ERROR}

_DRIVER_LINE = re.compile(b"|".join([re.escape(m) for m in MESSAGE_LEVELS] + [rb"ASSERT[^\n]*\n"]))


def driver_lines(capture):
    """The driver's messages (and any assertion line) in a UART capture, in
    order; the firmware's own console output around them is skipped."""
    return _DRIVER_LINE.findall(capture)


# Landmarks in OVMF's debug log (DEBUG_INFO and DEBUG_LOAD lines).
DRIVER_LOADED = re.compile(rb"^Loading driver at \S+ EntryPoint=\S+ TolvaneDxe\.efi", re.M)
DRIVER_LOAD_ADDRESS = re.compile(
    rb"^Loading driver at 0x([0-9A-Fa-f]+) EntryPoint=0x([0-9A-Fa-f]+) TolvaneDxe\.efi", re.M)
CONSOLE_SPLITTER_LOADED = re.compile(rb"^Loading driver at \S+ EntryPoint=\S+ ConSplitterDxe\.efi",
                                     re.M)
PCI_ENUMERATED = re.compile(rb"^PCI Bus First Scanning", re.M)
AFTER_CONSOLE_SIGNALLED = re.compile(rb"^QemuBoardDxe: console-out device arrived", re.M)
USB_ADAPTER_STARTED = re.compile(rb"^UsbSerialAdapterDxe: started on ", re.M)


def landmark(log, pattern):
    """Offset of a landmark in the debug log, or None."""
    m = pattern.search(log)
    return m.start() if m else None


def save_bmc_window(qmp, deadline, path):
    """Saves what the BMC log window holds so far, the header and the bytes
    its write index covers, wherever BAR0 is now; False before it has one."""
    bar = _bmc_bar([d for bus in qmp.command("query-pci", deadline=deadline)
                    for d in bus.get("devices", [])])
    if not bar:
        return False
    window = bar + BMC_LOG_WINDOW_OFFSET
    qmp.command("pmemsave", deadline=deadline, val=window, size=8, filename=path)
    with open(path, "rb") as f:
        presence, index = struct.unpack("<II", f.read(8))
    if presence == 0xFFFFFFFF:
        return True
    size = 8 + min(index, BMC_LOG_WINDOW_SIZE - 8)
    qmp.command("pmemsave", deadline=deadline, val=window, size=size, filename=path)
    return True


class BmcLogFollower:
    """The BMC side following its log: each fresh dump of the window is
    decoded, and only the text past what was already seen is handed back.
    A log that no longer starts with what was seen was rewritten: all of it
    is new."""

    def __init__(self, reader):
        self.reader, self.seen = reader, b""

    def new_text(self, dump):
        status, text, _ = read_bmc_log(self.reader, dump)
        if status != 0:
            return b""
        fresh = text[len(self.seen):] if text.startswith(self.seen) else text
        self.seen = text
        return fresh


ANSI_ESCAPE = re.compile(rb"\x1b\[[0-9;?=]*[A-Za-z]")


def visible(line):
    """A sink's line as text: terminal escapes, CR and NUL dropped, other
    control bytes shown as \\xNN."""
    text = ANSI_ESCAPE.sub(b"", line).replace(b"\r", b"").replace(b"\0", b"")
    return "".join(chr(c) if 0x20 <= c < 0x7F else "\\x%02x" % c for c in text)


def sink_lines(data):
    """The lines of a capture that show something."""
    return [line for line in data.split(b"\n") if visible(line).strip()]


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
                 "usb-serial": self._file(boot, usb_adapter_file(1)), "bmc-log": b""}
        dump = os.path.join(boot.folder, "bmc-log-follow.bin")
        try:
            if save_bmc_window(qmp, deadline, dump):
                fresh["bmc-log"] = self.bmc.new_text(dump)
        except (QmpError, OSError, ValueError, struct.error, socket.timeout):
            pass  # QEMU going away: the boot's own dump still comes
        at = time.monotonic() - boot.started
        for sink, data in fresh.items():
            lines = (self.partial[sink] + data).split(b"\n")
            self.partial[sink] = b"" if final else lines.pop()
            for line in sink_lines(b"\n".join(lines)):
                self.emit(at, sink, line)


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


def default_reader():
    return os.path.join(paths.HOST_BUILD, "host/Host/bmc-log-reader")


def default_fv():
    return os.path.join(paths.QEMU_BOARD_BUILD, "DEBUG_GCC5/FV")


def default_edk2():
    return os.environ.get("EDK2_DIR") or os.path.join(TOP, ".cache/edk2-2022.11")
