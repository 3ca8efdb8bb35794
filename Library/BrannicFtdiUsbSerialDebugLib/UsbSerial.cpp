/** @file
  Copies debug output to a USB-to-serial adapter, found by the device type
  its driver gives the Serial I/O instance. The instance is looked up anew
  for every message: the adapter may be unplugged and plugged in again.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "DebugLibInternal.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/DebugSystemTable.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PiPcd.h>
}

namespace {

// The setting is read once, at the first message that may read it.
BOOLEAN mUsbSerialGateChecked = FALSE;
BOOLEAN mUsbSerialEnabled     = FALSE;

// Frees the handle buffer on every way out of the lookup.
class HandleBuffer {
public:
  explicit HandleBuffer (EFI_BOOT_SERVICES *BootServices) : Services (BootServices)
  {
  }

  ~HandleBuffer ()
  {
    if (Handles != nullptr) {
      Services->FreePool (Handles);
    }
  }

  HandleBuffer (const HandleBuffer &)            = delete;
  HandleBuffer &operator= (const HandleBuffer &) = delete;

  EFI_HANDLE *Handles = nullptr;
  UINTN       Count   = 0;

private:
  EFI_BOOT_SERVICES *Services;
};

BOOLEAN
EFIAPI
IsUsbSerialAdapter (
  CONST EFI_SERIAL_IO_PROTOCOL  *SerialIo
  )
{
  // Before revision 1.1 the instance ends ahead of DeviceTypeGuid.
  if ((SerialIo == nullptr) || (SerialIo->Revision < EFI_SERIAL_IO_PROTOCOL_REVISION1p1)) {
    return FALSE;
  }

  return (SerialIo->DeviceTypeGuid != nullptr) &&
         IsSameGuid (*SerialIo->DeviceTypeGuid, gUsbSerialDeviceTypeGuid);
}

} // namespace

EFI_SERIAL_IO_PROTOCOL *
EFIAPI
FindUsbSerialIo (
  VOID
  )
{
  if ((mDebugSystemTable == nullptr) || (mDebugSystemTable->BootServices == nullptr)) {
    return nullptr;
  }

  EFI_BOOT_SERVICES *const BootServices = mDebugSystemTable->BootServices;
  HandleBuffer             Buffer (BootServices);
  EFI_STATUS               Status;

  Status = BootServices->LocateHandleBuffer (ByProtocol, &gEfiSerialIoProtocolGuid, nullptr,
                                             &Buffer.Count, &Buffer.Handles);
  if (EFI_ERROR (Status)) {
    // A failed lookup allocated nothing; whatever it left there is not ours.
    Buffer.Handles = nullptr;
    return nullptr;
  }

  for (UINTN Index = 0; (Buffer.Handles != nullptr) && (Index < Buffer.Count); Index++) {
    EFI_SERIAL_IO_PROTOCOL *SerialIo = nullptr;

    Status = BootServices->HandleProtocol (Buffer.Handles[Index], &gEfiSerialIoProtocolGuid,
                                           reinterpret_cast<VOID **> (&SerialIo));
    if (!EFI_ERROR (Status) && IsUsbSerialAdapter (SerialIo)) {
      return SerialIo;
    }
  }

  return nullptr;
}

VOID
EFIAPI
UsbSerialWrite (
  IN CONST CHAR8  *Buffer,
  IN UINTN        Length
  )
{
  if (mUsbSerialGateChecked && !mUsbSerialEnabled) {
    return;
  }

  // The lookup allocates pool and the first setting read locates the PCD
  // protocol; neither is allowed above TPL_NOTIFY.
  if (DebugLibCurrentTpl () > TPL_NOTIFY) {
    return;
  }

  if (!mUsbSerialGateChecked) {
    // DxePcdLib finds the PCD protocol through gBS, which the module sets
    // only after this library's and the serial port's set-up steps: a
    // message printed before then, with a console already there, leaves the
    // setting to a later message.
    if (gBS == nullptr) {
      return;
    }

    // Without the PCD protocol DxePcdLib asserts twice and then calls
    // through NULL. The setting cannot be read then: the sink is skipped,
    // without an assertion of ours (every message would stop at it), and a
    // message after the protocol has come reads the setting.
    VOID *PcdProtocol = nullptr;
    if (EFI_ERROR (gBS->LocateProtocol (&gEfiPcdProtocolGuid, nullptr, &PcdProtocol)) ||
        (PcdProtocol == nullptr)) {
      return;
    }

    // Marked first: should the setting's read report anything, that report
    // comes back here and must not read the setting again.
    mUsbSerialGateChecked = TRUE;
    mUsbSerialEnabled     = PcdGetBool (PcdDebugToUsbSerialEnable);
  }

  if (!mUsbSerialEnabled || (Buffer == nullptr)) {
    return;
  }

  EFI_SERIAL_IO_PROTOCOL *const SerialIo = FindUsbSerialIo ();
  if ((SerialIo == nullptr) || (SerialIo->Write == nullptr)) {
    return;
  }

  // The terminating zero goes too.
  UINTN Size = Length + 1;
  SerialIo->Write (SerialIo, &Size, const_cast<CHAR8 *> (Buffer));
}
