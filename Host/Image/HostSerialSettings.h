// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

/* The serial port's build settings as a variant image reads them: from
   this block instead of constants, so a test can give each boot its own.
   Plain C for both sides of the image seam, like HostImage.h. */
#ifndef HOST_SERIAL_SETTINGS_H_
#define HOST_SERIAL_SETTINGS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint64_t       RegisterBase;
  const uint8_t *PciDeviceInfo;
  uint64_t       PciDeviceInfoSize;
  uint8_t        UseMmio;
  uint8_t        RegisterAccessWidth;
  uint32_t       RegisterStride;
  uint8_t        LineControl;
  uint8_t        FifoControl;
  uint32_t       ExtendedTxFifoSize;
  uint8_t        UseHardwareFlowControl;
  uint8_t        DetectCable;
} HOST_SERIAL_SETTINGS;

/* Starts out as the firmware build's values. */
extern HOST_SERIAL_SETTINGS gHostSerialSettings;

#ifdef __cplusplus
}
#endif

#endif
