#!/usr/bin/env bash
# Checks the fast loop on a built tree: a second call of a firmware build
# builds nothing, whichever python3 comes first on PATH; a touched source
# builds again only the module that reads it, and put back, nothing; a
# configuration folder made afresh builds once, then nothing.
#   check-build-loop.sh
# Run it when nothing else builds the GCC5 DEBUG image (tools/test.sh runs
# it last). Ends with "N passed, N failed".
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
takes_no_arguments 2,8 "$@"
cd "$top"
# shellcheck source=../lib/paths.sh
. tools/lib/paths.sh
log=$EDK2_BUILD/build-DEBUG_GCC5.log
source=Library/SetupLib/DxeSetupLib.cpp
scratch=$(mktemp -d)
# Whatever happens, the source keeps its time.
touch -r "$source" "$scratch/time"
trap 'touch -r "$scratch/time" "$source"; rm -rf "$scratch"' EXIT
# Another python3 first on PATH, as a pyenv or a venv puts one.
mkdir "$scratch/bin"
printf '#!/bin/sh\nexec /usr/bin/python3 "$@"\n' >"$scratch/bin/python3"
chmod +x "$scratch/bin/python3"

passed=0 failed=0
check() {
  if [ -z "$2" ]; then
    echo "ok   $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1: $2"
    failed=$((failed + 1))
  fi
}
# Builds; prints "skipped", or the objects the build compiled.
build() {
  local out
  out=$("$@" 2>&1 >/dev/null) || { echo "build failed: $out"; return; }
  if [[ $out == *"no input changed since the last build"* ]]; then
    echo skipped
  else
    grep -oE -- '-MF [^ ]+\.obj\.deps' "$log" | sed "s|.*/X64/||;s|/OUTPUT/.*||" | LC_ALL=C sort -u \
      | tr '\n' ' '
  fi
}
want() { [ "$2" = "$3" ] && echo "" || echo "$1: got '$2', want '$3'"; }

tools/build/build-firmware.sh DEBUG GCC5 >/dev/null 2>&1 || { echo "the first build failed" >&2; exit 1; }
check "a second call builds nothing" "$(want build "$(build tools/build/build-firmware.sh DEBUG GCC5)" skipped)"
check "the same with another python3 first on PATH" \
  "$(want build "$(PATH=$scratch/bin:$PATH build tools/build/build-firmware.sh DEBUG GCC5)" skipped)"
touch "$source"
check "a touched source compiles only its module" \
  "$(want compiled "$(build tools/build/build-firmware.sh DEBUG GCC5)" "Library/SetupLib/DxeSetupLib ")"
touch -r "$scratch/time" "$source"
check "put back, it compiles nothing" "$(want compiled "$(build tools/build/build-firmware.sh DEBUG GCC5)" "")"
check "and then builds nothing" "$(want build "$(build tools/build/build-firmware.sh DEBUG GCC5)" skipped)"
# As in a fresh checkout: edksetup.sh writes these during the first build.
rm -f "$EDK2_BUILD/Conf/DEBUG_GCC5/target.txt" "$EDK2_BUILD/Conf/DEBUG_GCC5/tools_def.txt"
outcome=$(build tools/build/build-firmware.sh DEBUG GCC5)
check "a configuration folder made afresh builds again" \
  "$([ "$outcome" != skipped ] && [[ $outcome != "build failed"* ]] || echo "build: got '$outcome'")"
check "and the call after it builds nothing" \
  "$(want build "$(build tools/build/build-firmware.sh DEBUG GCC5)" skipped)"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
