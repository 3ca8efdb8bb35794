/** @file
  Finds, at load, the system-info interface that another DXE module
  publishes. An interface installed later is not waited for.

  Copyright (c) 2026, The TolvaneDxe authors.
  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

extern "C" {
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/SystemInfoLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

extern "C" {

VOID *mSystemInfo = nullptr;

} // extern "C"

/**
  Looks the system-info interface up once and keeps it in mSystemInfo.

  @param[in] ImageHandle  The image handle of the module.
  @param[in] SystemTable  The system table the module was handed.

  @retval EFI_SUCCESS  The interface is kept.
  @return              The lookup's error; mSystemInfo stays as it was.
**/
extern "C"
EFI_STATUS
EFIAPI
SystemInfoLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // Through a local: a failed lookup may clear its output, and mSystemInfo
  // is written only with an interface that was found.
  VOID      *SystemInfo = nullptr;
  EFI_STATUS Status;

  Status = gBS->LocateProtocol (&gSystemInfoProtocolGuid, nullptr, &SystemInfo);
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    return Status;
  }

  mSystemInfo = SystemInfo;
  return EFI_SUCCESS;
}
