#!/usr/bin/env bash
# Builds TolvaneDxe.efi with EDK II's own build (X64) and checks the image
# (tools/check-image.py: no dynamic initialisers, the start-up order).
#   build-firmware.sh [DEBUG|RELEASE] [GCC5|CLANGDWARF] [extra build arguments...]
# Defaults: DEBUG, GCC5. Prints the path of the image on stdout.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail

usage() { sed -n '2,5s/^# \{0,1\}//p' "$0"; }
top=$(cd "$(dirname "$0")/.." && pwd)
target=DEBUG toolchain=GCC5
case ${1:-} in -h|--help) usage; exit 0 ;; DEBUG|RELEASE) target=$1; shift ;; esac
case ${1:-} in GCC5|CLANGDWARF) toolchain=$1; shift ;; esac
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  echo "build-firmware.sh: unknown target or tool chain '$1'" >&2
  usage >&2
  exit 2
fi
"$top/tools/edk2-build.sh" "${target}_$toolchain" ServerPlatformPkg/ServerPlatformPkg.dsc \
  "$target" "$toolchain" "$@"

out=$top/Build/ServerPlatformPkg/${target}_$toolchain/X64
# Checked once for each build: an image that passed needs no second look.
checked=$top/Build/.checked-${target}_$toolchain
if ! cmp -s "$top/Build/.inputs-${target}_$toolchain" "$checked"; then
  rm -f "$checked"
  python3 "$top/tools/check-image.py" "$out/ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe" >&2
  cp "$top/Build/.inputs-${target}_$toolchain" "$checked"
fi
echo "$out/TolvaneDxe.efi"
