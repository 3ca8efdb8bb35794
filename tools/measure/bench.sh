#!/usr/bin/env bash
# What the debug library's message path and the host model cost: builds the
# firmware images and the host image as the firmware is built (build/bench:
# the optimisation, link-time optimisation and -fpie of EDK II's generated
# makefiles), then measures on the board model with that image and prints
# one table:
#   - bus accesses and service calls of a 40-character message, by sink and
#     kind, in six configurations, next to the design figures
#     (Host/Bench/Floor.h) and their ratio;
#   - a long burst at 115200, 57600 and 9600 baud: bytes per virtual second
#     against the line rate, the idle gap per block;
#   - host instructions (callgrind) per message of the driver and EDK II's
#     libraries, with the models' share apart; per model access and per host
#     boot; a 40- and a 60-byte message by part (formatting, BMC log, both
#     UARTs, USB-serial, the print-level check, the front end), per byte,
#     with EDK II's I/O accessors at the firmware image's own length;
#     with --o0 the same parts on the host suite's -O0 image, labelled so;
#   - wall-clock time of a host boot (boots per second) and of an access;
#   - the size of every TolvaneDxe.efi under Build/ by section, and its
#     largest symbols.
# Timings and instruction counts are printed, never checked; tools/test.sh
# checks the access counts.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail

usage() {
  cat <<'EOF'
usage: tools/measure/bench.sh [--json FILE] [--no-callgrind] [--o0] [--boots N]
  --json FILE      where to write the results (default build/bench/bench.json)
  --no-callgrind   skip the instruction counts (no valgrind run)
  --o0             also count a message's parts on the host suite's image
                   (build/host, -O0), shown apart as such
  --boots N        host boots to time (default 30)
EOF
}

top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/paths.sh
. "$top/tools/lib/paths.sh"
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
json=$top/$HOST_BUILD/bench/bench.json
callgrind=1
o0=0
boots=30
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --json) [ $# -ge 2 ] || { echo "bench.sh: --json needs a file" >&2; exit 2; }
            json=$2; shift 2 ;;
    --no-callgrind) callgrind=0; shift ;;
    --o0) o0=1; shift ;;
    --boots) [[ ${2-} =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: --boots needs a positive count" >&2; exit 2; }
             boots=$2; shift 2 ;;
    *) echo "bench.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
case $json in /*) ;; *) json=$PWD/$json ;; esac
cd "$top"
progress() { echo "[bench] $*" >&2; }

if [ $callgrind = 1 ] && ! command -v valgrind >/dev/null; then
  progress "installing valgrind"
  apt_get install -qq valgrind >&2
fi

progress "EDK II, firmware images (DEBUG, RELEASE)"
tools/build/setup-edk2.sh >/dev/null
tools/build/build-firmware.sh DEBUG >/dev/null
tools/build/build-firmware.sh RELEASE >/dev/null
progress "host image at the firmware's flags"
dir=$(tools/build/build-host.sh bench -DTOLVANE_FIRMWARE_OPTIMIZATION=ON)
exe=$dir/Host/tolvane-bench

parts=$(mktemp -d)
trap 'rm -rf "$parts"' EXIT
progress "accesses per message"
"$exe" accesses --json "$parts/accesses.json" >/dev/null
progress "wire throughput"
"$exe" wire --json "$parts/wire.json" >/dev/null
progress "wall-clock timing ($boots boots)"
"$exe" timing --boots "$boots" --json "$parts/timing.json" >/dev/null
profile() { # EXE DIR
  mkdir -p "$2"
  valgrind --tool=callgrind --callgrind-out-file="$2/callgrind.out.%p" \
    "$1" profile >"$2/valgrind.log" 2>&1 || { cat "$2/valgrind.log" >&2; exit 1; }
}
o0_parts=()
if [ $callgrind = 1 ]; then
  progress "instruction counts under callgrind"
  profile "$exe" "$parts"
  if [ $o0 = 1 ]; then
    progress "the same on the host suite's -O0 image"
    profile "$(tools/build/build-host.sh host)/Host/tolvane-bench" "$parts/O0"
    o0_parts=(--o0-parts "$parts/O0")
  fi
fi
mkdir -p "$(dirname "$json")"
# The host build reads the GCC5 DEBUG build: its accessors stand in for the host's.
python3 tools/measure/bench-report.py --top "$top" --parts "$parts" --build "$dir" --out "$json" \
  --firmware "$PLATFORM_BUILD/DEBUG_GCC5/X64/TolvaneDxe.debug" "${o0_parts[@]}"
progress "results in $json"
