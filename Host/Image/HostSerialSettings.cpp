// The variant image's settings block. It starts from the constants the
// firmware build generated for the driver, so a boot that changes nothing
// runs with the firmware's settings.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "HostSerialSettings.h"

extern "C" const UINTN _gPcd_FixedAtBuild_Size_PcdSerialPciDeviceInfo;

HOST_SERIAL_SETTINGS gHostSerialSettings = {
    _gPcd_FixedAtBuild_PcdSerialRegisterBase,
    _gPcd_FixedAtBuild_PcdSerialPciDeviceInfo,
    _gPcd_FixedAtBuild_Size_PcdSerialPciDeviceInfo,
    _gPcd_FixedAtBuild_PcdSerialUseMmio,
    _gPcd_FixedAtBuild_PcdSerialRegisterAccessWidth,
    _gPcd_FixedAtBuild_PcdSerialRegisterStride,
    _gPcd_FixedAtBuild_PcdSerialLineControl,
    _gPcd_FixedAtBuild_PcdSerialFifoControl,
    _gPcd_FixedAtBuild_PcdSerialExtendedTxFifoSize,
    _gPcd_FixedAtBuild_PcdSerialUseHardwareFlowControl,
    _gPcd_FixedAtBuild_PcdSerialDetectCable,
};
