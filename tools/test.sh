#!/usr/bin/env bash
# Runs every test: the firmware image builds (DEBUG and RELEASE) with their
# checks, then the host suite, plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the virtual server's firmware and its boot
# test in QEMU. Sets up everything it needs on a fresh Debian.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
start=$(date +%s)
step() { echo "== $* ($(($(date +%s) - start)) s)"; }

step "EDK II and BaseTools"
tools/setup-edk2.sh >/dev/null
step "Firmware image, DEBUG"
tools/build-firmware.sh DEBUG >/dev/null
step "Firmware image, RELEASE"
tools/build-firmware.sh RELEASE >/dev/null
step "Start-up order of the generated module entry"
python3 tools/check-startup-order.py

mkdir -p build
step "Host suite"
dir=$(tools/build-host.sh host)
(cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 300)
step "Accesses per message against the design figures"
"$dir/Host/tolvane-bench" accesses --check >/dev/null
step "Host suite under AddressSanitizer and UndefinedBehaviorSanitizer"
dir=$(tools/build-host.sh sanitize -DTOLVANE_SANITIZE=ON)
(cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$(nproc)" --timeout 600)
step "Virtual server firmware: OVMF with QemuBoardPkg and the driver"
fv=$(tools/build-qemu.sh)
step "Virtual server boot test in QEMU"
python3 tools/qemu-test.py --fv "$fv" --edk2 "$(tools/setup-edk2.sh)" \
  --reader "$top/build/host/Host/bmc-log-reader"
step "All tests passed"
