#!/usr/bin/env bash
# Runs EDK II's build (X64) in the project's workspace, quietly: the log goes
# to Build/build-NAME.log and only its errors are shown when the build fails.
#   edk2-build.sh NAME DSC TARGET TOOLCHAIN [build arguments...]
# TOOLCHAIN is GCC5 or CLANGDWARF. Each NAME has its own configuration folder
# (Build/Conf/NAME) and lock, so builds of different output trees can run side
# by side while two builds of one tree take turns.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 4 ]; then
  echo "usage: edk2-build.sh NAME DSC TARGET GCC5|CLANGDWARF [build arguments...]" >&2
  exit 2
fi
name=$1 dsc=$2 target=$3 toolchain=$4
shift 4
edk2=$("$top/tools/setup-edk2.sh")
case $toolchain in
  GCC5) ;;
  CLANGDWARF)
    # EDK II calls clang, llvm-ar and ld.lld through the prefix CLANG_BIN;
    # Debian keeps one version's set together in that version's own folder.
    clang=$(command -v clang || true)
    [ -n "$clang" ] || { echo "edk2-build.sh: no clang; run tools/setup-edk2.sh" >&2; exit 1; }
    export CLANG_BIN
    CLANG_BIN=$(dirname "$(readlink -f "$clang")")/
    ;;
  *) echo "edk2-build.sh: unknown tool chain '$toolchain' (GCC5 or CLANGDWARF)" >&2; exit 2 ;;
esac

export WORKSPACE=$top
export PACKAGES_PATH=$top:$edk2
export EDK_TOOLS_PATH=$edk2/BaseTools
export CONF_PATH=$top/Build/Conf/$name
mkdir -p "$CONF_PATH"
exec 9>"$CONF_PATH/.lock"
flock 9
# C++ sources get a rule of their own, which adds CXX_FLAGS (set in the DSC)
# to the C compiler's flags; edksetup.sh keeps a rule file that exists.
python3 "$top/tools/derive-build-rule.py" "$EDK_TOOLS_PATH/Conf/build_rule.template" \
  "$CONF_PATH/build_rule.txt"
log=$top/Build/build-$name.log
cd "$edk2"
set +u --  # edksetup.sh parses its caller's arguments and reads unset variables
# shellcheck disable=SC1091
. ./edksetup.sh >/dev/null
cd "$top"
build -p "$dsc" -a X64 -t "$toolchain" -b "$target" -n "$(nproc)" "$@" >"$log" 2>&1 \
  || { grep -E -i 'error|warning' -A3 "$log" | head -60 >&2
       echo "build failed: see $log" >&2; exit 1; }
