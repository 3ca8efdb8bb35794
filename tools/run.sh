#!/usr/bin/env bash
# The main job. By default: builds the virtual server's firmware (OVMF with
# the board package and the driver), boots it in QEMU and shows what each
# UART showed, the USB-serial adapter's capture, the BMC SIO handshake, the
# BMC log as the BMC-side reader decodes it and the in-guest checks.
#   run.sh [--identity 0xNN] [--level 0xNNNNNNNN] [--level-hob 0xNNNNNNNN]
#          [--efidebug 0xNNNNNNNN] [--usb-serial on|off] [--pci-mmio32-base 0xNNNNNNNN|ovmf]
#          [--replug] [--follow]
# With --model: boots the driver on the host's board model instead (fast),
# lets its boot manager connect the consoles and signal the after-console
# group, prints what each sink received, then reads the BMC's log window.
#   run.sh --model [--sio-kind N] [--identity 0xNN] [--level 0xNNNNNNNN] [--usb-serial on|off]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
model=0
args=()
for arg in "$@"; do
  if [ "$arg" = --model ]; then model=1; else args+=("$arg"); fi
done
if [ $model = 0 ] && [[ " ${args[*]-} " == *" --sio-kind "* ]]; then
  echo "run.sh: the virtual server's board answers GetBmcSioKind with 16;" \
       "--sio-kind belongs to the host model (run.sh --model --sio-kind N)" >&2
  exit 2
fi

edk2=$(tools/setup-edk2.sh)
tools/build-firmware.sh DEBUG >/dev/null
mkdir -p build
dir=$(tools/build-host.sh host)

if [ $model = 0 ]; then
  fv=$(tools/build-qemu.sh)
  exec python3 tools/qemu-boot.py --fv "$fv" --edk2 "$edk2" --reader "$dir/Host/bmc-log-reader" \
    ${args[@]+"${args[@]}"}
fi

dump=$dir/bmc-log-window.bin
status=0
"$dir/Host/tolvane-boot" --bmc-dump "$dump" ${args[@]+"${args[@]}"} || status=$?
echo "== The BMC reads its log window (bmc-log-reader $dump)"
"$dir/Host/bmc-log-reader" "$dump" | sed 's/^/  | /'
exit $status
