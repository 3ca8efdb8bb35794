#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Derives the build rules of the virtual server's CLANGDWARF build from
BaseTools' template.

    derive-build-rule.py BUILD_RULE_TEMPLATE OUT

One edit: the template's HII resource rule gives CLANGDWARF's rule family
(CLANGGCC) a command but no output, so EDK II generates no rule at all and a
CLANGDWARF module ships without its forms and strings (OVMF's Shell asserts
at load). The derived rules let CLANGGCC use the GCC family's rule (an ELF
object with a .hii section, which EDK II's clang linker script keeps); the
board's DSC fragment names the object tool (RC_PATH). Every other build,
the driver's included, uses the stock rules. The edit is tied to the text it
expects: a template that reads otherwise fails the build. OUT is rewritten
only when its text changes.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import cli  # noqa: E402


class DeriveError(Exception):
    pass


def derive(text):
    hii = re.search(r"^\[Hii-Binary-Package\.UEFI_HII\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M)
    if not hii:
        raise DeriveError("no [Hii-Binary-Package.UEFI_HII] rule")
    rule, count = re.subn(r"<Command\.XCODE, Command\.CLANGGCC>", "<Command.XCODE>", hii.group(1))
    if count != 1:
        raise DeriveError("the HII rule has no command shared by XCODE and CLANGGCC")
    return text[:hii.start(1)] + rule + text[hii.end(1):]


def main():
    parser = cli.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("template", help="BaseTools/Conf/build_rule.template")
    parser.add_argument("out", help="the workspace's build_rule.txt")
    args = parser.parse_args()
    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    try:
        text = ("## Derived by tools/build/derive-build-rule.py from BaseTools' build_rule.template:"
                " do not edit.\n" + derive(template))
    except DeriveError as e:
        sys.stderr.write("derive-build-rule: %s reads differently: %s\n" % (args.template, e))
        return 1
    try:
        with open(args.out, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except FileNotFoundError:
        pass
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
