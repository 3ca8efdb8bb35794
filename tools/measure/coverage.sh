#!/usr/bin/env bash
# Line and branch coverage of the firmware sources (the driver and the
# project's libraries; not the models, the tests or EDK II) under the host
# suite: builds build/coverage with gcov, runs the suite, prints the figures
# and writes an HTML report. With --readme it also writes the figures, with
# the commit and the date, into docs/measuring.md's coverage table.
#   coverage.sh [--readme]
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
readme=0
if [ "${1:-}" = --readme ] && [ $# = 1 ]; then
  readme=1
  shift
fi
takes_no_arguments 2,7 "$@"
if ! command -v gcovr >/dev/null; then
  install_gcovr() { apt_get update && apt_get install --no-install-recommends gcovr; }
  long_step coverage "installing gcovr" "$top/.cache/apt-gcovr.log" install_gcovr \
    || { tail -20 "$top/.cache/apt-gcovr.log" >&2; exit 1; }
fi
tools/build/setup-edk2.sh >/dev/null
# The image tests look at every image.
# shellcheck source=../lib/paths.sh
. tools/lib/paths.sh
IFS=, read -r -a builds <<<"$FIRMWARE_BUILDS"
for build in "${builds[@]}"; do
  tools/build/build-firmware.sh "${build%%_*}" "${build#*_}" >/dev/null
done
dir=$(tools/build/build-host.sh coverage -DTOLVANE_COVERAGE=ON)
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
[ $readme = 1 ] || exit 0

# The document's table between its markers, as measured now.
figure() {
  sed -n "s/^$1: \([0-9.]*%\) (\([0-9]*\) out of \([0-9]*\)).*/\1 (\2 of \3)/p" "$report/gcovr.log"
}
lines=$(figure lines) branches=$(figure branches)
[ -n "$lines" ] && [ -n "$branches" ] || { echo "coverage.sh: no figures in $report/gcovr.log" >&2; exit 1; }
# The document itself is not measured: a change to it alone is no change.
commit=$(git -C "$top" rev-parse --short HEAD)$(git -C "$top" diff --quiet HEAD -- . ":!docs/measuring.md" || echo "+changes")
table="| Firmware sources | Lines | Branches |
|---|---|---|
| all | $lines | $branches |

Written by \`tools/measure/coverage.sh --readme\` at commit $commit on $(date -u +%Y-%m-%d) ($(gcovr --version | head -n1), $(gcc --version | head -n1))."
TABLE=$table python3 - "$top/docs/measuring.md" <<'PY'
import os, re, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
block = re.compile(r"(<!-- coverage\.sh --readme writes what follows -->\n).*?(\n<!-- coverage\.sh: end -->)", re.S)
if not block.search(text):
    sys.exit("coverage.sh: %s has no coverage.sh markers" % path)
open(path, "w", encoding="utf-8").write(block.sub(lambda m: m.group(1) + os.environ["TABLE"] + m.group(2), text))
PY
echo "docs/measuring.md: coverage table written ($lines of lines, $branches of branches)"
