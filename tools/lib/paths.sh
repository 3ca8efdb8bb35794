# Where the builds put their outputs (and the description that sets the
# driver's), relative to the repository's root: named here once. Shell
# scripts source this file; tools/lib/paths.py reads it for the Python tools and
# Host/CMakeLists.txt for the host build, so it holds plain NAME=value lines
# only.
#
# Copyright (c) 2026, The TolvaneDxe authors.
# SPDX-License-Identifier: BSD-2-Clause-Patent
# shellcheck shell=bash disable=SC2034

# The driver's platform description.
PLATFORM_DSC=ServerPlatformPkg/ServerPlatformPkg.dsc
# EDK II's builds: output trees, their Conf/ folders, logs and stamps.
EDK2_BUILD=Build
# Where EDK II's BaseTools keep their Python compiled (PYTHONPYCACHEPREFIX):
# out of the EDK II tree, which builds of several checkouts share.
BASETOOLS_PYCACHE=Build/pycache
# The driver's platform builds: PLATFORM_DSC's OUTPUT_DIRECTORY, which
# tools/build/edk2-build.sh holds to this. A build is PLATFORM_BUILD/TARGET_TOOLCHAIN.
PLATFORM_BUILD=Build/ServerPlatformPkg
# The virtual server's EDK II workspace (OVMF with docs/firmware-build.md's lines,
# tools/build/board-workspace.py) and its builds, OVMF's OUTPUT_DIRECTORY there.
QEMU_BOARD_WORKSPACE=Build/QemuBoard
QEMU_BOARD_BUILD=Build/QemuBoard/Build/OvmfX64
# The driver's image builds, TARGET_TOOLCHAIN, that every test builds, checks
# and boots and a release ships.
FIRMWARE_BUILDS=DEBUG_GCC5,RELEASE_GCC5,DEBUG_CLANGDWARF,RELEASE_CLANGDWARF,DEBUG_CLANGPDB,RELEASE_CLANGPDB
# The driver's folder in any build's output tree.
DRIVER_MODULE=X64/ServerPlatformPkg/Features/Bmc/Tolvane/Dxe/TolvaneDxe
# The host builds (HOST_BUILD/NAME), the test logs and the boots' captures.
HOST_BUILD=build
