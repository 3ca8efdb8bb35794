#!/usr/bin/env bash
# Builds TolvaneDxe.efi with EDK II's own build (X64); tools/build/edk2-build.sh
# checks the image (tools/check/check-image.py: no dynamic initialisers, the
# start-up order).
#   build-firmware.sh [DEBUG|RELEASE] [GCC5|CLANGDWARF|CLANGPDB] [extra build arguments...]
# Defaults: DEBUG, GCC5. Prints the path of the image on stdout.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail

usage() { sed -n '2,6s/^# \{0,1\}//p' "$0"; }
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/paths.sh
. "$top/tools/lib/paths.sh"
target=DEBUG toolchain=GCC5
case ${1:-} in -h|--help) usage; exit 0 ;; DEBUG|RELEASE) target=$1; shift ;; esac
case ${1:-} in GCC5|CLANGDWARF|CLANGPDB) toolchain=$1; shift ;; esac
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  echo "build-firmware.sh: unknown target or tool chain '$1'" >&2
  usage >&2
  exit 2
fi
"$top/tools/build/edk2-build.sh" "${target}_$toolchain" "$PLATFORM_DSC" "$target" "$toolchain" "$@"
echo "$top/$PLATFORM_BUILD/${target}_$toolchain/X64/TolvaneDxe.efi"
