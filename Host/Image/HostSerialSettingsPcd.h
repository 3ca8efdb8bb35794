// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

/* Forced in after the serial port library's AutoGen.h: its settings stop
   being build-time constants and come from gHostSerialSettings. */
#ifndef HOST_SERIAL_SETTINGS_PCD_H_
#define HOST_SERIAL_SETTINGS_PCD_H_

#include "HostSerialSettings.h"

#undef _PCD_GET_MODE_64_PcdSerialRegisterBase
// PcdGet64 pastes the token name onto _PCD_GET_MODE_64_, so redefining this macro redirects the
// library's reads without touching its source. The block is read anew at each use, so the value
// can no longer serve as a constant expression.
#define _PCD_GET_MODE_64_PcdSerialRegisterBase gHostSerialSettings.RegisterBase

#undef _PCD_GET_MODE_PTR_PcdSerialPciDeviceInfo
#undef _PCD_SIZE_PcdSerialPciDeviceInfo
#undef _PCD_GET_MODE_SIZE_PcdSerialPciDeviceInfo
// The cast drops the field's const because PCD pointers are VOID *; the bytes behind it are still
// read-only to the library. Change PciDeviceInfoSize along with the pointer, since nothing here
// checks that they match.
#define _PCD_GET_MODE_PTR_PcdSerialPciDeviceInfo ((VOID *)gHostSerialSettings.PciDeviceInfo)
#define _PCD_SIZE_PcdSerialPciDeviceInfo ((UINTN)gHostSerialSettings.PciDeviceInfoSize)
#define _PCD_GET_MODE_SIZE_PcdSerialPciDeviceInfo _PCD_SIZE_PcdSerialPciDeviceInfo

#undef _PCD_GET_MODE_BOOL_PcdSerialUseMmio
// BOOLEAN is one byte in EDK II, so the cast does not normalise: 2 stays 2, which tests as true
// but differs from TRUE. Store 0 or 1.
#define _PCD_GET_MODE_BOOL_PcdSerialUseMmio ((BOOLEAN)gHostSerialSettings.UseMmio)

#undef _PCD_GET_MODE_8_PcdSerialRegisterAccessWidth
#define _PCD_GET_MODE_8_PcdSerialRegisterAccessWidth gHostSerialSettings.RegisterAccessWidth

#undef _PCD_GET_MODE_32_PcdSerialRegisterStride
#define _PCD_GET_MODE_32_PcdSerialRegisterStride gHostSerialSettings.RegisterStride

#undef _PCD_GET_MODE_8_PcdSerialLineControl
#define _PCD_GET_MODE_8_PcdSerialLineControl gHostSerialSettings.LineControl

#undef _PCD_GET_MODE_8_PcdSerialFifoControl
#define _PCD_GET_MODE_8_PcdSerialFifoControl gHostSerialSettings.FifoControl

#undef _PCD_GET_MODE_32_PcdSerialExtendedTxFifoSize
#define _PCD_GET_MODE_32_PcdSerialExtendedTxFifoSize gHostSerialSettings.ExtendedTxFifoSize

#undef _PCD_GET_MODE_BOOL_PcdSerialUseHardwareFlowControl
#define _PCD_GET_MODE_BOOL_PcdSerialUseHardwareFlowControl                                         \
  ((BOOLEAN)gHostSerialSettings.UseHardwareFlowControl)

#undef _PCD_GET_MODE_BOOL_PcdSerialDetectCable
#define _PCD_GET_MODE_BOOL_PcdSerialDetectCable ((BOOLEAN)gHostSerialSettings.DetectCable)

#endif
