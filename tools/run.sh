#!/usr/bin/env bash
# The main job: builds the driver, boots it on the board model, lets the boot
# manager connect the consoles and signal the after-console group, prints
# what each sink received, then reads the BMC's log window as the BMC would.
#   run.sh [--sio-kind N] [--identity 0xNN] [--level 0xNNNNNNNN] [--usb-serial on|off]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
tools/setup-edk2.sh >/dev/null
tools/build-firmware.sh DEBUG >/dev/null
mkdir -p build
dir=$(tools/build-host.sh host)
dump=$dir/bmc-log-window.bin
status=0
"$dir/Host/tolvane-boot" --bmc-dump "$dump" "$@" || status=$?
echo "== The BMC reads its log window (bmc-log-reader $dump)"
"$dir/Host/bmc-log-reader" "$dump" | sed 's/^/  | /'
exit $status
