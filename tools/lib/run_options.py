#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The main command's options as tools/run.sh's table states them, for the
tools it hands them to: each option's kind, default and help come from that
table alone, and a value parses here as run.sh parses it. Reads the table's
NAME|PATHS|KIND|VALUE|DEFAULT|HELP rows the way paths.py reads paths.sh."""
import argparse
import dataclasses
import os
import re
import shlex

import paths

RUN_SH = os.path.join(paths.TOP, "tools", "run.sh")


@dataclasses.dataclass(frozen=True)
class Option:
    name: str
    paths: str    # qemu, model or both
    kind: str
    value: str    # the value's name in the help, VALUE
    default: str  # as given on the command line; "" for none
    help: str     # with the default filled in


def _read():
    with open(RUN_SH, encoding="utf-8") as f:
        m = re.search(r"^OPTIONS=\(\n(.*?)^\)$", f.read(), re.M | re.S)
    if not m:
        raise ValueError("%s has no OPTIONS table" % RUN_SH)
    rows = {}
    for row in shlex.split(m.group(1), comments=True):
        fields = row.split("|", 5)
        if len(fields) != 6:
            raise ValueError("%s: an OPTIONS row without six fields: %r" % (RUN_SH, row))
        name, where, kind, value, default, text = fields
        rows[name] = Option(name, where, kind, value, default, text.replace("{default}", default))
    return rows


OPTIONS = _read()

_NUMBER = re.compile(r"0[xX][0-9a-fA-F]+|0|[1-9][0-9]*")


def unsigned(bits):
    """An argparse type: decimal or 0x hex, at most `bits` bits."""
    def parse(text):
        if not _NUMBER.fullmatch(text) or int(text, 0) >> bits:
            raise argparse.ArgumentTypeError(
                "'%s' is not a number from 0 to 0x%X (decimal or 0x hex)"
                % (text, (1 << bits) - 1))
        return int(text, 0)
    parse.__name__ = "%d-bit number" % bits
    return parse


def aperture(text):
    """A base address, or "ovmf" for OVMF's own aperture (None)."""
    return None if text == "ovmf" else unsigned(32)(text)


def port(text):
    if not re.fullmatch(r"[1-9][0-9]*", text) or int(text) > 65535:
        raise argparse.ArgumentTypeError("'%s' is not a TCP port (1 to 65535)" % text)
    return int(text)


def seconds(text):
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", text) or float(text) <= 0:
        raise argparse.ArgumentTypeError("'%s' is not a number of seconds" % text)
    return float(text)


def svg(text):
    if not re.fullmatch(r".+\.svg", text):
        raise argparse.ArgumentTypeError("'%s' is not a file name ending in .svg" % text)
    return text


TYPES = {"u8": unsigned(8), "u32": unsigned(32), "u64": unsigned(64), "aperture": aperture,
         "seconds": seconds, "svg": svg, "port?": port}


def value(name):
    """An option's default, parsed as its kind parses a value."""
    option = OPTIONS[name]
    if not option.default:
        raise KeyError("tools/run.sh gives --%s no default" % name)
    return TYPES[option.kind](option.default) if option.kind in TYPES else option.default


def add_arguments(parser, names):
    """Adds the table's options `names` to an argparse parser, each with its
    kind, its default (none where the table gives none) and its help."""
    for name in names:
        option = OPTIONS[name]
        flag, text = "--" + name, option.help
        if option.kind == "flag":
            parser.add_argument(flag, action="store_true", help=text)
        elif option.kind == "on-off":
            parser.add_argument(flag, choices=("on", "off"), default=option.default or None,
                                help=text)
        elif option.kind == "port?":
            parser.add_argument(flag, type=port, nargs="?", const=port(option.default),
                                default=None, metavar=option.value, help=text)
        else:
            parser.add_argument(flag, type=TYPES[option.kind], default=option.default or None,
                                metavar=option.value or None, help=text)


if __name__ == "__main__":
    import sys
    import cli
    cli.ArgumentParser(description="Prints the main command's options as tools/run.sh's table"
                       " gives them, one NAME|PATHS|KIND|DEFAULT a line.").parse_args()
    for option in OPTIONS.values():
        print("%s|%s|%s|%s" % (option.name, option.paths, option.kind, option.default))
    sys.exit(0)
