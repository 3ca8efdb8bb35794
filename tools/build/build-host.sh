#!/usr/bin/env bash
# Configures and builds the host image, models and tests in build/NAME; prints
# that folder. Configures again only when the options differ from the last
# time (the build itself notices edited CMake files).
#   build-host.sh NAME [--target TARGET]... [cmake options...]
# With --target only those targets (and what they need) are built.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# = 0 ] || [[ $1 == -* ]] || [[ $1 == */* ]]; then
  [ "${1:-}" = --help ] && { sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0; }
  echo "build-host.sh: ${1:+'$1': }the first argument names the build folder (e.g. host); see --help" >&2
  exit 2
fi
# shellcheck source=../lib/paths.sh
. "$top/tools/lib/paths.sh"
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
name=$1
shift
targets=()
while [ "${1:-}" = --target ]; do
  [ $# -ge 2 ] && [[ $2 != -* ]] || { echo "build-host.sh: --target needs a target name" >&2; exit 2; }
  targets+=(--target "$2")
  shift 2
done
dir=$top/$HOST_BUILD/$name
mkdir -p "$top/$HOST_BUILD"
# Ninja: a build with nothing to do takes 0.05 s, against make's 0.4 s.
options="-G Ninja -DCMAKE_BUILD_TYPE=Debug $*"
if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir.options" 2>/dev/null)" != "$options" ]; then
  rm -f "$dir.options"
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    echo "[build-host] $HOST_BUILD/$name was made for another generator: starting it afresh" >&2
    rm -rf "$dir"
  fi
  # The options given are the whole configuration: a cache kept from other
  # ones would keep their settings, and a changed compiler makes CMake
  # throw the cache away with the options given on the command line.
  rm -f "$dir/CMakeCache.txt"
  LONG_STEP_AFTER=1 long_step build-host "configuring $HOST_BUILD/$name" "$dir.configure.log" \
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" \
    || { tail -30 "$dir.configure.log" >&2; exit 1; }
  echo "$options" >"$dir.options"
fi
LONG_STEP_AFTER=1 long_step build-host "building $HOST_BUILD/$name" "$dir.build.log" \
  cmake --build "$dir" -j"$(nproc)" ${targets[@]+"${targets[@]}"} \
  || { grep -E 'error|Error' -A3 "$dir.build.log" | head -60 >&2; exit 1; }
echo "$dir"
