/** @file
  Events that follow the platform boot manager's phases.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <CNull.h>
#include <Library/PlatformBootManagerHookLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

namespace {

// CreateEventEx arrived with UEFI 2.0; older tables lack it.
constexpr UINT32 kFirstRevisionWithEventGroups = EFI_2_00_SYSTEM_TABLE_REVISION;

} // namespace

EFI_STATUS
EFIAPI
CreateAfterConsoleEvent (
  IN EFI_TPL           NotifyTpl,
  IN EFI_EVENT_NOTIFY  NotifyFunction,
  IN VOID              *NotifyContext OPTIONAL,
  OUT EFI_EVENT        *AfterConsoleEvent
  )
{
  if (AfterConsoleEvent == C_NULL) {
    ASSERT (AfterConsoleEvent != C_NULL);
    return EFI_INVALID_PARAMETER;
  }

  if (gST->Hdr.Revision < kFirstRevisionWithEventGroups) {
    DEBUG ((DEBUG_ERROR, "EFI1.1 not support!"));
    ASSERT (FALSE);
    return EFI_UNSUPPORTED;
  }

  return gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext,
                             &gAfterConsoleEventGroupGuid, AfterConsoleEvent);
}
