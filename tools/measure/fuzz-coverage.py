#!/usr/bin/env python3
# Sums up the fuzz targets' coverage of the firmware's sources from llvm-cov's
# export (JSON) and line view, and lists every line no input reaches with the
# function it lies in and why it is left.
#
# Functions that run only while compiling (constexpr, with every use in a
# static_assert or a constexpr initialiser) cannot be reached by any input:
# they are found from the sources, named, and left out of both measures.
# Every other line left takes its reason from the reasons file
# ("PATH FUNCTION: reason", one a line, # for comments); a line without one
# is listed as such.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
import json
import os
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402


def fail(message):
    print(f"fuzz-coverage.py: {message}", file=sys.stderr)
    sys.exit(2)


def line_counts(show_path, top):
    """{path: {line: count}} for every line llvm-cov counts, from `show`."""
    counts = {}
    current = None
    for raw in Path(show_path).read_text(errors="replace").splitlines():
        if raw.startswith("/") and raw.endswith(":"):
            current = counts.setdefault(str(Path(raw[:-1]).relative_to(top)), {})
            continue
        m = re.match(r"^ *(\d+)\| *([0-9.]+[kMG]?)\|", raw)
        if m and current is not None:
            value = m.group(2)
            scale = {"k": 1e3, "M": 1e6, "G": 1e9}.get(value[-1], 1)
            number = float(value.rstrip("kMG")) * scale
            line = int(m.group(1))
            current[line] = max(current.get(line, 0), number)
    return counts


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def compile_time_only(path, start, end, name, sources):
    """Whether the function at path:start..end is constexpr and every use of
    it in the sources is a constant expression (a static_assert or a
    constexpr declaration)."""
    text = without_comments(path.read_text())
    lines = text.split("\n")
    head = "\n".join(lines[max(0, start - 7) : start])
    if not re.search(r"\bconstexpr\b", head):
        return False
    uses = 0
    for source in sources:
        body = text if source == path else without_comments(source.read_text())
        for m in re.finditer(r"\b" + re.escape(name) + r"\s*\(", body):
            line = body.count("\n", 0, m.start()) + 1
            if source == path and start <= line <= end:
                continue
            # The definition's own name line sits just above its body.
            if source == path and start - 6 <= line < start:
                continue
            statement = body[body.rfind(";", 0, m.start()) + 1 : m.start()]
            if not re.search(r"\b(static_assert|constexpr)\b", statement):
                return False
            uses += 1
    return uses > 0


def main():
    parser = cli.ArgumentParser(
        description="Sums up the fuzz targets' coverage of the firmware and lists the lines left.")
    parser.add_argument("--top", required=True, help="the checkout")
    parser.add_argument("--export", required=True, help="llvm-cov export output (JSON)")
    parser.add_argument("--show", required=True, help="llvm-cov show -show-line-counts output")
    parser.add_argument("--reasons", required=True, help="why lines are left, by function")
    parser.add_argument("--uncovered", required=True, help="where to write the lines left")
    parser.add_argument("sources", nargs="+", help="the firmware's source folders")
    args = parser.parse_args()
    top = Path(args.top).resolve()
    roots = [Path(s).resolve() for s in args.sources]

    def ours(name):
        p = Path(name)
        return any(p == r or r in p.parents for r in roots)

    data = json.loads(Path(args.export).read_text())["data"]
    counts = line_counts(args.show, top)

    # The totals are llvm-cov's (its report's); a function that never ran
    # has no branches counted in them, only lines.
    totals = data[0]["totals"]
    functions = {}  # (path, first line) -> [last line, mangled name, count]
    for export in data:
        for fn in export["functions"]:
            region = fn["regions"][0]
            name = fn["filenames"][region[5]]
            if not ours(name):
                continue
            key = (str(Path(name).relative_to(top)), region[0])
            known = functions.setdefault(key, [region[2], fn["name"], 0])
            known[2] = max(known[2], fn["count"])

    mangled = sorted({v[1] for v in functions.values()})
    demangled = subprocess.run(["llvm-cxxfilt-14"], input="\n".join(n.split(":")[-1] for n in mangled),
                               capture_output=True, text=True, check=True).stdout.split("\n")
    plain = {}
    for m, d in zip(mangled, demangled):
        d = d.replace("(anonymous namespace)::", "")
        d = re.sub(r"\(.*$", "", d)  # the parameters
        while re.search(r"<[^<>]*>", d):  # template arguments
            d = re.sub(r"<[^<>]*>", "", d)
        plain[m] = d.split()[-1].split("::")[-1]  # past a template's return type

    firmware = sorted(p for r in roots for p in r.rglob("*") if p.suffix in (".c", ".cpp", ".h"))
    excluded = []  # (path, start, end, name), template instances once
    for (path, start), (end, name, count) in sorted(functions.items()):
        if count == 0 and compile_time_only(top / path, start, end, plain[name], firmware):
            if (path, start, end, plain[name]) not in excluded:
                excluded.append((path, start, end, plain[name]))

    def excluded_at(path, line):
        return any(p == path and s <= line <= e for p, s, e, _ in excluded)

    def function_at(path, line):
        best = None
        for (p, start), (end, name, _) in functions.items():
            if p == path and start <= line <= end and (best is None or start > best[0]):
                best = (start, plain[name])
        return best[1] if best else "?"

    reasons = {}
    for n, raw in enumerate(Path(args.reasons).read_text().splitlines(), 1):
        raw = raw.strip()
        if not raw or raw.startswith("#"):
            continue
        m = re.match(r"^(\S+) (\S+): (.+)$", raw)
        if not m:
            fail(f"{args.reasons}:{n}: not 'PATH FUNCTION: reason'")
        reasons[(m.group(1), m.group(2))] = m.group(3)

    left_lines = 0
    out = []
    unexplained = 0
    used = set()
    for path in sorted(counts):
        source = (top / path).read_text(errors="replace").split("\n")
        for line, count in sorted(counts[path].items()):
            if count > 0:
                continue
            if excluded_at(path, line):
                left_lines += 1
                continue
            function = function_at(path, line)
            reason = reasons.get((path, function))
            if reason is None:
                unexplained += 1
                reason = "no reason recorded"
            else:
                used.add((path, function))
            out.append(f"{path}:{line}: [{function}] {source[line - 1].strip()}  -- {reason}")
    lines_total = totals["lines"]["count"] - left_lines
    lines_hit = totals["lines"]["covered"]
    branches_total = totals["branches"]["count"]
    branches_hit = totals["branches"]["covered"]
    Path(args.uncovered).write_text("".join(o + "\n" for o in out))

    print("Left out of the measure: functions that run only while compiling (constexpr, used")
    print("only in static_assert and constexpr initialisers; no input reaches them):")
    for path, start, end, name in excluded:
        print(f"  {path}:{start}-{end} {name}")
    print(f"  ({left_lines} lines; llvm-cov counts no branch of a function that never ran)")
    for key in sorted(set(reasons) - used):
        print(f"fuzz-coverage.py: note: {key[0]} {key[1]}: every line reached now; its reason can go")
    line_share = 100.0 * lines_hit / max(lines_total, 1)
    branch_share = 100.0 * branches_hit / max(branches_total, 1)
    print(f"lines {lines_hit}/{lines_total} {line_share:.2f}%  branches {branches_hit}/{branches_total} "
          f"{branch_share:.2f}%  lines not reached {len(out)} ({unexplained} without a reason)")
    # The last line is for the caller: lines% branches% lines-left excluded-lines.
    print(f"{line_share:.2f}% {branch_share:.2f}% {len(out)} {left_lines}")


if __name__ == "__main__":
    main()
