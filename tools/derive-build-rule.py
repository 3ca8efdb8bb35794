#!/usr/bin/env python3
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Derives the workspace's EDK II build rules from BaseTools' template.

    derive-build-rule.py BUILD_RULE_TEMPLATE OUT

Two edits:
  - EDK II compiles C and C++ sources by one rule with one set of flags. The
    derived rules give C++ sources a rule of their own, the C rule's
    commands with $(CXX_FLAGS) after $(CC_FLAGS), so that a DSC's CXX_FLAGS
    reach C++ compiles only and AutoGen.c and EDK II's C sources keep their
    plain C flags.
  - The template's HII resource rule gives CLANGDWARF's rule family
    (CLANGGCC) a command but no output, so EDK II generates no rule at all
    and a CLANGDWARF module ships without its forms and strings. The derived
    rules let CLANGGCC use the GCC family's rule (an ELF object with a .hii
    section, which EDK II's clang linker script keeps); the DSC names the
    object tool (RC_PATH).
Each edit is tied to the text it expects: a template that reads otherwise
fails the build. OUT is rewritten only when its text changes.
"""
import cli
import re
import sys

CXX_SUFFIXES = ("cpp", "Cpp", "CPP", "cc", "CC")


class DeriveError(Exception):
    pass


def derive(text):
    m = re.search(r"^\[C-Code-File\]\n(.*?)(?=^\[)", text, re.S | re.M)
    if not m:
        raise DeriveError("no [C-Code-File] rule")
    rule = m.group(1)
    inputs = re.search(r"(<InputFile>\n)((?:[ \t]+\?\.\w+\n)+)", rule)
    if not inputs:
        raise DeriveError("no <InputFile> list in the C rule")
    listed = re.findall(r"\?\.(\w+)", inputs.group(2))
    if not set(CXX_SUFFIXES) <= set(listed):
        raise DeriveError("the C rule does not list %s" % ", ".join(CXX_SUFFIXES))
    indent = re.match(r"[ \t]+", inputs.group(2)).group(0)

    def with_inputs(suffixes):
        lines = "".join("%s?.%s\n" % (indent, s) for s in suffixes)
        return rule[:inputs.start(2)] + lines + rule[inputs.end(2):]

    c_rule = with_inputs([s for s in listed if s not in CXX_SUFFIXES])
    cxx_rule, count = re.subn(r"\$\(CC_FLAGS\)", "$(CC_FLAGS) $(CXX_FLAGS)",
                              with_inputs(CXX_SUFFIXES))
    if count == 0:
        raise DeriveError("no $(CC_FLAGS) in the C rule's commands")
    text = text[:m.start(1)] + c_rule + "[C++-Code-File]\n" + cxx_rule + text[m.end(1):]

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
        text = ("## Derived by tools/derive-build-rule.py from BaseTools' build_rule.template:"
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
