#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""PE/COFF images as firmware measures and debuggers read them.

    pe_image.py authenticode IMAGE...      the Authenticode SHA-256 of each image
    pe_image.py compare [--debug] A B      whether two builds of an image are the same

authenticode: the digest that measured boot extends into the TPM when the
firmware loads the image (EDK II's DxeTpm2MeasureBootLib), Authenticode's
PE/COFF image hash: the headers without the
checksum and the certificate table's directory entry, the sections in file
order, then whatever follows them but the certificate table.

compare: A and B must be byte for byte the same; with --debug, the path that
the CodeView record of the debug directory names (the symbol file, which a
debugger opens) may differ, and with it the record's length, the PDB
signature that lld-link derives from the symbol file, and what the length
moves: the size and place of the record's section and of the sections after
it, the data directories into them, the image's size and checksum. Every
other byte must match. Exit 0 when they match, 1 when not (the differing ranges are named),
2 on bad usage or a file that is no PE/COFF image.
"""
import argparse
import hashlib
import struct
import sys

DEBUG_DIRECTORY = 6
CERTIFICATE_TABLE = 4
CODEVIEW = 2


class NotAnImage(ValueError):
    pass


class Image:
    """The parts of a PE32+ (or PE32) image that hashing and comparing need."""

    def __init__(self, data, name="image"):
        self.data = data
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise NotAnImage("%s: no MZ header" % name)
        pe, = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise NotAnImage("%s: no PE signature" % name)
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        self.optional = pe + 24
        magic, = struct.unpack_from("<H", data, self.optional)
        if magic not in (0x10B, 0x20B):
            raise NotAnImage("%s: optional header magic 0x%X" % (name, magic))
        plus = magic == 0x20B
        self.checksum = self.optional + 64
        self.size_of_image = self.optional + 56
        self.size_of_headers, = struct.unpack_from("<I", data, self.optional + 60)
        count_at = self.optional + (108 if plus else 92)
        count, = struct.unpack_from("<I", data, count_at)
        self.directories = count_at + 4
        self.directory = [struct.unpack_from("<II", data, self.directories + 8 * i)
                          for i in range(count)]
        table = self.optional + optional_size
        self.section_table = table
        self.sections = []
        for i in range(sections):
            at = table + 40 * i
            name_bytes, vsize, rva, raw_size, raw_at = struct.unpack_from("<8sIIII", data, at)
            name = name_bytes.rstrip(b"\0").decode("ascii", "replace")
            self.sections.append({"header": at, "name": name, "vsize": vsize, "rva": rva,
                                  "raw_size": raw_size, "raw_at": raw_at})

    def file_offset(self, rva):
        for s in self.sections:
            if s["rva"] <= rva < s["rva"] + max(s["vsize"], s["raw_size"]):
                return rva - s["rva"] + s["raw_at"]
        return None

    def authenticode_sha256(self):
        data = self.data
        h = hashlib.sha256()
        h.update(data[:self.checksum])
        if len(self.directory) > CERTIFICATE_TABLE:
            cert_entry = self.directories + 8 * CERTIFICATE_TABLE
            h.update(data[self.checksum + 4:cert_entry])
            h.update(data[cert_entry + 8:self.size_of_headers])
            cert_size = self.directory[CERTIFICATE_TABLE][1]
        else:
            h.update(data[self.checksum + 4:self.size_of_headers])
            cert_size = 0
        hashed = self.size_of_headers
        for s in sorted(self.sections, key=lambda s: s["raw_at"]):
            if s["raw_size"] == 0:
                continue
            h.update(data[s["raw_at"]:s["raw_at"] + s["raw_size"]])
            hashed += s["raw_size"]
        if len(data) > hashed + cert_size:
            h.update(data[hashed:len(data) - cert_size])
        return h.hexdigest()

    def codeview_records(self):
        """[(entry offset, record offset, record size, path offset)] in the file."""
        if len(self.directory) <= DEBUG_DIRECTORY:
            return []
        rva, size = self.directory[DEBUG_DIRECTORY]
        at = self.file_offset(rva) if size else None
        found = []
        for i in range(size // 28 if at is not None else 0):
            entry = at + 28 * i
            kind, record_size, _, record_at = struct.unpack_from("<12xIIII", self.data, entry)
            if kind != CODEVIEW:
                continue
            signature = self.data[record_at:record_at + 4]
            # NB10: signature, offset, time stamp, age; RSDS: signature, GUID, age.
            path_at = record_at + {b"NB10": 16, b"RSDS": 24}.get(signature, 4)
            found.append((entry, record_at, record_size, path_at))
        return found


def read(path):
    with open(path, "rb") as f:
        return Image(f.read(), path)


def ranges(a, b):
    """Differing byte ranges of two equally long byte strings, as (start, end)."""
    out, start = [], None
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y and start is None:
            start = i
        elif x == y and start is not None:
            out.append((start, i))
            start = None
    if start is not None:
        out.append((start, len(a)))
    return out


def normalized(image):
    """The image as --debug compares it: the CodeView record's path, its
    length, the PDB signature and what the length moves (the sizes and places
    of the record's section and of those after it, the image's size and the
    data directories into them) left out; every other byte kept."""
    data = image.data
    entry, record_at, _, path_at = image.codeview_records()[0]
    holder = next(s for s in image.sections
                  if s["raw_at"] <= record_at < s["raw_at"] + s["raw_size"])
    headers = bytearray(data[:image.size_of_headers])
    for field in (image.optional + 8, image.size_of_image, image.checksum):
        struct.pack_into("<I", headers, field, 0)
    for index, (rva, _) in enumerate(image.directory):
        if rva >= holder["rva"]:
            struct.pack_into("<II", headers, image.directories + 8 * index, 0, 0)
    for s in image.sections:
        if s["rva"] >= holder["rva"]:
            struct.pack_into("<IIII", headers, s["header"] + 8, 0, 0, 0, 0)
    parts = [bytes(headers)]
    for s in image.sections:
        if s is not holder:
            parts.append(data[s["raw_at"]:s["raw_at"] + s["raw_size"]])
            continue
        record = bytearray(data[s["raw_at"]:path_at])
        struct.pack_into("<I", record, entry - s["raw_at"] + 16, 0)  # SizeOfData
        signature_at = record_at - s["raw_at"]
        if record[signature_at:signature_at + 4] == b"RSDS":
            record[signature_at + 4:signature_at + 20] = bytes(16)
        parts.append(bytes(record))
    return parts


def compare(path_a, path_b, debug):
    a, b = read(path_a), read(path_b)
    if a.data == b.data:
        print("same: %s and %s (%d bytes)" % (path_a, path_b, len(a.data)))
        return 0
    a_data, b_data = a.data, b.data
    if debug and a.codeview_records() and b.codeview_records():
        na, nb = normalized(a), normalized(b)
        if na == nb:
            pa, pb = (i.data[i.codeview_records()[0][3]:].split(b"\0", 1)[0].decode(
                "utf-8", "replace") for i in (a, b))
            print("same but the symbol file's path: %s names %s, %s names %s"
                  % (path_a, pa, path_b, pb))
            return 0
        a_data, b_data = b"".join(na), b"".join(nb)
    n = min(len(a_data), len(b_data))
    diff = ranges(a_data[:n], b_data[:n])
    print("differ: %s (%d bytes) and %s (%d bytes)" % (path_a, len(a.data), path_b, len(b.data)))
    for start, end in diff[:10]:
        print("  bytes 0x%X to 0x%X" % (start, end - 1))
    if len(a_data) != len(b_data):
        print("  lengths compared differ: %d and %d" % (len(a_data), len(b_data)))
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:]))
    sub = parser.add_subparsers(dest="command", required=True)
    digest = sub.add_parser("authenticode", help="print IMAGE's Authenticode SHA-256")
    digest.add_argument("images", nargs="+", metavar="IMAGE")
    same = sub.add_parser("compare", help="compare two builds of an image")
    same.add_argument("--debug", action="store_true",
                      help="allow the debug directory's symbol file path to differ")
    same.add_argument("a")
    same.add_argument("b")
    # The options live in the subcommands: one before them is unknown.
    if len(sys.argv) > 1 and sys.argv[1].startswith("-") and sys.argv[1] not in ("-h", "--help"):
        parser.error("unknown option '%s'" % sys.argv[1].split("=", 1)[0])
    args = parser.parse_args()
    try:
        if args.command == "compare":
            return compare(args.a, args.b, args.debug)
        for path in args.images:
            print("%s  %s" % (read(path).authenticode_sha256(), path))
        return 0
    except (OSError, NotAnImage, struct.error) as e:
        sys.stderr.write("pe_image.py: %s\n" % e)
        return 2


if __name__ == "__main__":
    sys.exit(main())
