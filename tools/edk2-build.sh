#!/usr/bin/env bash
# Runs EDK II's build (X64, GCC5) in the project's workspace, one build at a
# time in the shared output tree, quietly: the log goes to Build/build-LOG.log
# and only its errors are shown when the build fails.
#   edk2-build.sh LOG DSC TARGET [build arguments...]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
name=$1 dsc=$2 target=$3
shift 3
edk2=$("$top/tools/setup-edk2.sh")

export WORKSPACE=$top
export PACKAGES_PATH=$top:$edk2
export EDK_TOOLS_PATH=$edk2/BaseTools
export CONF_PATH=$top/Build/Conf
mkdir -p "$CONF_PATH"
exec 9>"$top/Build/.lock"
flock 9
log=$top/Build/build-$name.log
cd "$edk2"
set +u --  # edksetup.sh parses its caller's arguments and reads unset variables
# shellcheck disable=SC1091
. ./edksetup.sh >/dev/null
cd "$top"
build -p "$dsc" -a X64 -t GCC5 -b "$target" -n "$(nproc)" "$@" >"$log" 2>&1 \
  || { grep -E -i 'error|warning' -A3 "$log" | head -60 >&2
       echo "build failed: see $log" >&2; exit 1; }
