/** @file
  Tells the BMC that the core BIOS is done once the consoles are connected.

  The BMC watches a register of its Super I/O: the BIOS unlocks the SIO's
  configuration space, selects the handshake register and moves it from 0
  to 1.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include "TolvaneDxe.h"

extern "C" {
#include <Library/BmcSioKindLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PlatformBootManagerHookLib.h>
}

namespace {

enum class BmcSioPort : UINTN {
  Index = 0x2E,
  Data  = 0x2F,
};

constexpr UINT8 kEnterConfiguration = 0xA5;
constexpr UINT8 kExitConfiguration  = 0xAA;
constexpr UINT8 kIdentityRegister   = 0x20;

// Boards whose SIO identifies as 0x26 moved the handshake to register 0x21.
constexpr UINT8 kAlternateIdentity          = 0x26;
constexpr UINT8 kAlternateHandshakeRegister = 0x21;
constexpr UINT8 kHandshakeRegister          = 0x20;

// The BMC reacts to the 0 -> 1 edge; the register is left at 1.
constexpr UINT8 kHandshakeValues[] = {0x00, 0x01};

// Holds the SIO's configuration space open for its lifetime.
class BmcSioConfigSession {
public:
  BmcSioConfigSession ()
  {
    IoWrite8 (static_cast<UINTN> (BmcSioPort::Index), kEnterConfiguration);
    IoWrite8 (static_cast<UINTN> (BmcSioPort::Index), kEnterConfiguration);
  }

  ~BmcSioConfigSession ()
  {
    IoWrite8 (static_cast<UINTN> (BmcSioPort::Index), kExitConfiguration);
  }

  BmcSioConfigSession (const BmcSioConfigSession &)            = delete;
  BmcSioConfigSession &operator= (const BmcSioConfigSession &) = delete;

  void Select (UINT8 Register)
  {
    IoWrite8 (static_cast<UINTN> (BmcSioPort::Index), Register);
  }

  UINT8
  Read ()
  {
    return IoRead8 (static_cast<UINTN> (BmcSioPort::Data));
  }

  void Write (UINT8 Value)
  {
    IoWrite8 (static_cast<UINTN> (BmcSioPort::Data), Value);
  }
};

/**
  Runs the BIOS-done handshake with the BMC's SIO when the board has one.
  Notify function of the after-console event.
**/
VOID
EFIAPI
NotifyBiosDoneToBmc (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  if (GetBmcSioKind () != BMC_SIO_KIND_HANDSHAKE) {
    DEBUG ((DEBUG_ERROR, "No SIO registers found\n"));
    return;
  }

  {
    BmcSioConfigSession Sio;

    Sio.Select (kIdentityRegister);
    const UINT8 Identity = Sio.Read ();

    Sio.Select (Identity == kAlternateIdentity ? kAlternateHandshakeRegister : kHandshakeRegister);
    for (const UINT8 Value : kHandshakeValues) {
      Sio.Write (Value);
    }
  }

  DEBUG ((DEBUG_INFO, "Notifying Core Bios Done to BMC\n"));
}

} // namespace

EFI_STATUS
EFIAPI
TolvaneDxeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // The event lives for the rest of boot; nothing here needs to close it.
  EFI_EVENT  AfterConsoleEvent;
  EFI_STATUS Status;

  Status = CreateAfterConsoleEvent (TPL_CALLBACK, NotifyBiosDoneToBmc, nullptr, &AfterConsoleEvent);
  DEBUG ((DEBUG_INFO, "Bios Done Event %r\n", Status));

  // A missing event costs only the handshake; the driver stays loaded.
  return EFI_SUCCESS;
}
