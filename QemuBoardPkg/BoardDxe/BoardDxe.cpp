/** @file
  The virtual server's DXE services for the BMC driver.

  - The system-info interface, which the silicon code of a real board
    publishes and the driver's system-info library looks up at load.
  - The after-console signal. OVMF's boot manager knows nothing of the
    group, so it is signalled when the first console-out device arrives,
    that is when ConPlatformDxe has accepted a device named in ConOut.
  - A scenario's "EFIDebug" variable, stored before the driver loads.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <Uefi.h>
#include <Guid/ConsoleOutDevice.h>
#include <Library/DebugLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}

#include <QemuBoard.h>

namespace {

// Opaque to the driver, which only looks it up; recognisable in a dump.
struct SystemInfo {
  UINT32 Signature;
  UINT32 Revision;
  UINT32 SocketCount;
};

SystemInfo mSystemInfo = {SIGNATURE_32 ('Q', 'S', 'Y', 'S'), 1, 1};

VOID *mConsoleOutRegistration = nullptr;

VOID
EFIAPI
OnConsoleOutDevice (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  VOID *Interface;

  // Spurious signals find nothing new.
  if (EFI_ERROR (
          gBS->LocateProtocol (&gEfiConsoleOutDeviceGuid, mConsoleOutRegistration, &Interface))) {
    return;
  }

  // Once: the BMC handshake is a single 0 -> 1 edge.
  gBS->CloseEvent (Event);
  DEBUG ((DEBUG_INFO, "%a: console-out device arrived, signalling after-console\n",
          gEfiCallerBaseName));
  EfiEventGroupSignal (&gAfterConsoleEventGroupGuid);
}

constexpr char16_t kLevelVariableName[]  = u"EFIDebug";
constexpr UINTN    kLevelVariableMaxSize = 16;

static_assert (sizeof (char16_t) == sizeof (CHAR16), "UEFI strings are UCS-2");

// Volatile: each boot starts from the scenario, not from the last one.
VOID
StoreScenarioLevelVariable (
  VOID
  )
{
  FIRMWARE_CONFIG_ITEM Item;
  UINTN                Size;

  if (!QemuFwCfgIsAvailable () ||
      RETURN_ERROR (QemuFwCfgFindFile (QEMU_BOARD_FW_CFG_EFIDEBUG, &Item, &Size))) {
    return;
  }

  if (Size > kLevelVariableMaxSize) {
    DEBUG ((DEBUG_ERROR, "%a: EFIDebug data of %u bytes is over %u\n", gEfiCallerBaseName,
            static_cast<UINT32> (Size), static_cast<UINT32> (kLevelVariableMaxSize)));
    return;
  }

  UINT8 Data[kLevelVariableMaxSize];
  QemuFwCfgSelectItem (Item);
  QemuFwCfgReadBytes (Size, Data);

  const EFI_STATUS Status = gRT->SetVariable (
      const_cast<CHAR16 *> (reinterpret_cast<CONST CHAR16 *> (kLevelVariableName)),
      &gEfiGenericVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Size,
      Data);
  DEBUG ((DEBUG_INFO, "%a: EFIDebug (%u bytes): %r\n", gEfiCallerBaseName,
          static_cast<UINT32> (Size), Status));
}

} // namespace

/**
  Stores the scenario's level variable, publishes the system-info interface
  and waits for the first console-out device.

  @param[in] ImageHandle  The image handle of the module.
  @param[in] SystemTable  The system table the module was handed.

  @retval EFI_SUCCESS  Always; a failed step asserts.
**/
extern "C"
EFI_STATUS
EFIAPI
BoardDxeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // Before the system-info interface: that lets the driver load.
  StoreScenarioLevelVariable ();

  EFI_HANDLE SystemInfoHandle = nullptr;
  EFI_STATUS Status           = gBS->InstallMultipleProtocolInterfaces (
                &SystemInfoHandle, &gSystemInfoProtocolGuid, &mSystemInfo, nullptr);
  ASSERT_EFI_ERROR (Status);

  EFI_EVENT ConsoleOutEvent;
  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnConsoleOutDevice, nullptr,
                             &ConsoleOutEvent);
  ASSERT_EFI_ERROR (Status);
  if (!EFI_ERROR (Status)) {
    Status = gBS->RegisterProtocolNotify (&gEfiConsoleOutDeviceGuid, ConsoleOutEvent,
                                          &mConsoleOutRegistration);
    ASSERT_EFI_ERROR (Status);
  }

  return EFI_SUCCESS;
}
