#!/usr/bin/env bash
# Checks that tools/run.sh refuses what it must before it builds anything:
# each case below exits 2 with run.sh's own message (not a later tool's),
# and --help exits 0.
#   check-run-options.sh
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
takes_no_arguments 2,5 "$@"
# ARGUMENTS|WHAT THE MESSAGE SAYS
cases=(
  "--identity 0x1FF|'0x1FF' is not a number from 0 to 0xFF"
  "--level zz|'zz' is not a number from 0 to 0xFFFFFFFF"
  "--level 4294967296|'4294967296' is not a number"
  "--level 010|'010' is not a number"
  "--efidebug 0x10000000000000000|is not a number from 0 to 0xFFFFFFFFFFFFFFFF"
  "--model --sio-kind abc|'abc' is not a number"
  "--model --usb-serial maybe|--usb-serial takes on or off, not 'maybe'"
  "--pci-mmio32-base ovmx|neither a number from 0 to 0xFFFFFFFF nor ovmf"
  "--gdb=0|'0' is not a TCP port"
  "--gdb 70000|'70000' is not a TCP port"
  "--timeline boot.png|'boot.png' is not a file name ending in .svg"
  "--timeout 0|'0' is not a number of seconds"
  "--interactive=1|--interactive takes no value"
  "--sio-kind 16|--sio-kind belongs to the host model"
  "--model --level-hob 1|--level-hob belongs to the virtual server"
  "--model -- -S|arguments after -- go to QEMU"
  "--level|--level needs a value"
  "--level 1 --level 2|--level given twice"
  "--frobnicate|unknown option '--frobnicate'"
  "extra|unexpected argument 'extra'"
)
failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r arguments message <<<"$row"
  # shellcheck disable=SC2086
  out=$(timeout 60 "$top/tools/run.sh" $arguments 2>&1)
  status=$?
  if [ $status != 2 ] || [[ $out != "run.sh: "*"$message"* ]]; then
    echo "check-run-options: run.sh $arguments: exit $status, said: $out" >&2
    failed=1
  fi
done
"$top/tools/run.sh" --help >/dev/null || { echo "check-run-options: --help failed" >&2; failed=1; }
exit $failed
