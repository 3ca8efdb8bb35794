#!/usr/bin/env bash
# Runs every test: the firmware sources' layout, the firmware image builds
# (GCC5, CLANGDWARF and CLANGPDB, DEBUG and RELEASE) with their checks, the
# GCC5 images again in a second checkout, the release's digests, the host
# suite, plain and under AddressSanitizer and UndefinedBehaviorSanitizer, a
# short fixed run of every fuzz target, then the virtual server's firmware,
# its boot test in QEMU on every image and gdb on it. Sets up what it needs.
#
# Stages that do not need each other run side by side: the other images and
# the virtual server's firmware build while the host suite builds and runs,
# the sanitized suite while QEMU boots. A background stage's output lands in
# build/test-logs/ and is shown when the stage ends.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
  sed -n '2,12s/^# \{0,1\}//p' "$0"
  [ "$1" = --help ] && exit 0
  exit 2
fi
cd "$top"
# shellcheck source=paths.sh
. tools/paths.sh
start=$(date +%s)
logs=$top/$HOST_BUILD/test-logs
step() { echo "== $* ($(($(date +%s) - start)) s)"; }

# Each background stage runs in a process group of its own (job control), so
# that a failure ends the stages still running, and only those.
set -m
declare -A stage_pid=()
stop_stages() {
  for name in "${!stage_pid[@]}"; do
    kill -- -"${stage_pid[$name]}" 2>/dev/null || true
  done
}
trap stop_stages EXIT
log_of() { echo "$logs/${1//[^A-Za-z0-9]/-}.log"; }
begin() {
  local name=$1
  shift
  "$@" >"$(log_of "$name")" 2>&1 &
  stage_pid[$name]=$!
  step "$name: started"
}
finish() {
  local name
  for name in "$@"; do
    if wait "${stage_pid[$name]}"; then
      unset "stage_pid[$name]"
      step "$name: done"
      sed 's/^/   /' "$(log_of "$name")"
    else
      step "$name: FAILED"
      cat "$(log_of "$name")"
      exit 1
    fi
  done
}

IFS=, read -r -a firmware_builds <<<"$FIRMWARE_BUILDS"
images() {
  local build pids=()
  for build in "${firmware_builds[@]}"; do
    [ "$build" != DEBUG_GCC5 ] || continue
    tools/build-firmware.sh "${build%%_*}" "${build#*_}" >/dev/null &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
}
sanitized_suite() {
  cd "$HOST_BUILD/sanitize" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$(nproc)" --timeout 600
}

step "Licence lines in every source file"
python3 tools/check-licence-headers.py
step "Firmware sources in their EDK II layout"
if ! command -v clang-format >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends clang-format >/dev/null
fi
python3 tools/format-firmware.py --check
step "The main command refuses bad options before it builds"
tools/check-run-options.sh
step "EDK II and BaseTools"
edk2=$(tools/setup-edk2.sh)
mkdir -p "$logs"
board="Virtual server firmware: OVMF with QemuBoardPkg and the driver"
begin "$board" tools/build-qemu.sh
others="Firmware images, GCC5 RELEASE and CLANGDWARF and CLANGPDB DEBUG and RELEASE"
begin "$others" images
step "Firmware image, GCC5 DEBUG (the host builds read it)"
tools/build-firmware.sh DEBUG GCC5 >/dev/null
sanitized="Host suite under AddressSanitizer and UndefinedBehaviorSanitizer"
begin "$sanitized: build" tools/build-host.sh sanitize -DTOLVANE_SANITIZE=ON

step "Host suite: build"
dir=$(tools/build-host.sh host)
# The suites' image test reads every image.
finish "$others"
reproducible="GCC5 images built again in a second checkout, compared"
begin "$reproducible" tools/check-reproducible.sh
step "Release: every image's SHA-256 and Authenticode SHA-256, against pesign's"
tools/release.sh >/dev/null 2>"$logs/release.log" || { cat "$logs/release.log"; exit 1; }
python3 tools/check-release.py "$HOST_BUILD/release"
step "Host suite"
(cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 300)
step "Accesses per message against the design figures"
"$dir/Host/tolvane-bench" accesses --check >/dev/null
step "Fuzz targets: a short deterministic run of each from its seeds"
tools/fuzz.sh --smoke
finish "$sanitized: build"
begin "$sanitized" sanitized_suite

finish "$reproducible"
finish "$board"
fv=$(tail -n1 "$(log_of "$board")")
[ -f "$fv/OVMF_CODE.fd" ] || { echo "no firmware in '$fv' (see $(log_of "$board"))" >&2; exit 1; }
step "Virtual server boot test in QEMU: the board's driver and every image"
image_args=()
for build in "${firmware_builds[@]}"; do image_args+=(--image "$PLATFORM_BUILD/$build/$DRIVER_MODULE"); done
python3 tools/qemu-test.py --fv "$fv" --edk2 "$edk2" --reader "$dir/Host/bmc-log-reader" "${image_args[@]}"
step "gdb against the guest: the DXE core's and every loaded image's frames resolve (efi_gdb.py)"
tools/check-gdb.sh
finish "$sanitized"
step "All tests passed"
