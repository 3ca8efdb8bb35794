#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The platform data the test boards hand to the driver: the host-data slices,
the static pointer table and the setup rows, from their one description,
Host/Firmware/PlatformData.json.

    platform_data.py [--data FILE] --cxx-header OUT

Imported, it reads and checks the description (the virtual server's scenarios
and boot test); run, it writes the host model's C++ header. Exits 1 when the
description is malformed or inconsistent, 2 on a usage error.
"""
import cli
import dataclasses
import json
import os
import re
import struct
import sys
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_DATA = os.path.join(TOP, "Host/Firmware/PlatformData.json")
PAGE_SIZE = 4096

_GUID = re.compile(r"([0-9A-F]{8})-([0-9A-F]{4})-([0-9A-F]{4})-([0-9A-F]{4})-([0-9A-F]{12})")


class DataError(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Guid:
    text: str  # registry form, upper case

    @property
    def fields(self):
        """(Data1, Data2, Data3, Data4 bytes) as EFI_GUID holds them."""
        m = _GUID.fullmatch(self.text)
        tail = bytes.fromhex(m.group(4) + m.group(5))
        return int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), tail

    @property
    def bytes(self):
        """The 16 bytes as they lie in memory."""
        d1, d2, d3, tail = self.fields
        return struct.pack("<IHH", d1, d2, d3) + tail


@dataclasses.dataclass(frozen=True)
class Hob:
    """A GUID HOB the boards hand off: its name, how many bytes its reader
    takes and where they land, and the seed of its contents."""
    hob: Guid
    size: int
    seed: int
    offset: int = 0
    name: str = ""

    def contents(self, size=None):
        return pattern(self.seed, self.size if size is None else size)


@dataclasses.dataclass(frozen=True)
class PlatformData:
    host_data_protocol: Guid
    host_data_block_pages: int
    host_data: tuple
    static_pointer_table: Hob
    system_info_protocol: Guid
    setup_area_size: int
    setup: tuple

    @property
    def host_data_block_size(self):
        return self.host_data_block_pages * PAGE_SIZE


def pattern(seed, size):
    """A HOB's recognisable contents: byte i is seed ^ (i * 7) ^ (i >> 8)."""
    return bytes((seed ^ (i * 7) ^ (i >> 8)) & 0xFF for i in range(size))


_KINDS = {int: "a whole number", str: "a text", dict: "an object", list: "a list"}


def _field(table, key, kind, where):
    if key not in table:
        raise DataError("%s: no \"%s\"" % (where, key))
    value = table[key]
    # bool is an int to isinstance; a size of true is a slip, not a 1.
    wrong = type(value) is not kind or (kind is int and value < 0) or (kind is str and not value)
    if wrong:
        raise DataError("%s: \"%s\" is %r, not %s" % (where, key, value, _KINDS[kind]))
    return value


def _guid(table, key, where):
    text = _field(table, key, str, where)
    if not _GUID.fullmatch(text):
        raise DataError("%s: %r is not a GUID in upper-case registry form" % (where, text))
    return Guid(text)


def _known(table, keys, where):
    """A misspelt key would otherwise leave its value silently unread."""
    extra = sorted(set(table) - set(keys))
    if extra:
        raise DataError("%s: unknown key %s" % (where, ", ".join(extra)))


def _hob(table, where, named=False, placed=False):
    _known(table, {"hob", "size", "seed"} | ({"name"} if named else set())
           | ({"offset"} if placed else set()), where)
    seed = _field(table, "seed", int, where)
    if seed > 0xFF:
        raise DataError("%s: seed %d is not a byte" % (where, seed))
    size = _field(table, "size", int, where)
    if size == 0:
        raise DataError("%s: size 0" % where)
    return Hob(_guid(table, "hob", where), size, seed,
               _field(table, "offset", int, where) if placed else 0,
               _field(table, "name", str, where) if named else "")


def _back_to_back(hobs, where):
    if not hobs:
        raise DataError("%s: none" % where)
    offset = 0
    for n, h in enumerate(hobs):
        if h.offset != offset:
            raise DataError("%s %d: offset %d, but the one before ends at %d"
                            % (where, n, h.offset, offset))
        offset += h.size
    return offset


def _system_info(top, source):
    table = _field(top, "system_info", dict, source)
    _known(table, ("protocol",), source + ": system_info")
    return table


def _shown(path):
    """A path as messages and the header name it: from the top of the tree
    when it lies inside it."""
    path = os.path.abspath(path)
    return os.path.relpath(path, TOP) if path.startswith(TOP + os.sep) else path


def parse(text, source="platform data"):
    try:
        top = json.loads(text)
    except ValueError as e:
        raise DataError("%s: %s" % (source, e)) from None
    if not isinstance(top, dict):
        raise DataError("%s: not a JSON object" % source)
    try:
        _known(top, ("about", "host_data", "static_pointer_table", "system_info", "setup"), source)
        host = _field(top, "host_data", dict, source)
        _known(host, ("protocol", "block_pages", "slices"), source + ": host_data")
        slices = tuple(_hob(s, "%s: host-data slice %d" % (source, n), placed=True)
                       for n, s in enumerate(_field(host, "slices", list, source)))
        pages = _field(host, "block_pages", int, source)
        used = _back_to_back(slices, "%s: host-data slice" % source)
        if used > pages * PAGE_SIZE:
            raise DataError("%s: the slices take %d bytes, the block has %d"
                            % (source, used, pages * PAGE_SIZE))
        setup = _field(top, "setup", dict, source)
        _known(setup, ("area_size", "rows"), source + ": setup")
        rows = tuple(_hob(r, "%s: setup row %d" % (source, n), named=True, placed=True)
                     for n, r in enumerate(_field(setup, "rows", list, source)))
        area = _field(setup, "area_size", int, source)
        if _back_to_back(rows, "%s: setup row" % source) != area:
            raise DataError("%s: the rows end at %d, the area has %d bytes"
                            % (source, sum(r.size for r in rows), area))
        data = PlatformData(
            host_data_protocol=_guid(host, "protocol", source + ": host_data"),
            host_data_block_pages=pages, host_data=slices,
            static_pointer_table=_hob(_field(top, "static_pointer_table", dict, source),
                                      source + ": static_pointer_table"),
            system_info_protocol=_guid(_system_info(top, source), "protocol",
                                       source + ": system_info"),
            setup_area_size=area, setup=rows)
    except (TypeError, AttributeError) as e:
        raise DataError("%s: unexpected shape (%s)" % (source, e)) from None
    hobs = [h.hob for h in slices + rows + (data.static_pointer_table,)]
    twice = sorted({g.text for g in hobs if hobs.count(g) > 1})
    if twice:
        raise DataError("%s: HOB %s named twice" % (source, ", ".join(twice)))
    return data


def load(path=DEFAULT_DATA):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), _shown(path))


def contents_crc32(data):
    crc = 0
    for h in data.host_data + (data.static_pointer_table,) + data.setup:
        crc = zlib.crc32(h.contents(), crc)
    return crc


def _c_guid(guid):
    d1, d2, d3, tail = guid.fields
    return "{0x%08X, 0x%04X, 0x%04X, {%s}}" % (d1, d2, d3,
                                                ", ".join("0x%02X" % b for b in tail))


def cxx_header(data, source):
    """The host model's tables. PlatformData.h declares their types and
    includes this after them."""
    def hob(h):
        return "{%s, %d, %d, 0x%02X}" % (_c_guid(h.hob), h.size, h.offset, h.seed)

    lines = [
        "// Generated by tools/lib/platform_data.py from %s: edit that file instead." % source,
        "#pragma once",
        "",
        "namespace fw {",
        "",
        "inline constexpr EFI_GUID kZintraHostDataProtocolGuid = %s;"
        % _c_guid(data.host_data_protocol),
        "inline constexpr EFI_GUID kSystemInfoProtocolGuid = %s;"
        % _c_guid(data.system_info_protocol),
        "inline constexpr size_t kHostDataBlockPages = %d;" % data.host_data_block_pages,
        "inline constexpr std::array<HandOffHob, %d> kHostDataParts = {{" % len(data.host_data),
        *["    %s," % hob(s) for s in data.host_data],
        "}};",
        "inline constexpr HandOffHob kStaticPointerTable = %s;" % hob(data.static_pointer_table),
        "inline constexpr size_t kSetupAreaSize = %d;" % data.setup_area_size,
        "inline constexpr std::array<SetupRow, %d> kSetupRows = {{" % len(data.setup),
        *["    {%s, u\"%s\"}," % (hob(r), r.name) for r in data.setup],
        "}};",
        "// CRC-32 of every HOB's contents above, host data, static pointer table, setup,",
        "// as the virtual server's scenarios build them.",
        "inline constexpr uint32_t kHandOffContentsCrc32 = 0x%08X;" % contents_crc32(data),
        "",
        "} // namespace fw",
        "",
    ]
    return "\n".join(lines)


def main():
    parser = cli.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DEFAULT_DATA, help="the description (default: %s)"
                        % os.path.relpath(DEFAULT_DATA, TOP))
    parser.add_argument("--cxx-header", required=True, metavar="OUT",
                        help="write the host model's header here")
    args = parser.parse_args()
    try:
        data = load(args.data)
    except (OSError, DataError) as e:
        sys.stderr.write("platform_data: %s\n" % e)
        return 1
    text = cxx_header(data, _shown(args.data))
    os.makedirs(os.path.dirname(os.path.abspath(args.cxx_header)), exist_ok=True)
    with open(args.cxx_header, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
