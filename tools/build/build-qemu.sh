#!/usr/bin/env bash
# Builds the firmware of the QEMU q35 virtual server: OVMF from the installed
# EDK II, with the board package (QemuBoardPkg) and the BMC driver in its
# firmware volumes: OvmfPkgX64.dsc and .fdf as EDK II ships them plus the
# lines docs/firmware-build.md shows for adding the driver to a platform, in a
# workspace of their own (QEMU_BOARD_WORKSPACE, tools/build/board-workspace.py),
# with EDK II's stock Conf. Installs QEMU too.
#   build-qemu.sh [GCC5|CLANGDWARF]
# Default GCC5. Always DEBUG: the boot test reads OVMF's debug log. Prints the
# folder that holds OVMF_CODE.fd and OVMF_VARS.fd on stdout.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
toolchain=GCC5
case ${1:-} in
  -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
  GCC5|CLANGDWARF) toolchain=$1 ;;
  "") ;;
  *) echo "build-qemu.sh: unknown tool chain '$1' (GCC5 or CLANGDWARF)" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "build-qemu.sh: one tool chain at most" >&2; exit 2; }
# shellcheck source=../lib/paths.sh
. "$top/tools/lib/paths.sh"
# shellcheck source=../lib/progress.sh
. "$top/tools/lib/progress.sh"
edk2=$("$top/tools/build/setup-edk2.sh")

if ! command -v qemu-system-x86_64 >/dev/null; then
  install_qemu() { apt_get update && apt_get install --no-install-recommends qemu-system-x86; }
  long_step build-qemu "installing qemu-system-x86" "$top/.cache/apt-qemu.log" install_qemu \
    || { tail -20 "$top/.cache/apt-qemu.log" >&2; exit 1; }
fi

python3 "$top/tools/build/board-workspace.py" "$edk2" "$top/$QEMU_BOARD_WORKSPACE"
rule=()
if [ "$toolchain" = CLANGDWARF ]; then
  # EDK II's rules give CLANGDWARF no HII resource output.
  rules=$top/$EDK2_BUILD/build_rule-qemu-CLANGDWARF.txt
  python3 "$top/tools/build/derive-build-rule.py" "$edk2/BaseTools/Conf/build_rule.template" "$rules"
  rule=(EDK2_BUILD_RULE="$rules")
fi
env "${rule[@]}" EDK2_WORKSPACE="$QEMU_BOARD_WORKSPACE" "$top/tools/build/edk2-build.sh" \
  "qemu-$toolchain" OvmfPkg/OvmfPkgX64.dsc DEBUG "$toolchain" -D NETWORK_ENABLE=FALSE
echo "$top/$QEMU_BOARD_BUILD/DEBUG_$toolchain/FV"
