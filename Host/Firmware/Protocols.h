// Protocols other modules of the firmware provide to the driver: the PI PCD
// protocol answering dynamic-ex settings, and Serial I/O instances such as
// the one a USB-serial adapter's driver installs.
//
// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent
#pragma once

#include "Firmware/Firmware.h"

#include <map>
#include <utility>
#include <vector>

extern "C" {
#include <Protocol/PiPcd.h>
#include <Protocol/SerialIo.h>
}

#include "PackageDefinitions.h"

namespace fw {

extern const EFI_GUID kPcdProtocolGuid;
extern const EFI_GUID kSerialIoProtocolGuid;
// The driver's own, as its package declares them.
inline constexpr const EFI_GUID &kUsbSerialDeviceTypeGuid   = pkg::gUsbSerialDeviceTypeGuid;
inline constexpr const EFI_GUID &kTolvaneTokenSpaceGuid     = pkg::gTolvanePkgTokenSpaceGuid;
inline constexpr UINTN           kPcdDebugToUsbSerialEnable = pkg::PcdDebugToUsbSerialEnable;

class PcdDatabase {
public:
  PcdDatabase ();
  PcdDatabase (const PcdDatabase &)            = delete;
  PcdDatabase &operator= (const PcdDatabase &) = delete;
  ~PcdDatabase ();

  void Install (Firmware &firmware);

  std::map<std::pair<EFI_GUID, UINTN>, BOOLEAN> booleans;
  unsigned                                      reads = 0;
  EFI_PCD_PROTOCOL                              protocol{};
};

class SerialIoDevice {
public:
  // deviceType nullptr: an instance whose DeviceTypeGuid is NULL.
  explicit SerialIoDevice (const EFI_GUID *deviceType);
  SerialIoDevice (const SerialIoDevice &)            = delete;
  SerialIoDevice &operator= (const SerialIoDevice &) = delete;
  ~SerialIoDevice ();

  void Plug (Firmware &firmware);
  void Unplug (Firmware &firmware);

  // Each Write call: the size it was given and the bytes.
  std::vector<std::vector<uint8_t>> writes;
  // What Write answers (a device error, say), after recording the bytes.
  EFI_STATUS  writeStatus = EFI_SUCCESS;
  std::string Text () const;

  EFI_SERIAL_IO_PROTOCOL protocol{};
  EFI_SERIAL_IO_MODE     mode{};
  EFI_GUID               type{};
  EFI_HANDLE             handle = nullptr;
};

} // namespace fw
