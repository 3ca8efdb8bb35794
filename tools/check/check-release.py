#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks a release that tools/build/release.sh wrote against tools of Debian's.

    check-release.py DIR

Every build of FIRMWARE_BUILDS (tools/lib/paths.sh) has its row in
DIR/RELEASE.txt; each row's SHA-256 is the image's (hashlib), and its
Authenticode SHA-256 is what pesign computes as the image's PE hash
(`pesign -h -i IMAGE`), which is computed apart from tools/lib/pe_image.py.
Prints one line per image; exits 1 when any differs, 2 on bad usage.
"""
import hashlib
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402
import paths  # noqa: E402

ROW = re.compile(r"^(\w+)\s+(\d+)\s+([0-9a-f]{64})\s+([0-9a-f]{64})$")


def pesign_hash(image):
    out = subprocess.run(["pesign", "-h", "-i", image], check=True, capture_output=True,
                         text=True).stdout
    m = re.search(r"^hash: ([0-9a-f]{64})$", out, re.M)
    if not m:
        raise ValueError("pesign printed no hash for %s: %r" % (image, out))
    return m.group(1)


def main():
    parser = cli.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir", help="the folder release.sh wrote")
    args = parser.parse_args()
    try:
        with open(os.path.join(args.dir, "RELEASE.txt"), encoding="utf-8") as f:
            rows = {m.group(1): m.groups()[1:] for m in map(ROW.match, f) if m}
    except OSError as e:
        sys.stderr.write("check-release: %s\n" % e)
        return 2
    failed = 0
    for build in paths.REL["FIRMWARE_BUILDS"].split(","):
        image = os.path.join(args.dir, build, "TolvaneDxe.efi")
        if build not in rows:
            print("FAIL %s: no row in RELEASE.txt" % build)
            failed += 1
            continue
        size, sha, authenticode = rows[build]
        try:
            with open(image, "rb") as f:
                data = f.read()
            theirs = pesign_hash(image)
        except (OSError, ValueError, subprocess.CalledProcessError) as e:
            print("FAIL %s: %s" % (build, e))
            failed += 1
            continue
        problems = []
        if int(size) != len(data):
            problems.append("%s bytes listed, %d in the image" % (size, len(data)))
        if hashlib.sha256(data).hexdigest() != sha:
            problems.append("SHA-256 listed %s, the image's is %s"
                            % (sha, hashlib.sha256(data).hexdigest()))
        if theirs != authenticode:
            problems.append("Authenticode SHA-256 listed %s, pesign computes %s"
                            % (authenticode, theirs))
        if problems:
            failed += 1
            print("FAIL %s: %s" % (build, "; ".join(problems)))
        else:
            print("ok   %s: %s bytes, SHA-256 and Authenticode SHA-256 (pesign) as listed"
                  % (build, size))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
