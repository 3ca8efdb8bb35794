#!/usr/bin/env bash
# Builds the driver's GCC5 images a second time in a copy of the checkout at
# another (longer) path and compares them with this checkout's
# (tools/lib/pe_image.py compare): the RELEASE image byte for byte, the DEBUG
# image but for the path of its symbol file, which a debugger opens; and
# that the DEBUG comparison fails on an image with one code byte changed.
#   check-reproducible.sh
# The copy (the files git knows of or does not ignore) is build/reproducible/.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
takes_no_arguments 2,8 "$@"
# shellcheck source=../lib/paths.sh
. "$top/tools/lib/paths.sh"
copy=$top/$HOST_BUILD/reproducible/a-second-checkout
rm -rf "$copy"
mkdir -p "$copy"
(cd "$top" && git ls-files -z --cached --others --exclude-standard) \
  | (cd "$top" && tar -c --null --ignore-failed-read -T - 2>/dev/null) | tar -x -C "$copy"
unset TOLVANE_SOURCES_HASH
# One EDK II tree for both: the checkout's folder is what may differ, and a
# second fetch would race the first for apt's lock.
EDK2_DIR=$("$top/tools/build/setup-edk2.sh")
export EDK2_DIR
pids=()
for target in DEBUG RELEASE; do
  "$copy/tools/build/build-firmware.sh" "$target" GCC5 >/dev/null &
  pids+=($!)
  "$top/tools/build/build-firmware.sh" "$target" GCC5 >/dev/null &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
python3 "$top/tools/lib/pe_image.py" compare \
  "$top/$PLATFORM_BUILD/RELEASE_GCC5/X64/TolvaneDxe.efi" "$copy/$PLATFORM_BUILD/RELEASE_GCC5/X64/TolvaneDxe.efi"
python3 "$top/tools/lib/pe_image.py" compare --debug \
  "$top/$PLATFORM_BUILD/DEBUG_GCC5/X64/TolvaneDxe.efi" "$copy/$PLATFORM_BUILD/DEBUG_GCC5/X64/TolvaneDxe.efi"
# The DEBUG comparison still sees a byte of code that differs.
changed=$copy/TolvaneDxe-one-code-byte-changed.efi
python3 - "$top/tools/lib" "$copy/$PLATFORM_BUILD/DEBUG_GCC5/X64/TolvaneDxe.efi" "$changed" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import pe_image
image = pe_image.read(sys.argv[2])
data = bytearray(image.data)
data[image.sections[0]["raw_at"] + 16] ^= 0xFF
open(sys.argv[3], "wb").write(data)
PY
if python3 "$top/tools/lib/pe_image.py" compare --debug \
     "$top/$PLATFORM_BUILD/DEBUG_GCC5/X64/TolvaneDxe.efi" "$changed" >/dev/null; then
  echo "check-reproducible: a changed code byte passed as the same image" >&2
  exit 1
fi
