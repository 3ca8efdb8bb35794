#!/usr/bin/env bash
# Checks that every tool behaves like one: each script under tools/ and each
# host tool answers --help with exit 0 and text on standard output, and
# refuses an option it does not know with exit 2, naming it on standard
# error; tolvane-boot and bmc-log-reader answer --version.
#   check-tools.sh HOST_BUILD_DIR
# Ends with "N passed, N failed".
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# != 1 ] || [[ $1 == -* ]]; then
  [ "${1:-}" = --help ] && { sed -n '2,7s/^# \{0,1\}//p' "$0"; exit 0; }
  echo "check-tools.sh: ${1:+'$1': }it takes the host build's folder (see --help)" >&2
  exit 2
fi
host=$1
cd "$top"
# Hands its options to EDK II's build, which refuses them its own way.
passes_options_on=" tools/build/build-firmware.sh "
# Read by the others, never run: the build folders' values, the parser.
data=" tools/lib/paths.sh tools/lib/cli.py "
tools=()
for tool in $(git ls-files ':(glob)tools/*.sh' ':(glob)tools/*/*.sh' ':(glob)tools/*/*.py'); do
  [[ $data == *" $tool "* ]] || tools+=("$tool")
done
tools+=("$host/Host/tolvane-boot" "$host/Host/bmc-log-reader")
bogus=--no-such-option
passed=0 failed=0
fail() {
  echo "FAIL $1"
  failed=$((failed + 1))
}
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for tool in "${tools[@]}"; do
  ok=1
  if [ ! -x "$tool" ]; then
    fail "$tool: not executable"
    continue
  fi
  timeout 60 "$tool" --help </dev/null >"$out" 2>"$err"
  status=$?
  [ "$status" = 0 ] && [ -s "$out" ] || { fail "$tool --help: exit $status, $(wc -l <"$out") lines"; ok=0; }
  if [[ $passes_options_on != *" $tool "* ]]; then
    timeout 60 "$tool" "$bogus" </dev/null >"$out" 2>"$err"
    status=$?
    if [ "$status" != 2 ] || ! grep -q -- "$bogus" "$err"; then
      fail "$tool $bogus: exit $status; standard error: $(head -c 300 "$err")"
      ok=0
    fi
  fi
  [ $ok = 0 ] || passed=$((passed + 1))
done
for tool in tolvane-boot bmc-log-reader; do
  line=$("$host/Host/$tool" --version 2>&1)
  if [[ $line =~ ^$tool\ [0-9] ]]; then passed=$((passed + 1)); else fail "$tool --version: '$line'"; fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
