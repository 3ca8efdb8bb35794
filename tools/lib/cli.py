# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The Python tools' command lines: argparse's parser, except that an option
it does not know is named first, before what is missing (argparse reports
the missing arguments and never gets to it)."""
import argparse
import re
import sys

_NUMBER = re.compile(r"-[0-9.]")


class ArgumentParser(argparse.ArgumentParser):
    def parse_args(self, args=None, namespace=None):
        argv = sys.argv[1:] if args is None else list(args)
        known = self._option_string_actions
        for arg in argv:
            if arg == "--":
                break
            if not arg.startswith("-") or arg == "-" or _NUMBER.match(arg):
                continue
            name = arg.split("=", 1)[0] if arg.startswith("--") else arg[:2]
            # argparse takes a long option's unambiguous start too.
            if name not in known and not (name.startswith("--") and any(
                    option.startswith(name) for option in known)):
                self.error("unknown option '%s'" % name)
        return super().parse_args(argv, namespace)


def usage_error(prog, doc, argv):
    """For a tool that reads its own arguments and was given the wrong ones:
    --help alone prints doc and answers 0; anything else says what was wrong
    and answers 2."""
    if argv == ["--help"]:
        sys.stdout.write(doc)
        return 0
    bad = next((arg for arg in argv if arg.startswith("-")), None)
    sys.stderr.write("%s: %s (see --help)\n" % (prog, "unknown option '%s'" % bad if bad else
                                               "%d arguments, which it does not take" % len(argv)))
    return 2
