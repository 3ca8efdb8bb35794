#!/usr/bin/env bash
# Line and branch coverage of the firmware sources (the driver and the
# project's libraries; not the models, the tests or EDK II) under the host
# suite: builds build/coverage with gcov, runs the suite, prints the figures
# and writes an HTML report.
#   coverage.sh
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ $# -gt 0 ]; then
  sed -n '2,6s/^# \{0,1\}//p' "$0"
  [ "$1" = --help ] && exit 0
  exit 2
fi
# shellcheck source=progress.sh
. tools/progress.sh
if ! command -v gcovr >/dev/null; then
  install_gcovr() { apt_get update && apt_get install --no-install-recommends gcovr; }
  long_step coverage "installing gcovr" "$top/.cache/apt-gcovr.log" install_gcovr \
    || { tail -20 "$top/.cache/apt-gcovr.log" >&2; exit 1; }
fi
tools/setup-edk2.sh >/dev/null
# The image tests look at every image.
# shellcheck source=paths.sh
. tools/paths.sh
IFS=, read -r -a builds <<<"$FIRMWARE_BUILDS"
for build in "${builds[@]}"; do
  tools/build-firmware.sh "${build%%_*}" "${build#*_}" >/dev/null
done
dir=$(tools/build-host.sh coverage -DTOLVANE_COVERAGE=ON)
find "$dir" -name '*.gcda' -delete
long_step coverage "host suite with coverage" "$dir.ctest.log" \
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 600 \
  || { grep -E 'Failed|FAILED' "$dir.ctest.log" | head -20 >&2; exit 1; }

report=$dir/report
rm -rf "$report"
mkdir -p "$report"
firmware=(--filter 'ServerPlatformPkg/' --filter 'Library/' --filter 'ServerSiliconPkg/' --filter 'Include/'
          --filter 'CpRcPkg/')
# Each image is linked from the same objects: merge what the three saw.
gcovr --root "$top" "${firmware[@]}" --exclude 'Host/' --object-directory "$dir" \
  --exclude-unreachable-branches --exclude-throw-branches \
  --txt "$report/summary.txt" --print-summary --html-details "$report/index.html" \
  -j "$(nproc)" "$dir" >"$report/gcovr.log" 2>&1 \
  || { tail -20 "$report/gcovr.log" >&2; exit 1; }
cat "$report/summary.txt"
grep -E '^(lines|branches):' "$report/gcovr.log"
echo "HTML report: $report/index.html"
