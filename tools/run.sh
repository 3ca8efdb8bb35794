#!/usr/bin/env bash
# The main job: builds the driver, boots it on the board model, signals the
# after-console group and prints what the board saw.
#   run.sh [--sio-kind N] [--identity 0xNN]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
tools/setup-edk2.sh >/dev/null
tools/build-firmware.sh DEBUG >/dev/null
mkdir -p build
dir=$(tools/build-host.sh host)
exec "$dir/Host/tolvane-boot" "$@"
