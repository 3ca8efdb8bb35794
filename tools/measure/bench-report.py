#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Puts tolvane-bench's measurements, callgrind's segment dumps and the
firmware images' sizes into one table and one JSON file.

  bench-report.py --top DIR --parts DIR --build DIR --out FILE [--o0-parts DIR]
                  [--firmware ELF]

--parts holds accesses.json, wire.json, timing.json and callgrind.out.*
(any of them may be missing; that part of the table is then left out), all
measured on the image of the host build --build. --o0-parts holds callgrind
dumps of the host suite's image (-O0), shown apart and labelled as such.
--firmware names the firmware image (its ELF file) whose I/O accessors stand
in for the host's, which hand each access to the board model.
"""
import glob
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402
import paths  # noqa: E402

SINKS = ("bmc-log", "level", "uart", "usb")
IMAGE = "driver + EDK II"
IO = "I/O accessors"
ACCESSOR = re.compile(r"(Io|Mmio)(Read|Write)(Fifo)?(8|16|32|64)")


def parse_callgrind(path):
    """Exclusive instruction counts by (object, file) of one dump, the calls
    made to each function by name, and the dump's trigger text."""
    # Objects, files and functions are numbered apart: "(3)" names one of
    # each kind.
    tables = {"ob": {}, "fl": {}, "fn": {}}
    kind_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
               "cfl": "fl", "fn": "fn", "cfn": "fn"}
    costs = {}
    calls = {}
    trigger = ""
    ob = fl = fi = callee = None
    skip_next = False

    def name(kind, value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        table = tables[kind_of[kind]]
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), value)

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            key, _, value = line.partition("=")
            if line.startswith("desc: Trigger:"):
                trigger = line.split(":", 2)[2].strip()
            elif key == "ob":
                ob = name(key, value)
            elif key == "fl":
                fl = fi = name(key, value)
            elif key in ("fi", "fe"):
                fi = name(key, value)
            elif key == "fn":
                name(key, value)
                fi = fl
            elif key == "cfn":
                callee = name(key, value)
            elif key in ("cob", "cfi", "cfl"):
                # The caller's context stays; the tables stay complete.
                name(key, value)
            elif key == "calls":
                calls[callee] = calls.get(callee, 0) + int(value.split()[0])
                skip_next = True
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                if skip_next:
                    skip_next = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    costs[(ob, fi)] = costs.get((ob, fi), 0) + int(parts[1])
    return trigger, costs, calls


def group_of(ob, fl, image_names):
    """Which side of the seam an instruction ran on."""
    ob = ob or ""
    fl = fl or ""
    if os.path.basename(ob) in image_names:
        if "/Host/Image/" in fl:
            return "host filter"
        # BaseIoLibIntrinsic's accessors hand each access to the filter and
        # back, about 19 instructions here, where the firmware's null filter
        # folds away (--firmware counts the firmware's own): counted apart,
        # never as the sinks' own.
        if "/BaseIoLibIntrinsic/" in fl:
            return IO
        return IMAGE
    for part, group in (("/Host/Model/", "board model"), ("/Host/Firmware/", "firmware model"),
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
        trigger, costs, calls = parse_callgrind(path)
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
            "accessor_calls_per_unit": {fn: n / count for fn, n in sorted(calls.items())
                                        if fn and ACCESSOR.fullmatch(fn)},
        }
    return segments


def firmware_accessor_lengths(elf):
    """Instructions each I/O accessor of the firmware image runs: its path
    from the entry to its return, passing over the assertion branches."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", elf], capture_output=True,
                         text=True, check=True).stdout
    lengths = {}
    for body in re.split(r"\n(?=[0-9a-f]+ <)", out):
        head = re.match(r"([0-9a-f]+) <([^>]+)>:", body)
        if not head or not ACCESSOR.fullmatch(head.group(2)):
            continue
        code = []
        for line in body.splitlines()[1:]:
            m = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)", line)
            if m:
                code.append((int(m.group(1), 16), m.group(2), m.group(3)))
        at = {address: i for i, (address, _, _) in enumerate(code)}
        i, steps = 0, 0
        while 0 <= i < len(code) and steps < 200:
            address, op, args = code[i]
            steps += 1
            if op.startswith("ret"):
                break
            target = re.match(r"([0-9a-f]+) <", args)
            target = int(target.group(1), 16) if target else None
            if op == "jmp":
                if target not in at:
                    break  # a tail call: the callee is another accessor's count
                i = at[target]
            elif op.startswith("j") and target in at and at[target] > i and any(
                    "DebugAssert" in a for _, _, a in code[i + 1:at[target]]):
                i = at[target]  # the alignment or range check holds
            else:
                i += 1
        lengths[head.group(2)] = steps
    return lengths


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


# A message's parts as the profile measures each on its own: (segment,
# label). The front end's own share is what the whole message leaves.
PARTS = [("format", "formatting (AsciiSPrint)"), ("bmc-log", "BMC log (BmcLogWrite)"),
         ("uarts", "both UARTs (SerialPortWrite)"), ("usb-serial", "USB-serial (UsbSerialWrite)"),
         ("level", "print-level check, settled")]


def message_parts(segments, accessor_lengths=None):
    """The image's instructions of each part of a message, by length: its
    own ("own"), its I/O accessors' on the host ("io") and, given the
    firmware's accessor lengths, the part as the firmware runs it ("fw":
    its own and each accessor call at the firmware accessor's length)."""
    lengths = sorted(int(m.group(1)) for m in
                     (re.fullmatch(r"message-(\d+)", k) for k in segments) if m)
    out = {}
    for n in lengths:
        def own(seg, group):
            s = segments.get(seg)
            return s["per_unit"].get(group, 0) if s else None
        row, io, fw = {}, {}, {}
        for seg in [s for s, _ in PARTS] + ["message"]:
            name = seg if seg == "level" else f"{seg}-{n}"
            row[seg], io[seg] = own(name, IMAGE), own(name, IO)
            if accessor_lengths is not None and name in segments:
                calls = segments[name]["accessor_calls_per_unit"]
                missing = sorted(set(calls) - set(accessor_lengths))
                if missing:
                    raise SystemExit(f"bench-report: the firmware image has no {missing[0]}")
                fw[seg] = row[seg] + sum(c * accessor_lengths[f] for f, c in calls.items())
        if None in row.values():
            continue
        for d in (row, io) + ((fw,) if fw else ()):
            d["front end"] = d["message"] - sum(d[seg] for seg, _ in PARTS)
        out[n] = {"own": row, "io": io}
        if fw:
            out[n]["fw"] = fw
    return out


def build_flags(build):
    """How the host build --build compiled the image: the firmware's code
    flags when it was built as the firmware is, else None."""
    cache = os.path.join(build, "CMakeCache.txt")
    if not os.path.exists(cache) or not re.search(
            r"^TOLVANE_FIRMWARE_OPTIMIZATION:BOOL=ON$", open(cache, encoding="utf-8").read(), re.M):
        return None
    values = {}
    with open(os.path.join(build, "FirmwareModules.cmake"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"set\((FW_\w+_CODEGEN_FLAGS) (.*)\)$", line.strip())
            if m:
                values[m.group(1)] = " ".join(re.findall(r'"([^"]*)"', m.group(2)))
    modules = {v for k, v in values.items() if k != "FW_LINK_CODEGEN_FLAGS"}
    return {"modules": sorted(modules), "link": values.get("FW_LINK_CODEGEN_FLAGS", "")}


def flags_label(flags):
    if flags is None:
        return "the host suite's image, -O0: NOT the firmware's code"
    return (f"the firmware's flags: modules {' / '.join(flags['modules'])}, "
            f"link {flags['link']}, from its generated makefiles")


def print_message_parts(parts, label):
    lengths = sorted(parts)
    fw = all("fw" in parts[n] for n in lengths)
    print(f"Where a message's instructions go, {label}")
    print("(lines drain at once, level settled, every sink on; each part run on its own. "
          f"own: {IMAGE} but the {IO}; {IO}: theirs on the host, where each hands its access "
          "to the model" + ("; firmware: own plus each accessor call at the firmware "
                            "accessor's own length" if fw else "") + ")")
    span = lengths[-1] - lengths[0] if len(lengths) > 1 else 0
    kinds = [("own", "own"), ("io", IO)] + ([("fw", "firmware")] if fw else [])
    head = ["part"] + [f"{n} bytes, {k}" for n in lengths for _, k in kinds]
    per_byte = kinds[-1] if fw else kinds[0]
    if span:
        head.append(f"per byte, {per_byte[1]}")
    lines = []
    for key, text in PARTS + [("front end", "front end and calls (the rest)"),
                              ("message", "whole message (DebugPrint)")]:
        line = [text] + [f"{parts[n][k][key]:.0f}" for n in lengths for k, _ in kinds]
        if span:
            first, last = parts[lengths[0]][per_byte[0]], parts[lengths[-1]][per_byte[0]]
            line.append(f"{(last[key] - first[key]) / span:.1f}")
        lines.append(line)

    def ratio(text, value):
        line = [text]
        for n in lengths:
            line += [f"{value(parts[n][k]):.2f}" if k != "io" else "" for k, _ in kinds]
        return line + ([""] if span else [])
    lines.append(ratio("whole / formatting", lambda p: p["message"] / p["format"]))
    lines.append(ratio("all but formatting / formatting",
                       lambda p: (p["message"] - p["format"]) / p["format"]))
    table(head, lines)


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
    ap.add_argument("--build", required=True, help="the host build the parts were measured on")
    ap.add_argument("--out", required=True, help="JSON file to write")
    ap.add_argument("--o0-parts", help="callgrind dumps of the host suite's -O0 image")
    ap.add_argument("--firmware", help="the firmware image (ELF) whose I/O accessors to count")
    args = ap.parse_args()

    flags = build_flags(args.build)
    result = {"image_flags": flags}
    print(f"Image measured: {flags_label(flags)}\n")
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
        print(f"Host instructions (callgrind) per unit of work, {flags_label(flags)}")
        order = [("message-40", "message, lines drain at once"),
                 ("message-wire-paced", "message, wire-paced at 115200"),
                 ("format-40", "AsciiSPrint of the message alone"),
                 ("access", "model access (IoRead8, image to model)"),
                 ("boot", "host boot (machine, load, module entry)")]
        lines = []
        for key, label in order:
            s = segments.get(key)
            if s:
                lines.append([label, f"{s['total_per_unit']:.0f}"] +
                             [f"{s['per_unit'].get(g, 0):.0f}" for g in groups])
        table(["work", "total"] + groups, lines)
        lengths = firmware_accessor_lengths(args.firmware) if args.firmware else None
        if lengths is not None:
            result["firmware_accessor_lengths"] = lengths
        parts = message_parts(segments, lengths)
        if parts:
            result["message_parts"] = parts
            print_message_parts(parts, flags_label(flags))
    if args.o0_parts:
        parts = message_parts(profile_segments(args.o0_parts))
        if parts:
            result["message_parts_O0"] = parts
            print_message_parts(parts, flags_label(None))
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
