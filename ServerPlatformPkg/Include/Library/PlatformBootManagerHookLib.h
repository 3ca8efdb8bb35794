/** @file
  Events that follow the platform boot manager's phases.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef PLATFORM_BOOT_MANAGER_HOOK_LIB_H_
#define PLATFORM_BOOT_MANAGER_HOOK_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Create a notify-signal event in the after-console event group.

  @param[in]  NotifyTpl          TPL at which NotifyFunction runs.
  @param[in]  NotifyFunction     Function to run on each signal of the group.
  @param[in]  NotifyContext      Context handed to NotifyFunction.
  @param[out] AfterConsoleEvent  Receives the new event.

  @retval EFI_INVALID_PARAMETER  AfterConsoleEvent is NULL.
  @retval EFI_UNSUPPORTED        The firmware predates UEFI 2.0 (no CreateEventEx).
  @return                        The status of CreateEventEx otherwise.
**/
EFI_STATUS
EFIAPI
CreateAfterConsoleEvent (
  IN EFI_TPL           NotifyTpl,
  IN EFI_EVENT_NOTIFY  NotifyFunction,
  IN VOID              *NotifyContext OPTIONAL,
  OUT EFI_EVENT        *AfterConsoleEvent
  );

#ifdef __cplusplus
}
#endif

#endif
