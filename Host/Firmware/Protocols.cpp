// Copyright (c) 2026, The TolvaneDxe authors.
// SPDX-License-Identifier: BSD-2-Clause-Patent

#include "Firmware/Protocols.h"

#include <cstring>

namespace fw {

// Backs the PCD and Serial I/O protocols with objects a test can inspect. The service functions
// find their object through file-level state: SerialWrite looks up its This pointer, while GetBool
// gets no such pointer and uses the database installed last. Constructors register the protocol
// structures by address and destructors remove them, so each object must outlive the driver's use
// of it.
const EFI_GUID kPcdProtocolGuid      = EFI_PCD_PROTOCOL_GUID;
const EFI_GUID kSerialIoProtocolGuid = EFI_SERIAL_IO_PROTOCOL_GUID;

namespace {

std::map<const EFI_PCD_PROTOCOL *, PcdDatabase *>          gPcds;
std::map<const EFI_SERIAL_IO_PROTOCOL *, SerialIoDevice *> gSerials;
PcdDatabase                                               *gActivePcd = nullptr;

BOOLEAN EFIAPI GetBool (CONST EFI_GUID *Guid, UINTN TokenNumber)
{
  PcdDatabase *db = gActivePcd;
  // Counted before the lookup, so reads of unset tokens count too.
  ++db->reads;
  auto it = db->booleans.find ({*Guid, TokenNumber});
  // A token nobody set reads as FALSE.
  return it == db->booleans.end () ? FALSE : it->second;
}

EFI_STATUS EFIAPI SerialWrite (EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer)
{
  // at() throws if no living device owns This.
  SerialIoDevice *d     = gSerials.at (This);
  const auto     *bytes = static_cast<const uint8_t *> (Buffer);
  d->writes.emplace_back (bytes, bytes + *BufferSize);
  return d->writeStatus;
}

} // namespace

PcdDatabase::PcdDatabase ()
{
  protocol.GetBool = GetBool;
  gPcds[&protocol] = this;
}

PcdDatabase::~PcdDatabase ()
{
  gPcds.erase (&protocol);
  // Destroying an older database must not disconnect the one installed after it.
  if (gActivePcd == this) {
    gActivePcd = nullptr;
  }
}

void PcdDatabase::Install (Firmware &firmware)
{
  gActivePcd        = this;
  EFI_HANDLE handle = nullptr;
  firmware.Install (&handle, kPcdProtocolGuid, &protocol);
}

SerialIoDevice::SerialIoDevice (const EFI_GUID *deviceType)
{
  protocol.Revision = EFI_SERIAL_IO_PROTOCOL_REVISION1p1;
  protocol.Write    = SerialWrite;
  protocol.Mode     = &mode;
  // The line as the adapter's driver leaves it after its start.
  mode.Timeout          = 1000000;
  mode.BaudRate         = 115200;
  mode.ReceiveFifoDepth = 1;
  mode.DataBits         = 8;
  mode.Parity           = NoParity;
  mode.StopBits         = OneStopBit;
  if (deviceType != nullptr) {
    type                    = *deviceType;
    // Points at the member copy, so the caller's GUID need not outlive the constructor. Otherwise
    // the pointer stays NULL from the zeroed structure.
    protocol.DeviceTypeGuid = &type;
  }
  gSerials[&protocol] = this;
}

SerialIoDevice::~SerialIoDevice ()
{
  gSerials.erase (&protocol);
}

void SerialIoDevice::Plug (Firmware &firmware)
{
  firmware.Install (&handle, kSerialIoProtocolGuid, &protocol);
}

void SerialIoDevice::Unplug (Firmware &firmware)
{
  // Needs the current handle, so it runs before the reset below.
  firmware.Uninstall (handle, kSerialIoProtocolGuid, &protocol);
  // Plugged back, the adapter is enumerated afresh: a new handle.
  handle = nullptr;
}

std::string SerialIoDevice::Text () const
{
  std::string text;
  for (const auto &w : writes) {
    for (uint8_t b : w) {
      // Dropping NULs joins terminated writes: "ab\0" then "c" gives "abc".
      if (b != 0) {
        text.push_back (static_cast<char> (b));
      }
    }
  }
  return text;
}

} // namespace fw
