#!/usr/bin/env bash
# Builds the driver's GCC5 images a second time in a copy of the checkout at
# another (longer) path and compares them with this checkout's
# (tools/pe_image.py compare): the RELEASE image byte for byte, the DEBUG
# image but for the path of its symbol file, which a debugger opens.
#   check-reproducible.sh
# The copy holds the files git knows of and those it does not ignore; it
# lives in build/reproducible/ and is built afresh each time.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
  sed -n '2,8s/^# \{0,1\}//p' "$0"
  [ "$1" = --help ] && exit 0
  exit 2
fi
# shellcheck source=paths.sh
. "$top/tools/paths.sh"
copy=$top/$HOST_BUILD/reproducible/a-second-checkout
rm -rf "$copy"
mkdir -p "$copy"
(cd "$top" && git ls-files -z --cached --others --exclude-standard) \
  | (cd "$top" && tar -c --null --ignore-failed-read -T - 2>/dev/null) | tar -x -C "$copy"
unset TOLVANE_SOURCES_HASH
pids=()
for target in DEBUG RELEASE; do
  "$copy/tools/build-firmware.sh" "$target" GCC5 >/dev/null &
  pids+=($!)
  "$top/tools/build-firmware.sh" "$target" GCC5 >/dev/null &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
python3 "$top/tools/pe_image.py" compare \
  "$top/$PLATFORM_BUILD/RELEASE_GCC5/X64/TolvaneDxe.efi" "$copy/$PLATFORM_BUILD/RELEASE_GCC5/X64/TolvaneDxe.efi"
python3 "$top/tools/pe_image.py" compare --debug \
  "$top/$PLATFORM_BUILD/DEBUG_GCC5/X64/TolvaneDxe.efi" "$copy/$PLATFORM_BUILD/DEBUG_GCC5/X64/TolvaneDxe.efi"
