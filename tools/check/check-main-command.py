#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks what the main command (tools/run.sh) says of a boot, on both paths.

Its verdict: one real boot of each (the board model's tolvane-boot, the
virtual server's qemu-boot.py) must pass it, and the same captures with the
handshake's bytes swapped, or one sink wrong, must fail it with exit status
1, naming that sink and only that sink.

Its timeline (--timeline): a boot of each, the virtual server's with the
plug script, drawn; the SVG must parse and show one mark per driver message
and sink, in time order, and the handshake's edge after the first signal.

    check-main-command.py --fv FV_DIR --edk2 EDK2_DIR --host HOST_BUILD_DIR

Ends with "N passed, N failed"; exits 1 when any case failed.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402
import qemu_test_oracle as oracle  # noqa: E402
import run_options  # noqa: E402
from qemu_board import machine, sinks  # noqa: E402

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (name, the sink that must fail, how the captures are spoilt). Model
# captures are tolvane-boot's JSON; virtual server captures are files.
MODEL_CASES = [
    ("model: the boot as it came", None, lambda c: None),
    ("model: handshake bytes swapped", "BMC SIO", lambda c: c.update(sioData=[1, 0])),
    ("model: COM2 lost its last line", "COM2",
     lambda c: c.update(com2=c["com2"][:c["com2"].rindex("\n", 0, -1) + 1])),
]


def _rewrite(name, change):
    def spoil(folder):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(change(data))
    return spoil


QEMU_CASES = [
    ("virtual server: the boot as it came", None, lambda folder: None),
    ("virtual server: handshake bytes swapped", "BMC SIO",
     _rewrite("sio-data.bin", lambda d: d.replace(b"\x00\x01", b"\x01\x00"))),
    ("virtual server: COM1 shows a message twice", "COM1",
     _rewrite("com1.log", lambda d: d + b"Bios Done Event Success\r\n")),
]

SVG = "{http://www.w3.org/2000/svg}"


def problems(svg, captures):
    """What is wrong with a drawn timeline, against the captures it draws
    ({sink: bytes holding the driver's messages})."""
    found = []
    try:
        marks = [r.attrib for r in ElementTree.parse(svg).getroot().iter(SVG + "rect")
                 if r.get("class") == "mark"]
    except (OSError, ElementTree.ParseError) as e:
        return ["the SVG does not parse: %s" % e]
    starts = [float(m["data-start"]) for m in marks]
    if starts != sorted(starts):
        found.append("marks not in time order")
    for sink, data in captures.items():
        want = len(oracle.driver_lines(data))
        got = sum(1 for m in marks if m["data-lane"] == sink and m["data-kind"] == "message")
        if got != want or not want:
            found.append("%s: %d message marks, %d messages in its capture" % (sink, got, want))
    signals = [float(m["data-start"]) for m in marks if m["data-kind"] == "signal"]
    edges = [float(m["data-start"]) for m in marks if m["data-kind"] == "edge"]
    if not signals or not edges or min(edges) < min(signals):
        found.append("handshake edges %s against signals %s" % (edges, signals))
    return found


VERDICT = re.compile(r"^== Verdict: (pass|FAIL) \((.*)\)$", re.M)


def judged(output, status, must_fail):
    """What is wrong with a verdict (None: nothing)."""
    m = VERDICT.search(output)
    if not m:
        return "no verdict line"
    results = dict(part.rsplit(" ", 1) for part in m.group(2).split(", "))
    failed = sorted(sink for sink, result in results.items() if result != "ok")
    want = [must_fail] if must_fail else []
    if failed != want:
        return "failed sinks %s, want %s" % (failed, want)
    if status != (1 if must_fail else 0) or (m.group(1) == "FAIL") != bool(must_fail):
        return "exit status %d with verdict %s" % (status, m.group(1))
    if must_fail and "first difference: " not in output:
        return "no first difference shown"
    return None


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    return done.stdout.decode(errors="replace"), done.returncode


def ran(command):
    """A command's exit status; its output shown when it failed."""
    output, status = run(command)
    if status != 0:
        sys.stderr.write(output)
    return status


def timelines(args, reader, scratch):
    """The timeline cases: (name, what is wrong or "", output)."""
    results = []
    capture, dump = os.path.join(scratch, "timeline.json"), os.path.join(scratch, "timeline-window.bin")
    svg = os.path.join(scratch, "model.svg")
    if (ran([os.path.join(args.host, "Host", "tolvane-boot"), "--sio-kind", "16",
             "--bmc-dump", dump, "--capture", capture]) != 0
            or ran([sys.executable, os.path.join(TOOLS, "run", "timeline.py"), "--model", capture,
                    "--reader", reader, "--out", svg]) != 0):
        results.append(("timeline: board model", "no timeline drawn", ""))
    else:
        with open(capture, encoding="utf-8") as f:
            c = json.load(f)
        texts = {k: c[k].encode("latin-1") for k in ("com1Signal", "com1Startup", "com2",
                                                       "usbSerial")}
        results.append(("timeline: board model", "; ".join(problems(svg, {
            "COM1": texts["com1Startup"] + texts["com1Signal"], "COM2": texts["com2"],
            "USB-serial": texts["usbSerial"],
            "BMC log": sinks.read_bmc_log(reader, dump)[1]})), ""))

    folder, svg = os.path.join(scratch, "timeline-boot"), os.path.join(scratch, "qemu.svg")
    if ran([sys.executable, os.path.join(TOOLS, "run", "qemu-boot.py"), "--fv", args.fv,
            "--edk2", args.edk2, "--reader", reader, "--out", folder, "--replug",
            "--timeline", svg]) != 0:
        results.append(("timeline: virtual server", "the boot or its timeline failed", ""))
    else:
        boot = machine.Boot.load(folder)
        results.append(("timeline: virtual server", "; ".join(problems(svg, {
            "COM1": boot.com1, "COM2": boot.com2, "USB-serial": boot.usb_serial,
            "BMC log": sinks.read_bmc_log(reader, boot.bmc_window)[1]})), ""))
    return results


def main():
    parser = cli.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fv", required=True, help="the virtual server's firmware folder")
    parser.add_argument("--edk2", required=True)
    parser.add_argument("--host", required=True, help="the host build (tolvane-boot, bmc-log-reader)")
    args = parser.parse_args()
    reader = os.path.join(args.host, "Host", "bmc-log-reader")
    oracle.load_debug_levels(args.edk2)
    results = []
    scratch = tempfile.mkdtemp(prefix="main-command-")
    try:
        # The model: one boot with the board hook that runs the handshake.
        capture = os.path.join(scratch, "model.json")
        dump = os.path.join(scratch, "model-window.bin")
        # As tools/run.sh --model hands it the options its table gives defaults.
        defaults = [arg for name in ("identity", "level", "usb-serial")
                    for arg in ("--" + name, run_options.OPTIONS[name].default)]
        output, status = run([os.path.join(args.host, "Host", "tolvane-boot"), "--sio-kind", "16",
                              "--bmc-dump", dump, "--capture", capture] + defaults)
        if status != 0:
            sys.stderr.write(output)
            sys.stderr.write("check-main-command: tolvane-boot exit status %d\n" % status)
            return 1
        with open(capture, encoding="utf-8") as f:
            original = json.load(f)
        for name, sink, spoil in MODEL_CASES:
            spoilt = dict(original)
            spoil(spoilt)
            path = os.path.join(scratch, "case.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(spoilt, f)
            output, status = run([sys.executable, os.path.join(TOOLS, "lib", "qemu_test_oracle.py"),
                                  "--model", path, "--reader", reader, "--edk2", args.edk2,
                                  "--sio-kind", "16"])
            results.append((name, judged(output, status, sink), output))

        # The virtual server: one boot, judged again from spoilt copies.
        boot_dir = os.path.join(scratch, "qemu-boot")
        boot = [sys.executable, os.path.join(TOOLS, "run", "qemu-boot.py"), "--fv", args.fv,
                "--edk2", args.edk2, "--reader", reader]
        output, status = run(boot + ["--out", boot_dir])
        results.append(("virtual server: a real boot", judged(output, status, None), output))
        for n, (name, sink, spoil) in enumerate(QEMU_CASES):
            copy = os.path.join(scratch, "case-%d" % n)
            shutil.copytree(boot_dir, copy)
            spoil(copy)
            output, status = run(boot + ["--captures", copy])
            results.append((name, judged(output, status, sink), output))
        results += timelines(args, reader, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    for name, problem, output in results:
        print("%s %s" % ("FAIL" if problem else "ok  ", name))
        if problem:
            print("     - %s; its output:" % problem)
            print("".join("       " + line + "\n" for line in output.splitlines()[-12:]), end="")
    failed = sum(1 for _, problem, _ in results if problem)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
