#!/usr/bin/env bash
# Builds the firmware of the QEMU q35 virtual server: OVMF from the installed
# EDK II, with the board package (QemuBoardPkg) and the BMC driver in its
# firmware volumes. The board's DSC and FDF are derived from OVMF's at build
# time into Build/QemuBoard (tools/derive-qemu-board.py). Installs QEMU too.
#   build-qemu.sh [GCC5|CLANGDWARF]
# Default GCC5. Always DEBUG: the boot test reads OVMF's debug log. Prints the
# folder that holds OVMF_CODE.fd and OVMF_VARS.fd on stdout.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
toolchain=GCC5
case ${1:-} in
  -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
  GCC5|CLANGDWARF) toolchain=$1 ;;
  "") ;;
  *) echo "build-qemu.sh: unknown tool chain '$1' (GCC5 or CLANGDWARF)" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "build-qemu.sh: one tool chain at most" >&2; exit 2; }
edk2=$("$top/tools/setup-edk2.sh")
log() { echo "[build-qemu] $*" >&2; }

if ! command -v qemu-system-x86_64 >/dev/null; then
  log "installing qemu-system-x86"
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends qemu-system-x86 >&2
fi

board=$top/Build/QemuBoard
python3 "$top/tools/derive-qemu-board.py" "$edk2" "$board"

"$top/tools/edk2-build.sh" "qemu-$toolchain" Build/QemuBoard/QemuBoard.dsc DEBUG "$toolchain" \
  -D NETWORK_ENABLE=FALSE

out=$board/DEBUG_$toolchain
# The same image checks as the driver's own platform build.
python3 "$top/tools/check-image.py" "$out/X64/ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe" >&2
echo "$out/FV"
