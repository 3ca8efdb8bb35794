#!/usr/bin/env bash
# Configures and builds the host image, models and tests in build/<name>.
#   build-host.sh NAME [cmake options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=$1
shift
dir=$top/build/$name
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug "$@" >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log" >&2; exit 1; }
cmake --build "$dir" -j"$(nproc)" >"$dir.build.log" 2>&1 \
  || { grep -E 'error|Error' -A3 "$dir.build.log" | head -60 >&2; exit 1; }
echo "$dir"
