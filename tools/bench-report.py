#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Puts tolvane-bench's measurements, callgrind's segment dumps and the
firmware images' sizes into one table and one JSON file.

  bench-report.py --top DIR --parts DIR --out FILE

--parts holds accesses.json, wire.json, timing.json and callgrind.out.*
(any of them may be missing; that part of the table is then left out).
"""
import cli
import glob
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paths  # noqa: E402

SINKS = ("bmc-log", "level", "uart", "usb")


def parse_callgrind(path):
    """Exclusive instruction counts by (object, file) of one dump, and the
    dump's trigger text."""
    names = {}
    costs = {}
    trigger = ""
    ob = fl = fi = None
    skip_next = False

    def name(value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        key = m.group(1)
        if m.group(2) is not None:
            names[key] = m.group(2)
        return names.get(key, value)

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("desc: Trigger:"):
                trigger = line.split(":", 2)[2].strip()
            elif line.startswith("ob="):
                ob = name(line[3:])
            elif line.startswith("fl="):
                fl = fi = name(line[3:])
            elif line.startswith(("fi=", "fe=")):
                fi = name(line[3:])
            elif line.startswith("fn="):
                fi = fl
            elif line.startswith(("cob=", "cfi=", "cfl=", "cfn=")):
                # Keep the compression table complete; the caller's context stays.
                key = line.split("=", 1)[1]
                name(key)
            elif line.startswith("calls="):
                skip_next = True
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                if skip_next:
                    skip_next = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    costs[(ob, fi)] = costs.get((ob, fi), 0) + int(parts[1])
    return trigger, costs


def group_of(ob, fl, image_names):
    """Which side of the seam an instruction ran on."""
    ob = ob or ""
    fl = fl or ""
    if os.path.basename(ob) in image_names:
        if "/Host/Image/" in fl:
            return "host filter"
        return "driver + EDK II"
    for part, group in (("/Host/Board/", "board model"), ("/Host/Firmware/", "firmware model"),
                        ("/Host/Machine/", "loader"), ("/Host/Bench/", "bench")):
        if part in fl:
            return group
    if os.path.basename(ob).startswith(("libc.", "libstdc++", "libm.", "libgcc", "ld-linux")):
        return "C/C++ runtime"
    return "model, inlined library code"


def profile_segments(parts):
    image_names = {"TolvaneDxe.so", "TolvaneDxeBoard.so", "TolvaneDxeSerial.so"}
    segments = {}
    for path in sorted(glob.glob(os.path.join(parts, "callgrind.out.*"))):
        trigger, costs = parse_callgrind(path)
        m = re.search(r"Client Request: (\S+)/(\d+)", trigger)
        if not m:
            continue
        seg, count = m.group(1), int(m.group(2))
        groups = {}
        for (ob, fl), ir in costs.items():
            g = group_of(ob, fl, image_names)
            groups[g] = groups.get(g, 0) + ir
        total = sum(groups.values())
        segments[seg] = {
            "count": count,
            "per_unit": {g: v / count for g, v in sorted(groups.items())},
            "total_per_unit": total / count,
        }
    return segments


def image_sizes(top):
    images = []
    edk2_build = os.path.join(top, paths.REL["EDK2_BUILD"])
    for efi in sorted(glob.glob(os.path.join(edk2_build, "*", "*_*", paths.DRIVER_MODULE, "DEBUG",
                                             "TolvaneDxe.efi"))):
        build = os.path.relpath(efi, edk2_build).split(os.sep)
        target = f"{build[0]}/{build[1]}"
        sections = {}
        out = subprocess.run(["objdump", "-h", efi], capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s", line)
            if m:
                sections[m.group(1)] = int(m.group(2), 16)
        symbols = []
        # The link's ELF output before conversion; the .debug copy keeps the
        # symbol sizes that the LTO link leaves out of the .dll.
        elf = [p for p in (os.path.join(os.path.dirname(efi), "TolvaneDxe" + x)
                           for x in (".debug", ".dll")) if os.path.exists(p)]
        if elf:
            out = subprocess.run(["nm", "--size-sort", "--reverse-sort", "-S", "-C", elf[0]],
                                 capture_output=True, text=True, check=True)
            seen = set()
            for line in out.stdout.splitlines():
                fields = line.split(None, 3)
                if len(fields) == 4 and fields[3] not in seen:
                    seen.add(fields[3])
                    symbols.append({"name": fields[3], "size": int(fields[1], 16),
                                    "type": fields[2]})
                if len(symbols) == 6:
                    break
        images.append({"target": target, "file_size": os.path.getsize(efi),
                       "sections": sections, "largest_symbols": symbols})
    return images


def load(parts, name):
    path = os.path.join(parts, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def print_accesses(acc):
    rows = acc["accesses"]
    configs = []
    for r in rows:
        if r["config"] not in configs:
            configs.append(r["config"])
    keys = []
    for r in rows:
        k = (r["sink"], r["kind"])
        if k not in keys:
            keys.append(k)
    keys.sort(key=lambda k: (SINKS.index(k[0]) if k[0] in SINKS else len(SINKS), k[1]))
    cell = {(r["config"], r["sink"], r["kind"]): r for r in rows}
    print(f"Accesses and service calls of one {acc['message_length']}-character message: "
          "measured (design), ratio measured/design")
    head = ["sink", "kind"] + configs
    lines = []
    worst = {}
    for sink, kind in keys:
        line = [sink, kind]
        for c in configs:
            r = cell.get((c, sink, kind))
            if r is None:
                line.append("-")
            elif r["design"] is None:
                line.append(f"{r['measured']} (-)")
            else:
                line.append(f"{r['measured']} ({r['design']})")
                if r["design"]:
                    worst[c] = max(worst.get(c, 0), r["measured"] / r["design"])
                elif r["measured"]:
                    worst[c] = float("inf")
        lines.append(line)
    ratio = ["", "ratio, worst row"] + [f"{worst.get(c, 1.0):.2f}" for c in configs]
    table(head, lines + [ratio])


def table(head, lines):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]
    fmt = "| " + " | ".join("{:<%d}" % w for w in widths) + " |"
    print(fmt.format(*head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        print(fmt.format(*line))
    print()


def main():
    ap = cli.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--top", required=True, help="the repository")
    ap.add_argument("--parts", required=True, help="folder with the bench's parts")
    ap.add_argument("--out", required=True, help="JSON file to write")
    args = ap.parse_args()

    result = {}
    acc = load(args.parts, "accesses.json")
    if acc:
        result["accesses"] = acc
        print_accesses(acc)
    wire = load(args.parts, "wire.json")
    if wire:
        result["wire"] = wire["wire"]
        print("Long burst (16 messages of 255 characters) on COM1")
        table(["baud", "bytes", "bytes per virtual s", "line rate", "ratio",
               "idle gap per block, mean", "max"],
              [[w["baud"], w["bytes"], f"{w['bytes_per_second']:.1f}", f"{w['line_rate']:.0f}",
                f"{w['ratio']:.4f}", f"{w['mean_gap_us']:.2f} us", f"{w['max_gap_us']:.2f} us"]
               for w in wire["wire"]])
    segments = profile_segments(args.parts)
    if segments:
        result["instructions"] = segments
        groups = sorted({g for s in segments.values() for g in s["per_unit"]})
        print("Host instructions (callgrind) per unit of work")
        order = [("message", "message, lines drain at once"),
                 ("message-wire-paced", "message, wire-paced at 115200"),
                 ("format", "AsciiSPrint of the message alone"),
                 ("access", "model access (IoRead8, image to model)"),
                 ("boot", "host boot (machine, load, module entry)")]
        lines = []
        for key, label in order:
            s = segments.get(key)
            if s:
                lines.append([label, f"{s['total_per_unit']:.0f}"] +
                             [f"{s['per_unit'].get(g, 0):.0f}" for g in groups])
        table(["work", "total"] + groups, lines)
        msg, fmt = segments.get("message"), segments.get("format")
        if msg and fmt:
            own = msg["per_unit"].get("driver + EDK II", 0)
            print(f"driver + EDK II per message: {own:.0f} instructions, "
                  f"{own / fmt['total_per_unit']:.2f} x formatting it alone\n")
    timing = load(args.parts, "timing.json")
    if timing:
        t = timing["timing"]
        result["timing"] = t
        print("Wall clock (this machine, noisy; medians)")
        table(["what", "time"],
              [["host boot", f"{t['boot_ns'] / 1000:.1f} us ({t['boots_per_second']:.0f} boots/s)"],
               ["model access", f"{t['access_ns']:.1f} ns"],
               ["message, wire-paced", f"{t['message_ns'] / 1000:.1f} us"],
               ["AsciiSPrint alone", f"{t['format_ns'] / 1000:.2f} us"]])
    images = image_sizes(args.top)
    if images:
        result["images"] = images
        names = sorted({n for i in images for n in i["sections"]})
        print("Firmware images (TolvaneDxe.efi), bytes")
        table(["target", "file"] + names,
              [[i["target"], i["file_size"]] + [i["sections"].get(n, 0) for n in names]
               for i in images])
        for i in images:
            if i["largest_symbols"]:
                print(f"largest symbols, {i['target']}: " +
                      ", ".join(f"{s['name']} {s['size']}" for s in i["largest_symbols"]))
        print()
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
