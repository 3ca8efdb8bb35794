#!/usr/bin/env bash
# Builds the firmware of the QEMU q35 virtual server: OVMF from the installed
# EDK II, with the board package (QemuBoardPkg) and the BMC driver in its
# firmware volumes. The board's DSC and FDF are derived from OVMF's at build
# time into Build/QemuBoard (tools/derive-qemu-board.py). Installs QEMU too.
#   build-qemu.sh
# Prints the folder that holds OVMF_CODE.fd and OVMF_VARS.fd on stdout.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
edk2=$("$top/tools/setup-edk2.sh")
log() { echo "[build-qemu] $*" >&2; }

if ! command -v qemu-system-x86_64 >/dev/null; then
  log "installing qemu-system-x86"
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    qemu-system-x86 >&2
fi

board=$top/Build/QemuBoard
python3 "$top/tools/derive-qemu-board.py" "$edk2" "$board"

"$top/tools/edk2-build.sh" qemu Build/QemuBoard/QemuBoard.dsc DEBUG -D NETWORK_ENABLE=FALSE

out=$board/DEBUG_GCC5
driver=$out/X64/ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe/DEBUG
# The same image checks as the driver's own platform build.
if grep -q '\.init_array' "$driver/TolvaneDxe.map"; then
  echo "error: TolvaneDxe has dynamic initialisers (.init_array in $driver/TolvaneDxe.map)" >&2
  exit 1
fi
order=$(python3 "$top/tools/check-startup-order.py" "$driver/AutoGen.c") \
  || { echo "$order" >&2; exit 1; }
echo "$out/FV"
