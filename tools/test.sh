#!/usr/bin/env bash
# Runs every test: the firmware sources' layout, the firmware image builds
# (GCC5, CLANGDWARF and CLANGPDB, DEBUG and RELEASE) with their checks, the
# GCC5 images again in a second checkout, the release's digests, the host
# suite, plain and under AddressSanitizer and UndefinedBehaviorSanitizer, a
# short fixed run of every fuzz target, then the virtual server's firmware,
# its boot test in QEMU on every image and gdb on it. Sets up what it needs.
#
# Prints one line per stage (its time and counts) and ends with the folder of
# the full logs and "N passed, N failed" over the stages. A failing stage's
# log is shown in full and the stages still running are stopped; exit 1.
# Stages that do not need each other run side by side.
#   test.sh
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/progress.sh
. "$top/tools/lib/progress.sh"
takes_no_arguments 2,13 "$@"
cd "$top"
# shellcheck source=lib/paths.sh
. tools/lib/paths.sh
logs=$top/$HOST_BUILD/test-logs
rm -rf "$logs"
mkdir -p "$logs"

# The stage runner. A stage is one line: stage NAME COMMAND... runs it and
# waits; start NAME COMMAND... runs it beside the others, finish NAME waits
# for it. Its output goes to its own log; a line says how it ended, with the
# counts its log ends with ("N passed, N failed", or ctest's summary).
# Each stage runs in a process group of its own (job control), so that a
# failure stops the stages still running, and only those.
set -m
began=$EPOCHREALTIME
said=$SECONDS
# By stage number (names carry quotes and colons): name, process, log, start, status.
names=() pids=() logs_of=() starts=() results=()
passed=0
failed=0
say() { echo "$*"; said=$SECONDS; }
# Seconds since an $EPOCHREALTIME, to a tenth.
elapsed() {
  local now=${EPOCHREALTIME//[.,]/} then=${1//[.,]/}
  local tenths=$(((now - then) / 100000))
  printf '%6s' "$((tenths / 10)).$((tenths % 10))"
}
stop_stages() {
  local n
  for n in "${!pids[@]}"; do kill -- -"${pids[$n]}" 2>/dev/null || true; done
}
trap stop_stages EXIT
# " (N passed, N failed)" when a stage's log ends with such counts.
counts() {
  local line
  line=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$1" | tail -n1 || true)
  if [ -n "$line" ]; then
    # shellcheck disable=SC2086
    set -- $line
    echo " ($(($6 - $1)) passed, $1 failed)"
    return
  fi
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$1" | tail -n1 || true)
  [ -z "$line" ] || echo " ($line)"
}
number_of() {
  local n
  for n in "${!names[@]}"; do [ "${names[$n]}" != "$1" ] || { echo "$n"; return; }; done
  echo "test.sh: no stage '$1'" >&2
  exit 2
}
start() {
  local n=${#names[@]}
  names[n]=$1
  shift
  logs_of[n]=$logs/$(printf '%02d' $((n + 1)))-${names[n]//[^A-Za-z0-9]/-}.log
  starts[n]=$EPOCHREALTIME
  # The processor time of the stage and all it waited for, beside its log
  # (bash's times: the shell's, then its children's, user and system).
  (
    trap 'times >"${logs_of[n]%.log}.times"' EXIT
    "$@"
  ) </dev/null >"${logs_of[n]}" 2>&1 &
  pids[n]=$!
}
# A stage's processor-seconds, to a whole second, from its times file.
processor_seconds() {
  local times=${logs_of[$1]%.log}.times
  [ -f "$times" ] || return 0
  tr ' ' '\n' <"$times" | sed -n 's/^\([0-9]*\)m\([0-9]*\)[.,]\([0-9]*\)s$/\1 \2 \3/p' \
    | awk '{ total += $1 * 60 + $2 + ("0." $3) } END { printf "%d", total + 0.5 }'
}
# Notes every stage that has ended; a failed one ends the run.
reap() {
  local n status
  for n in "${!pids[@]}"; do
    kill -0 "${pids[n]}" 2>/dev/null && continue
    status=0
    wait "${pids[n]}" || status=$?
    unset "pids[n]"
    results[n]=$status
    if [ "$status" = 0 ]; then
      passed=$((passed + 1))
      say "ok   $(elapsed "${starts[n]}") s $(printf '%5s' "$(processor_seconds "$n")") cpu-s  ${names[n]}$(counts "${logs_of[n]}")"
    else
      failed=$((failed + 1))
      say "FAIL $(elapsed "${starts[n]}") s  ${names[n]} (exit $status); its log, ${logs_of[n]}:"
      cat "${logs_of[n]}"
      say "== ${names[n]} failed; the stages still running were stopped; full logs in $logs"
      say "$passed passed, $failed failed"
      exit 1
    fi
  done
}
# Waits for stages, with a line every 10 s when nothing else was said: how
# long the run has taken, what it waits for and the last line of its log.
finish() {
  local name n last
  for name in "$@"; do
    n=$(number_of "$name")
    while [ -z "${results[n]+set}" ]; do
      reap
      [ -z "${results[n]+set}" ] || break
      if [ $((SECONDS - said)) -ge 10 ]; then
        last=$(tail -n1 "${logs_of[n]}" 2>/dev/null | tr -d '\r' | sed 's/ (log: [^)]*)$//' | cut -c1-100)
        say "     $(elapsed "$began") s  waiting for $name${last:+: $last}"
      fi
      sleep 0.2
    done
  done
}
stage() {
  start "$@"
  finish "$1"
}
# What a stage printed last: the path or value it hands on.
output_of() { tail -n1 "${logs_of[$(number_of "$1")]}"; }

IFS=, read -r -a firmware_builds <<<"$FIRMWARE_BUILDS"
images() {
  local build pids=()
  for build in "${firmware_builds[@]}"; do
    [ "$build" != DEBUG_GCC5 ] || continue
    tools/build/build-firmware.sh "${build%%_*}" "${build#*_}" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
}
sanitized_suite() {
  cd "$HOST_BUILD/sanitize" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$(nproc)" --timeout 600
}
format_check() {
  if ! command -v clang-format >/dev/null; then
    apt_get update -qq
    apt_get install -qq --no-install-recommends clang-format >/dev/null
  fi
  python3 tools/check/format-firmware.py --check
}
host_suite() { cd "$1" && ctest --output-on-failure -j"$(nproc)" --timeout 300; }
boot_test() {
  local build image_args=()
  for build in "${firmware_builds[@]}"; do image_args+=(--image "$PLATFORM_BUILD/$build/$DRIVER_MODULE"); done
  python3 tools/check/qemu-test.py --fv "$1" --edk2 "$edk2" --reader "$dir/Host/bmc-log-reader" "${image_args[@]}"
}
release_check() {
  tools/build/release.sh && python3 tools/check/check-release.py "$HOST_BUILD/release"
}

say "== tools/test.sh: full logs in $logs"
stage "Licence lines in every source file" python3 tools/check/check-licence-headers.py
stage "Firmware sources in their EDK II layout" format_check
stage "The main command refuses bad options before it builds" tools/check/check-run-options.sh
stage "EDK II and BaseTools" tools/build/setup-edk2.sh
edk2=$(output_of "EDK II and BaseTools")
board="Virtual server firmware: OVMF with QemuBoardPkg and the driver"
start "$board" tools/build/build-qemu.sh
others="Firmware images, GCC5 RELEASE and CLANGDWARF and CLANGPDB DEBUG and RELEASE"
start "$others" images
stage "Firmware image, GCC5 DEBUG (the host builds read it)" tools/build/build-firmware.sh DEBUG GCC5
sanitized="Host suite under AddressSanitizer and UndefinedBehaviorSanitizer"
# clang, as the fuzz build: its instrumented build of the suite takes less
# than half of GCC's processor time. The suite and what it runs only (not
# the bench).
start "$sanitized: build" tools/build/build-host.sh sanitize --target tolvane_tests -DTOLVANE_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
stage "Host suite: build" tools/build/build-host.sh host
dir=$(output_of "Host suite: build")
tools="Every tool answers --help and names a bad option"
start "$tools" tools/check/check-tools.sh "$dir"
# The suites' image test reads every image.
finish "$others"
reproducible="GCC5 images built again in a second checkout, compared"
start "$reproducible" tools/check/check-reproducible.sh
stage "Release: every image's SHA-256 and Authenticode SHA-256, against pesign's" release_check
stage "Host suite" host_suite "$dir"
stage "Accesses per message against the design figures" "$dir/Host/tolvane-bench" accesses --check
stage "Fuzz targets: a short deterministic run of each from its seeds" tools/measure/fuzz.sh --smoke
finish "$sanitized: build"
start "$sanitized" sanitized_suite
finish "$reproducible" "$board"
fv=$(output_of "$board")
[ -f "$fv/OVMF_CODE.fd" ] || { say "no firmware in '$fv' (see $logs)"; exit 1; }
stage "Virtual server boot test in QEMU: the board's driver and every image" boot_test "$fv"
stage "gdb against the guest: the DXE core's and every loaded image's frames resolve (efi_gdb.py)" \
  tools/check/check-gdb.sh
stage "The main command: its verdict fails a wrong handshake or sink; its timeline" \
  python3 tools/check/check-main-command.py --fv "$fv" --edk2 "$edk2" --host "$dir"
stage "The fast loop: nothing built twice, a touched source only its module" tools/check/check-build-loop.sh
finish "$sanitized" "$tools"
say "== ${#names[@]} stages in $(elapsed "$began" | tr -d ' ') s; full logs in $logs"
say "$passed passed, $failed failed"
