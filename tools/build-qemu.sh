#!/usr/bin/env bash
# Builds the firmware of the QEMU q35 virtual server: OVMF from the installed
# EDK II, with the board package (QemuBoardPkg) and the BMC driver in its
# firmware volumes. The board's DSC and FDF are derived from OVMF's at build
# time into QEMU_BOARD_BUILD (tools/paths.sh; tools/derive-qemu-board.py).
# Installs QEMU too.
#   build-qemu.sh [GCC5|CLANGDWARF]
# Default GCC5. Always DEBUG: the boot test reads OVMF's debug log. Prints the
# folder that holds OVMF_CODE.fd and OVMF_VARS.fd on stdout.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
toolchain=GCC5
case ${1:-} in
  -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
  GCC5|CLANGDWARF) toolchain=$1 ;;
  "") ;;
  *) echo "build-qemu.sh: unknown tool chain '$1' (GCC5 or CLANGDWARF)" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "build-qemu.sh: one tool chain at most" >&2; exit 2; }
# shellcheck source=paths.sh
. "$top/tools/paths.sh"
# shellcheck source=progress.sh
. "$top/tools/progress.sh"
edk2=$("$top/tools/setup-edk2.sh")

if ! command -v qemu-system-x86_64 >/dev/null; then
  install_qemu() { apt_get update && apt_get install --no-install-recommends qemu-system-x86; }
  long_step build-qemu "installing qemu-system-x86" "$top/.cache/apt-qemu.log" install_qemu \
    || { tail -20 "$top/.cache/apt-qemu.log" >&2; exit 1; }
fi

board=$top/$QEMU_BOARD_BUILD
# Derived again only when what the derivation reads is newer than its last run.
derived=$top/$EDK2_BUILD/.derived-qemu
ovmf=$edk2/OvmfPkg
fresh=0
if [ "$(cat "$derived" 2>/dev/null)" = "$edk2" ] && [ -f "$board/QemuBoard.dsc" ] \
   && [ -f "$board/QemuBoard.fdf" ] && [ -f "$board/QemuBoard.dsc.inc" ] \
   && [ -f "$board/DriverBaseLib/DriverBaseLib.inf" ]; then
  fresh=1
  for f in "$top/tools/derive-qemu-board.py" "$ovmf/OvmfPkgX64.dsc" "$ovmf/OvmfPkgX64.fdf" \
           "$top/ServerPlatformPkg/ServerPlatformPkg.dsc" "$top/QemuBoardPkg/QemuBoard.dsc.inc" \
           "$edk2/MdePkg/Library/BaseLib" "$edk2/MdePkg/Library/BaseLib/BaseLib.inf"; do
    [ "$derived" -nt "$f" ] || fresh=0
  done
fi
if [ $fresh = 0 ]; then
  rm -f "$derived"
  python3 "$top/tools/derive-qemu-board.py" "$edk2" "$board"
  echo "$edk2" >"$derived"
fi

"$top/tools/edk2-build.sh" "qemu-$toolchain" "$QEMU_BOARD_BUILD/QemuBoard.dsc" DEBUG "$toolchain" \
  -D NETWORK_ENABLE=FALSE
echo "$board/DEBUG_$toolchain/FV"
